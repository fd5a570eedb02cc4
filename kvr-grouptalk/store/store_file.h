#pragma once

// Files the daemon keeps its state in. They are replaced as a whole through a
// synced temporary file, so that a power cut leaves the old or the new
// contents, never a mix; they are readable by their owner only because the
// namespace file holds keys.

#include <json-c/json.h>

// Writes the JSON value pretty-printed; false (with the reason logged under
// `tag`) when the file could not be replaced.
bool store_file_write_json(const char *tag, const char *path, json_object *value);
