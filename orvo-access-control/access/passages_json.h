#pragma once

// The JSON forms of passages (with their readers); the request readers
// that passages and I/O connections use.
#include "api/json_fields.h"
#include "db/records.h"

#include <json-c/json.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace access_json {
using api_json::add_bool;
using api_json::add_id;
using api_json::add_int;
using api_json::add_text;
using api_json::member;
using api_json::read_bool;
using api_json::read_id;
using api_json::read_int32;
using api_json::read_text;
} // namespace access_json

// Answers and broadcasts; null when there is no memory.
json_object *reader_to_json(const ReaderRecord &reader);
json_object *passage_to_json(const PassageRecord &passage);

// Request forms; 0 or the error code of the REST API. The passage form
// carries no id and no activated state; the reader form takes its id when
// present (0: a new reader).
int reader_from_request(json_object *body, ReaderRecord &reader);
int passage_from_request(json_object *body, PassageRecord &passage);
