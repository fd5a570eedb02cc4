// The request-body parsers of the standard entity family: ids, id lists,
// page requests, search strings and sort rules.
#include "family_body.h"

#include "api_error.h"

#include <libmdbp/uid.h>
#include <libtul/types.h>

#include <cstring>
#include <string>

namespace api_family {

namespace {

bool is_object(json_object *value) { return value != nullptr && json_object_is_type(value, json_type_object); }

// Whole numbers only: a page of 1.5 or "two" is not a page.
int read_count(json_object *value, int64_t &out) {
    // A JSON 1.5 has the double type and so matches neither this branch nor the text branch below.
    if (json_object_is_type(value, json_type_int)) {
        out = json_object_get_int64(value);
        return API_OK;
    }
    if (json_object_is_type(value, json_type_string)) {
        const char *text = json_object_get_string(value);
        if (tul_type_str_to_i64(text, static_cast<int32_t>(std::strlen(text)), &out))
            return API_OK;
    }
    return API_ERR_BAD_PARAMETER;
}

// The rules keep the order of the array. An empty array is accepted and leaves out empty, but the
// key itself must be there, as parse_page checks.
int parse_sort_rules(json_object *rules, std::vector<SortRule> &out) {
    if (!json_object_is_type(rules, json_type_array))
        return API_ERR_BAD_PARAMETER;
    const size_t count = json_object_array_length(rules);
    out.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        json_object *rule = json_object_array_get_idx(rules, i);
        if (!is_object(rule))
            return API_ERR_BAD_PARAMETER;
        json_object *column = member(rule, "column");
        json_object *order = member(rule, "sort_order");
        if (column == nullptr || order == nullptr)
            return API_ERR_MISSING_PARAMETER;
        int64_t sort_order = 0;
        // The range is tested on the 64-bit value, before the cast to int below: 0, 1 and 2 pass,
        // -1 and 3 are refused.
        if (!json_object_is_type(column, json_type_string) || read_count(order, sort_order) != API_OK ||
            sort_order < 0 || sort_order > 2)
            return API_ERR_BAD_PARAMETER;
        out.push_back(SortRule{json_object_get_string(column), static_cast<int>(sort_order)});
    }
    return API_OK;
}

} // namespace

// The result is borrowed from object: it takes no reference, so callers must not release it and
// must not use it after the object is gone.
json_object *member(json_object *object, const char *key) {
    json_object *value = nullptr;
    if (!is_object(object) || !json_object_object_get_ex(object, key, &value))
        return nullptr;
    return value;
}

int check_required(json_object *body, const char *const *keys) {
    if (!is_object(body))
        return API_ERR_BAD_PARAMETER;
    // A null list asks for nothing beyond the object itself. A key that holds JSON null counts as
    // missing.
    for (; keys != nullptr && *keys != nullptr; ++keys)
        if (member(body, *keys) == nullptr)
            return API_ERR_MISSING_PARAMETER;
    return API_OK;
}

int parse_id(json_object *body, int64_t &id) {
    if (!is_object(body))
        return API_ERR_BAD_PARAMETER;
    json_object *value = member(body, "id");
    if (value == nullptr)
        return API_ERR_MISSING_PARAMETER;
    // A number is taken as it stands, 0 and negative values included; only text needs the check
    // for a false zero.
    if (json_object_is_type(value, json_type_int)) {
        id = json_object_get_int64(value);
        return API_OK;
    }
    if (!json_object_is_type(value, json_type_string))
        return API_ERR_BAD_PARAMETER;
    // Text that is not a number reads as 0, which is a real id (the
    // uncontrolled zone): refuse it instead of acting on id 0.
    const char *text = json_object_get_string(value);
    id = mdbp_str_to_uid(text);
    if (id == 0 && std::strcmp(text, "0") != 0)
        return API_ERR_BAD_PARAMETER;
    return API_OK;
}

int parse_searchstring(json_object *body, std::string &searchstring) {
    if (!is_object(body))
        return API_ERR_BAD_PARAMETER;
    json_object *value = member(body, "searchstring");
    if (value == nullptr)
        return API_ERR_MISSING_PARAMETER;
    if (!json_object_is_type(value, json_type_string))
        return API_ERR_BAD_PARAMETER;
    // The length comes from json-c rather than from a terminator, so text with an embedded NUL is
    // copied whole.
    searchstring.assign(json_object_get_string(value), static_cast<size_t>(json_object_get_string_len(value)));
    return API_OK;
}

int parse_page(json_object *body, PageRequest &request) {
    if (!is_object(body))
        return API_ERR_BAD_PARAMETER;
    json_object *number = member(body, "page_number");
    json_object *items = member(body, "items_per_page");
    json_object *rules = member(body, "sort_rules");
    // All four keys are looked up before a value is judged: a body with page_number 0 and no
    // searchstring answers the missing parameter, not the bad one.
    if (number == nullptr || items == nullptr || rules == nullptr || member(body, "searchstring") == nullptr)
        return API_ERR_MISSING_PARAMETER;
    // A page below 1 would make the builder's offset negative.
    if (read_count(number, request.page_number) != API_OK || read_count(items, request.items_per_page) != API_OK ||
        request.page_number < 1 || request.items_per_page < 1)
        return API_ERR_BAD_PARAMETER;
    if (int code = parse_sort_rules(rules, request.sort_rules); code != API_OK)
        return code;
    return parse_searchstring(body, request.searchstring);
}

int parse_id_list(json_object *body, std::vector<int64_t> &ids) {
    // An empty array passes and gives an empty list; a single object is refused.
    if (body == nullptr || !json_object_is_type(body, json_type_array))
        return API_ERR_BAD_PARAMETER;
    const size_t count = json_object_array_length(body);
    ids.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        int64_t id = 0;
        // One bad element fails the whole list, so the caller never acts on the part read before
        // it. A null element is no object and is refused by parse_id.
        if (int code = parse_id(json_object_array_get_idx(body, i), id); code != API_OK)
            return code;
        ids.push_back(id);
    }
    return API_OK;
}

int64_t path_id(const EntityFamily &f, const tul_serv_req *req) {
    tul_str value{};
    if (req == nullptr || tul_type_kv_pair_get_string(&value, &req->params, "id") == nullptr || value.ptr == nullptr)
        return 0;
    // A decoded value may end at a terminator inside its slice.
    const size_t len = value.len < 0 ? std::strlen(value.ptr) : strnlen(value.ptr, static_cast<size_t>(value.len));
    // The slice need not end in a terminator, while the conversions below take C strings, hence
    // the copy.
    const std::string text(value.ptr, len);
    // The UUID form has 32 hex digits and 4 hyphens, 36 characters. A decimal id that matches the
    // route pattern has at most 20, a sign and 19 digits, so the length alone tells them apart.
    if (f.uuid_ids && text.size() == 36)
        return mdbp_uuid_to_uid(text.c_str());
    return mdbp_str_to_uid(text.c_str());
}

} // namespace api_family
