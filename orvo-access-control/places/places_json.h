#pragma once

// What the four place entities share: reading request keys, building the
// answer lists and mapping data-layer results to API error codes.
#include "api_error.h"
#include "family_lists.h"
#include "api/api_fields.h"
#include "db/page_builder.h"
#include "db/records.h"
#include "db/statement.h"

#include <libtul/handles.hpp>

#include <json-c/json.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace places {

using api_fields::add_id;
using tul::json::add_text;
using tul::json::read_bool;
using api_fields::read_id;
using tul::json::read_int32;
using tul::json::read_int64;
using api_fields::read_text;

// The list, page and single-object reads every family shares.
using api_family::collect;
using api_family::collect_page;
using api_family::page_code;
using api_family::read_existing;
using api_family::read_one;

// Answers a REST request with the object, or the error code.
void answer(tul_serv_res *res, int code, tul::JsonPtr object);

} // namespace places
