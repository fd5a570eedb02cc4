#pragma once

// What the standard families of the entities share on the data side:
// list and page reads into JSON arrays, single objects by id, and the API
// codes of the page builder's results.
#include "api_error.h"
#include "db/page_builder.h"
#include "db/statement.h"

#include <libtul/handles.hpp>

#include <json-c/json.h>

#include <cstdint>
#include <functional>

namespace api_family {

int page_code(DbPage page);

// Runs a list read of the data layer into a JSON array of to_json objects;
// a null object from to_json fails the whole list.
template <typename Record>
int collect(const std::function<bool(const DbSink<Record> &)> &read, json_object *(*to_json)(const Record &),
            tul::JsonPtr &array) {
    tul::JsonPtr out(json_object_new_array());
    if (!out)
        return API_ERR_SYSTEM;
    bool converted = true;
    const bool read_ok = read([&](const Record &record) {
        json_object *object = to_json(record);
        if (object == nullptr) {
            converted = false;
            return false;
        }
        json_object_array_add(out.get(), object);
        return true;
    });
    if (!read_ok || !converted)
        return API_ERR_DATABASE;
    array = std::move(out);
    return API_OK;
}

template <typename Record>
int collect_page(const std::function<DbPage(const DbSink<Record> &, std::int64_t &)> &read,
                 json_object *(*to_json)(const Record &), tul::JsonPtr &array, std::int64_t &page_count) {
    DbPage result = DbPage::ok;
    int code = collect<Record>(
        [&](const DbSink<Record> &sink) {
            result = read(sink, page_count);
            return result == DbPage::ok;
        },
        to_json, array);
    return result != DbPage::ok ? page_code(result) : code;
}

// An object read by id: unknown ids answer the record's defaults (id 0).
template <typename Record>
int read_one(bool (*get)(std::int64_t, Record &), json_object *(*to_json)(const Record &), std::int64_t id,
             tul::JsonPtr &object) {
    Record record;
    if (!get(id, record))
        return API_ERR_DATABASE;
    tul::JsonPtr out(to_json(record));
    if (!out)
        return API_ERR_DATABASE;
    object = std::move(out);
    return API_OK;
}

// The object of an existing row for a broadcast; null when it is gone or
// cannot be read.
template <typename Record>
json_object *read_existing(bool (*get)(std::int64_t, Record &), json_object *(*to_json)(const Record &),
                           std::int64_t id) {
    Record record;
    if (!get(id, record) || record.id != id)
        return nullptr;
    return to_json(record);
}

} // namespace api_family
