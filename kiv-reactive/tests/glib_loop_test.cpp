#include <gtest/gtest.h>
#include <glib.h>
#include "kiv/reactive/reactive.hpp"
