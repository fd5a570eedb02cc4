#pragma once

// Reading the request bodies of the entity family. Each parser answers 0
// or the error code the request gets.
#include "entity_family.h"

#include <json-c/json.h>

#include <cstdint>
#include <vector>

namespace api_family {

// Null when the key is absent or holds JSON null.
json_object *member(json_object *object, const char *key);

// The body must be an object holding every key of the null-terminated list.
int check_required(json_object *body, const char *const *keys);

// An object with an "id" as decimal text or number.
int parse_id(json_object *body, int64_t &id);

// {"searchstring": text}
int parse_searchstring(json_object *body, std::string &searchstring);

// {"page_number", "items_per_page", "sort_rules": [{"column", "sort_order"}], "searchstring"}
int parse_page(json_object *body, PageRequest &request);

// [{"id"}, ...]; may throw std::bad_alloc.
int parse_id_list(json_object *body, std::vector<int64_t> &ids);

// The "id" path parameter (a UUID when the entity takes them), 0 when absent.
int64_t path_id(const EntityFamily &f, const tul_serv_req *req);

} // namespace api_family
