#pragma once
// Everything of the reactive runtime.
#include "kiv/reactive/debug.hpp"
#include "kiv/reactive/effect.hpp"
#include "kiv/reactive/hooks.hpp"
#include "kiv/reactive/keys.hpp"
#include "kiv/reactive/memo.hpp"
#include "kiv/reactive/resource.hpp"
#include "kiv/reactive/runtime.hpp"
#include "kiv/reactive/signal.hpp"
#include "kiv/reactive/trigger.hpp"
