/*
 * Throws kiv::Panic carrying the message; it never returns.
 */
#include "kiv/base/panic.hpp"

namespace kiv {

void panic(std::string message) { throw Panic(std::move(message)); }

}  // namespace kiv
