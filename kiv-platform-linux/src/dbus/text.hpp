#pragma once
// Small text helpers shared by the D-Bus sources: strict UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF), from the base package.
#include "kiv/base/utf8.hpp"

namespace kiv::platform::dbus::detail {

using kiv::base::decode_utf8;
using kiv::base::is_utf8;

}  // namespace kiv::platform::dbus::detail
