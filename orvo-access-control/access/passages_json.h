#pragma once

// The JSON forms of passages (with their readers) and the request readers
// that passages and I/O connections share.
#include "db/records.h"

#include <json-c/json.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace access_json {

// Null when the key is absent or the object is not an object.
json_object *member(json_object *object, const char *key);
// Each reader is false when the key is absent, null or of another type.
bool read_text(json_object *object, const char *key, std::size_t limit, std::string &out);
bool read_int32(json_object *object, const char *key, std::int32_t &out);
bool read_bool(json_object *object, const char *key, bool &out);
// Ids as decimal text or number, as the API writes them.
bool read_id(json_object *object, const char *key, std::int64_t &out);

void add_id(json_object *object, const char *key, std::int64_t id);
void add_text(json_object *object, const char *key, const std::string &text);
void add_int(json_object *object, const char *key, std::int64_t value);
void add_bool(json_object *object, const char *key, bool value);

} // namespace access_json

// Answers and broadcasts; null when there is no memory.
json_object *reader_to_json(const ReaderRecord &reader);
json_object *passage_to_json(const PassageRecord &passage);

// Request forms; 0 or the error code of the REST API. The passage form
// carries no id and no activated state; the reader form takes its id when
// present (0: a new reader).
int reader_from_request(json_object *body, ReaderRecord &reader);
int passage_from_request(json_object *body, PassageRecord &passage);
