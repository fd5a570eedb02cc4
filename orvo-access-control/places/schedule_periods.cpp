// The periods of a schedule as JSON text, checked by the schedule library
// both ways.
#include "schedule_periods.h"

#include "api_error.h"

#include <libtul/handles.hpp>
#include <libtul/log.h>

// Passes every period through kvrsch_period_from_json, both when a request comes in and when
// stored text is read, and one bad element fails the whole list. On the way in, the parsed periods
// are written into a new array whose plain text is what gets stored. On the way out, that text
// becomes a vector for the caller. An empty array is valid both ways.
int schedule_periods_from_request(json_object *periods, std::string &text) {
    if (periods == nullptr || !json_object_is_type(periods, json_type_array))
        return API_ERR_MISSING_PARAMETER;
    tul::JsonPtr stored(json_object_new_array());
    if (!stored)
        return API_ERR_SYSTEM;
    const std::size_t count = json_object_array_length(periods);
    for (std::size_t i = 0; i < count; ++i) {
        kvrsch_period period{};
        int rc = kvrsch_period_from_json(&period, json_object_array_get_idx(periods, i));
        if (rc != KVRSCH_OK) {
            tul_log_warning("SCHEDULE", "Invalid period JSON: %d\n", rc);
            return API_ERR_MISSING_PARAMETER;
        }
        // Stored as the library writes it, so that what loads is what was checked.
        tul::JsonPtr object(json_object_new_object());
        if (!object || kvrsch_period_to_json(&period, object.get()) != KVRSCH_OK)
            return API_ERR_SYSTEM;
        json_object_array_add(stored.get(), object.release());
    }
    // Set only after every element has passed, so an error leaves the caller's text as it was.
    text = json_object_to_json_string_ext(stored.get(), JSON_C_TO_STRING_PLAIN);
    return API_OK;
}

bool schedule_periods_load(const std::string &text, std::vector<kvrsch_period> &periods) {
    // After a failure the vector may still hold the periods before the bad one, so callers must go
    // by the return value.
    periods.clear();
    tul::JsonPtr array(json_tokener_parse(text.c_str()));
    if (!array || !json_object_is_type(array.get(), json_type_array)) {
        tul_log_error("DB", "invalid periods array\n");
        return false;
    }
    const std::size_t count = json_object_array_length(array.get());
    periods.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        kvrsch_period period{};
        int rc = kvrsch_period_from_json(&period, json_object_array_get_idx(array.get(), i));
        if (rc != KVRSCH_OK) {
            tul_log_error("DB", "Invalid period JSON: %d\n", rc);
            return false;
        }
        periods.push_back(period);
    }
    return true;
}
