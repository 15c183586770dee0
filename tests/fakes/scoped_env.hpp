#pragma once
// Moved to tests/support/scoped_env.hpp; this name stays for tests written
// before the move.
#include "support/scoped_env.hpp"

namespace fakes {
using support::ScopedEnv;
}  // namespace fakes
