#pragma once

// Turns a captured change set into the change operations of an SQL
// database event.
#include <libtul/handles.hpp>

namespace distridb {

// A JSON array with one change operation per changed row, in change-set
// order; null (logged) when the change set cannot be read.
tul::JsonPtr changeset_to_event(const void *bytes, int size);

} // namespace distridb
