#pragma once

// Keys of a new group. A group founded without a key must not end up with
// the key every other keyless group derives from the empty text.

#include <libtul/handles.hpp>

#include <json-c/json.h>

#include <string>

// Random key text: 32 bytes from the system's generator as hex, or the
// empty text when the generator failed.
std::string group_key_random();

// A copy of a namespaces array whose entries with an empty "key" share one
// random key; nullptr when that key could not be made.
tul::JsonPtr group_key_fill(json_object *namespaces);
