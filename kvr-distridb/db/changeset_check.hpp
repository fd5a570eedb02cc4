#pragma once

// A structural check of a change set before the engine reads it: the
// engine's reader can spin on a truncated one (a six-byte change set from
// the network kept it busy for minutes), so only whole change sets of the
// kind we produce are applied.
namespace distridb {

bool changeset_well_formed(const void *bytes, int size);

} // namespace distridb
