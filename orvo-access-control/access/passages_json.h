#pragma once

// The JSON forms of passages (with their readers); the request readers
// that passages and I/O connections use.
#include "api/api_fields.h"
#include "db/records.h"

#include <json-c/json.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace access_json {
using tul::json::add_bool;
using api_fields::add_id;
using tul::json::add_int;
using tul::json::add_text;
using tul::json::member;
using tul::json::read_bool;
using api_fields::read_id;
using tul::json::read_int32;
using api_fields::read_text;
} // namespace access_json

// Answers and broadcasts; null when there is no memory.
json_object *reader_to_json(const ReaderRecord &reader);
json_object *passage_to_json(const PassageRecord &passage);

// Request forms; 0 or the error code of the REST API. The passage form
// carries no id and no activated state; the reader form takes its id when
// present (0: a new reader).
int reader_from_request(json_object *body, ReaderRecord &reader);
int passage_from_request(json_object *body, PassageRecord &passage);
