#pragma once

#include "args.hpp"

namespace mdbpctl {

// Carries out the invocation; the exit status: 0 done, 1 the call failed.
int run(const Invocation &invocation);

} // namespace mdbpctl
