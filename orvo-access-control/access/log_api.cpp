// The event log over REST: pages and windows read on the local log
// connection, deletions sent to the database daemon.
#include "eventlog.h"

#include "api/api_error.h"
#include "api/api_fields.h"
#include "api/route_registry.h"
#include "dblink/db_events.h"

#include <libmdbp/log.h>
#include <libmdbp/status.h>
#include <libtul/handles.hpp>
#include <libtul/log.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

namespace {

// Serves event log pages and time windows over REST, and deletes entries by key, by list or by
// time window. The read handlers pass a Collector through the log library to a callback that
// appends each entry to a JSON array; the array becomes the response only after the whole read has
// succeeded. The delete handlers check the request first, then judge the library call by both its
// result and its status. That status is read straight after the call it belongs to.
constexpr const char *kTag = "DB";
// The library's verdict on page rules it cannot use.
constexpr std::string_view kInvalidRules = "invalid page rules object";

// Entries in the one JSON form the "/v1/log" push uses too.
struct Collector {
    // Borrowed: the handler's JsonPtr owns the array, so a Collector must not outlive it.
    json_object *array = nullptr;
    bool failed = false;
};

// Runs once per entry. It returns nothing and so cannot stop the read; after a first failure it
// skips the remaining entries, and the handler looks at the flag afterwards.
void collect(const mdbp_log *entry, void *arg) {
    auto *out = static_cast<Collector *>(arg);
    if (out->failed)
        return;
    json_object *json = db_events_log_json(entry);
    // The array takes over the entry only when the add succeeds. After a failed add it must be
    // released here; releasing null does nothing in json-c.
    if (json == nullptr || json_object_array_add(out->array, json) != 0) {
        json_object_put(json);
        out->failed = true;
    }
}

// Answers the body as the response, replacing the handler's default.
void answer(tul_serv_res *res, tul::JsonPtr body) {
    // Drops the response's reference to the old body, then moves ownership of the new one over, so
    // that each is released once.
    json_object_put(res->json);
    res->json = body.release();
}

// Time and id are served as decimal text and come back as numbers; both
// forms name the same 64-bit value. Anything else counts as missing.
bool read_key(json_object *object, const char *key, int64_t &out) {
    json_object *value = tul::json::member(object, key);
    if (value == nullptr)
        return false;
    if (json_object_is_type(value, json_type_int)) {
        out = json_object_get_int64(value);
        return true;
    }
    if (!json_object_is_type(value, json_type_string))
        return false;
    std::string_view text(json_object_get_string(value), static_cast<size_t>(json_object_get_string_len(value)));
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out, 10);
    return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

bool read_window(json_object *body, int64_t &start, int64_t &stop) {
    return tul::json::read_int64(body, "start", start) && tul::json::read_int64(body, "stop", stop);
}

bool outside(json_object *object, const char *key, int64_t low, int64_t high) {
    int64_t value = 0;
    return tul::json::read_int64(object, key, value) && (value < low || value > high);
}

// A page size or number below 1 has no pages, and a sort order the query
// does not know has no meaning: both are bad values, not missing ones.
bool bad_page_values(json_object *rules) {
    if (outside(rules, "items_per_page", 1, INT32_MAX) || outside(rules, "page_number", 1, INT32_MAX))
        return true;
    json_object *sort = tul::json::member(rules, "sort_rules");
    if (sort == nullptr || !json_object_is_type(sort, json_type_array))
        return false;
    for (size_t i = 0, n = json_object_array_length(sort); i < n; ++i)
        if (outside(json_object_array_get_idx(sort, i), "sort_order", 0, 2))
            return true;
    return false;
}

void rest_page(tul_serv_req *req, tul_serv_res *res) {
    if (!json_object_is_type(req->json, json_type_object)) {
        api_set_error(res, API_ERR_MISSING_PARAMETER);
        return;
    }
    if (bad_page_values(req->json)) {
        tul_log_warning(kTag, "The log page request holds a bad value\n");
        api_set_error(res, API_ERR_BAD_PARAMETER);
        return;
    }
    tul::JsonPtr array(json_object_new_array());
    // Both containers are allocated before the query, so running out of memory is answered without
    // reading the log.
    tul::JsonPtr body(json_object_new_object());
    if (!array || !body) {
        api_set_error(res, API_ERR_SYSTEM);
        return;
    }
    Collector collector{array.get()};
    int64_t pages = 0;
    if (!mdbp_log_get_paged_and_filtered(req->json, &pages, collect, &collector)) {
        // Status 1 alone is not enough to blame the request; the message must match too. The
        // comparison is by text, not by pointer, so a changed wording in the library would turn
        // this case into a database error.
        if (mdbp_status() == 1 && kInvalidRules == mdbp_status_msg()) {
            tul_log_warning(kTag, "The log page request is incomplete\n");
            api_set_error(res, API_ERR_MISSING_PARAMETER);
            return;
        }
        tul_log_error(kTag, "Error reading a log page (%d): %s\n", mdbp_status(), mdbp_status_msg());
        api_set_error(res, API_ERR_DATABASE);
        return;
    }
    // The query can succeed while an entry failed to convert. The array is then cut short, and is
    // dropped instead of being served as a full page.
    if (collector.failed) {
        api_set_error(res, API_ERR_DATABASE);
        return;
    }
    // The object takes ownership of the array, hence release; otherwise it would be freed twice.
    json_object_object_add(body.get(), "data", array.release());
    json_object_object_add(body.get(), "page_count", json_object_new_int64(pages));
    answer(res, std::move(body));
}

void rest_timewindow(tul_serv_req *req, tul_serv_res *res) {
    int64_t start = 0, stop = 0;
    if (!read_window(req->json, start, stop)) {
        api_set_error(res, API_ERR_MISSING_PARAMETER);
        return;
    }
    tul::JsonPtr array(json_object_new_array());
    if (!array) {
        api_set_error(res, API_ERR_SYSTEM);
        return;
    }
    Collector collector{array.get()};
    // A cut-short array counts as a failed read here too.
    if (!mdbp_log_get_in_timewindow(start, stop, collect, &collector) || collector.failed) {
        tul_log_error(kTag, "Error reading logs in timewindow (%d): %s\n", mdbp_status(), mdbp_status_msg());
        api_set_error(res, API_ERR_DATABASE);
        return;
    }
    // The body is the bare array, without the data and page_count wrapper of the page route.
    answer(res, std::move(array));
}

void rest_delete(tul_serv_req *req, tul_serv_res *res) {
    int64_t time = 0, id = 0;
    // Time and id together identify an entry, so both must be present.
    if (!read_key(req->json, "time", time) || !read_key(req->json, "id", id)) {
        api_set_error(res, API_ERR_MISSING_PARAMETER);
        return;
    }
    // A true result alone does not count as success: the status must be 0 as well. The other
    // deletions follow the same rule.
    if (!mdbp_log_delete_by_id(time, id) || mdbp_status() != 0) {
        tul_log_error(kTag, "Error deleting log %d (%s)\n", mdbp_status(), mdbp_status_msg());
        api_set_error(res, API_ERR_DATABASE);
    }
}

void rest_delete_multiple(tul_serv_req *req, tul_serv_res *res) {
    if (!json_object_is_type(req->json, json_type_array)) {
        api_set_error(res, API_ERR_BAD_PARAMETER);
        return;
    }
    std::vector<mdbp_log> entries;
    try {
        // Sized up front so that entries can be filled by index. The length comes from the
        // request, so a failed allocation is answered as a system error instead of leaving the
        // handler as an exception.
        entries.resize(json_object_array_length(req->json));
    } catch (const std::bad_alloc &) {
        tul_log_error(kTag, "No memory for the log entries to delete (%d): %s\n", ENOMEM, std::strerror(ENOMEM));
        api_set_error(res, API_ERR_SYSTEM);
        return;
    }
    // Every element is checked before anything goes out: a bad one deletes
    // nothing.
    for (size_t i = 0; i < entries.size(); ++i) {
        json_object *item = json_object_array_get_idx(req->json, i);
        if (!read_key(item, "time", entries[i].time) || !read_key(item, "id", entries[i].id)) {
            api_set_error(res, API_ERR_MISSING_PARAMETER);
            return;
        }
    }
    // An empty list is a success with nothing to do, and the library is not called.
    if (entries.empty())
        return;
    if (!mdbp_log_delete_multiple_by_id(entries.data(), static_cast<uint32_t>(entries.size())) ||
        mdbp_status() != 0) {
        tul_log_error(kTag, "Error deleting multiple logs (%d): %s\n", mdbp_status(), mdbp_status_msg());
        api_set_error(res, API_ERR_DATABASE);
    }
}

void rest_delete_timewindow(tul_serv_req *req, tul_serv_res *res) {
    int64_t start = 0, stop = 0;
    if (!read_window(req->json, start, stop)) {
        api_set_error(res, API_ERR_MISSING_PARAMETER);
        return;
    }
    if (!mdbp_log_delete_in_timewindow(start, stop) || mdbp_status() != 0) {
        tul_log_error(kTag, "Error deleting logs in timewindow (%d): %s\n", mdbp_status(), mdbp_status_msg());
        api_set_error(res, API_ERR_DATABASE);
    }
}

// Registered so the topics exist; they carry nothing and never answer.
void ws_nothing(tul_serv_ws_req *, tul_serv_ws_res *) {}

} // namespace

void eventlog_register_rest_routes() {
    api_add_rest_route(TUL_SERV_POST, "/apiv1/log/page", true, rest_page);
    api_add_rest_route(TUL_SERV_POST, "/apiv1/log/timewindow", true, rest_timewindow);
    // Deletions use the DELETE method, which is what separates the two routes that share the
    // timewindow path.
    api_add_rest_route(TUL_SERV_DELETE, "/apiv1/log/delete", true, rest_delete);
    api_add_rest_route(TUL_SERV_DELETE, "/apiv1/log/multiple", true, rest_delete_multiple);
    api_add_rest_route(TUL_SERV_DELETE, "/apiv1/log/timewindow", true, rest_delete_timewindow);
}

void eventlog_register_ws_routes() {
    api_add_ws_route(TUL_SERV_WS_READ, "/v1/log/page", true, ws_nothing);
    api_add_ws_route(TUL_SERV_WS_READ, "/v1/log/timewindow", true, ws_nothing);
    api_add_ws_route(TUL_SERV_WS_DELETE, "/v1/log/delete", true, ws_nothing);
}
