#pragma once

// What the three families of this directory share: records to JSON arrays
// and the error codes of the data layer's page results.
#include "db/page_builder.h"
#include "db/statement.h"

#include "api/api_error.h"
#include "api/family_lists.h"

#include <json-c/json.h>
#include <libtul/handles.hpp>

#include <cstdint>

namespace people {

using api_family::page_code;

// Fills array (made here) with to_json of every record the read gives.
template <typename Record, typename Read>
int read_array(tul::JsonPtr &array, json_object *(*to_json)(const Record &), Read read) {
    array.reset(json_object_new_array());
    if (!array)
        return API_ERR_SYSTEM;
    bool out_of_memory = false;
    DbSink<Record> sink = [&](const Record &record) {
        json_object *object = to_json(record);
        if (object == nullptr) {
            out_of_memory = true;
            return false;
        }
        json_object_array_add(array.get(), object);
        return true;
    };
    const int code = read(sink);
    if (out_of_memory)
        return API_ERR_SYSTEM;
    return code;
}

inline int db_code(bool ok) { return ok ? API_OK : API_ERR_DATABASE; }

} // namespace people
