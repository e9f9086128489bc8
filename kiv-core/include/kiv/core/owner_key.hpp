#pragma once
// The key of a reactive owner as the piece tree records it. The tree never looks
// inside it; it only stores it and hands it back to the reactive runtime.
#include "kiv/reactive/keys.hpp"

namespace kiv::core {

using OwnerKey = kiv::reactive::OwnerKey;

}  // namespace kiv::core
