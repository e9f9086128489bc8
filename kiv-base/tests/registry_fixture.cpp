#include "kiv/base/registry.hpp"
#include "registry_fixture.hpp"

// Nothing refers to this file; its entries reach the table only when the archive
// is linked whole.
KIV_REGISTER(FixtureEntry, "beta", 2);
KIV_REGISTER(FixtureEntry, "alpha", 1);
