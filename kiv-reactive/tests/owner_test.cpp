#include <gtest/gtest.h>
#include "kiv/reactive/reactive.hpp"
