// The JSON forms of passages with their readers, and the request readers
// that passages and I/O connections share.
#include "passages_json.h"

#include "api/api_error.h"
#include "db/reader_db.h"

#include <libmdbp/uid.h>
#include <libtul/log.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <new>


using namespace access_json;

namespace {

// Converts passages and their readers between database records and JSON. On the way out, small
// builders make the zone, output and input objects, and passage_to_json assembles them with the
// readers into one tree that the caller owns. On the way in, passage_from_request resets the
// record, reads its fields and connections and runs reader_from_request on each array element,
// stopping at the first error. A failed build gives null with everything already made released; a
// failed read gives an API error code.
constexpr const char *kTag = "PASSAGE";
// The ticket template kind that readers may name.
constexpr std::int32_t kReaderTemplateType = 4;

json_object *zone_object(const ZoneRecord &zone) {
    json_object *object = json_object_new_object();
    if (object == nullptr)
        return nullptr;
    add_id(object, "id", zone.id);
    add_text(object, "name", zone.name);
    add_int(object, "max_users", zone.max_users);
    // The population shown is the stored count plus the correction: 12 stored with an offset of -2
    // is sent as 10. The offset is sent as well, so a client can work back to the stored count.
    add_int(object, "population", zone.population + zone.population_offset);
    add_int(object, "population_offset", zone.population_offset);
    return object;
}

json_object *output_object(const PassageOutput &output) {
    json_object *object = json_object_new_object();
    if (object == nullptr)
        return nullptr;
    // Whether the output is installed is not stored but derived: an io of -1 means that none is
    // fitted.
    add_bool(object, "installed", output.io != -1);
    add_text(object, "moduleid", output.moduleid);
    add_int(object, "io", output.io);
    add_int(object, "pulse_time", output.time);
    return object;
}

json_object *input_object(const PassageInput &input) {
    json_object *object = json_object_new_object();
    if (object == nullptr)
        return nullptr;
    add_bool(object, "installed", input.io != -1);
    add_text(object, "moduleid", input.moduleid);
    add_int(object, "io", input.io);
    return object;
}

// Adds a built member; false (and nothing added) when it could not be built.
bool add_object(json_object *object, const char *key, json_object *value) {
    // json-c would store a null pointer as a JSON null, so a failed build has to be stopped here
    // to be noticed by the caller.
    if (value == nullptr)
        return false;
    // From here on the parent owns the value, and releasing the parent releases it too.
    json_object_object_add(object, key, value);
    return true;
}

// The installed flag that output_object sends is not read back; the io number alone decides it. On
// failure the output may be partly filled, so the caller must drop the record.
bool output_from_request(json_object *body, const char *key, PassageOutput &output) {
    json_object *object = member(body, key);
    if (!read_text(object, "moduleid", kDbModuleIdMax, output.moduleid) || !read_int32(object, "io", output.io)) {
        tul_log_warning(kTag, "Missing parameter in passage I/O connection\n");
        return false;
    }
    // A pulse time is required for each of the four outputs, also when the io is -1. It is checked
    // apart from the other fields so that the log tells which one was missing.
    if (!read_int32(object, "pulse_time", output.time)) {
        tul_log_warning(kTag, "Missing pulse_time parameter in passage I/O connection\n");
        return false;
    }
    return true;
}

// Works like output_from_request, but an input has no pulse time.
bool input_from_request(json_object *body, const char *key, PassageInput &input) {
    json_object *object = member(body, key);
    if (!read_text(object, "moduleid", kDbModuleIdMax, input.moduleid) || !read_int32(object, "io", input.io)) {
        tul_log_warning(kTag, "Missing parameter in passage I/O connection\n");
        return false;
    }
    return true;
}

} // namespace

json_object *reader_to_json(const ReaderRecord &reader) {
    json_object *object = json_object_new_object();
    if (object == nullptr)
        return nullptr;
    add_id(object, "id", reader.id);
    add_text(object, "name", reader.name);
    add_text(object, "moduleid", reader.moduleid);
    add_id(object, "passage", reader.passage);
    add_id(object, "zone", reader.zone);
    add_int(object, "type", reader.type);
    add_int(object, "connection", reader.connection);
    add_int(object, "port", reader.port);
    add_text(object, "address", reader.address);
    add_int(object, "baudrate", reader.baudrate);
    add_id(object, "arm_input", reader.arm_input);
    add_bool(object, "disarm_after_scan", reader.disarm_after_scan);
    add_id(object, "scan_allowed_input", reader.scan_allowed_input);
    add_bool(object, "enable_buzzer", reader.enable_buzzer);
    add_id(object, "ticket_template", reader.ticket_template);
    // The last scan is a nested object that only goes out; reader_from_request does not read it,
    // so a client cannot set it.
    json_object *scan = json_object_new_object();
    if (scan == nullptr) {
        // The scan object is not attached yet, so releasing the outer object frees all there is.
        json_object_put(object);
        return nullptr;
    }
    add_int(scan, "time", reader.last_scan_time);
    add_int(scan, "type", reader.last_scan_type);
    add_text(scan, "code", reader.last_scan_code);
    json_object_object_add(object, "last_scan", scan);
    return object;
}

json_object *passage_to_json(const PassageRecord &p) {
    json_object *object = json_object_new_object();
    if (object == nullptr)
        return nullptr;
    add_id(object, "id", p.id);
    add_text(object, "name", p.name);
    // The result is collected in built instead of returning at once, so that a failure is cleaned
    // up in one place below. If zone_1 cannot be built, the && keeps zone_2 from being tried.
    bool built = add_object(object, "zone_1", zone_object(p.zone_1)) && add_object(object, "zone_2", zone_object(p.zone_2));
    add_int(object, "direction", p.direction);
    add_int(object, "type", p.type);
    add_bool(object, "activated", p.activated);
    add_bool(object, "apb_active", p.apb_active);
    add_int(object, "state", p.state);
    add_bool(object, "obstacle_state", p.obstacle_state);
    // Testing built first means that nothing more is allocated once a zone has failed, and the
    // chain stops at the first connection that cannot be built.
    built = built && add_object(object, "out_pulse", output_object(p.out_pulse)) &&
            add_object(object, "out_open", output_object(p.out_open)) &&
            add_object(object, "out_stop", output_object(p.out_stop)) &&
            add_object(object, "out_close", output_object(p.out_close)) &&
            add_object(object, "in_opened", input_object(p.in_opened)) &&
            add_object(object, "in_closed", input_object(p.in_closed)) &&
            add_object(object, "in_obstacle", input_object(p.in_obstacle));
    // A null array stands for two cases, an earlier member that failed and an array that could not
    // be created, so one check covers both.
    json_object *readers = built ? json_object_new_array() : nullptr;
    if (readers == nullptr) {
        json_object_put(object);
        return nullptr;
    }
    // The array is attached while still empty. If a later reader fails, releasing the passage then
    // also frees the array and the readers already in it.
    json_object_object_add(object, "readers", readers);
    for (const ReaderRecord &reader : p.readers) {
        json_object *one = reader_to_json(reader);
        if (one == nullptr) {
            json_object_put(object);
            return nullptr;
        }
        json_object_array_add(readers, one);
    }
    return object;
}

int reader_from_request(json_object *body, ReaderRecord &reader) {
    // Clearing the record first gives the optional fields their defaults when the body leaves them
    // out.
    reader = ReaderRecord{};
    // A missing id is accepted and means a new reader, but an id that is present and unreadable is
    // an error, so it cannot silently turn an existing reader into a new one.
    if (member(body, "id") != nullptr && !read_id(body, "id", reader.id))
        return API_ERR_MISSING_PARAMETER;
    if (!read_text(body, "name", kDbNameMax, reader.name) ||
        !read_text(body, "moduleid", kDbModuleIdMax, reader.moduleid) || !read_id(body, "passage", reader.passage) ||
        !read_id(body, "zone", reader.zone) || !read_int32(body, "type", reader.type) ||
        !read_int32(body, "connection", reader.connection) || !read_int32(body, "port", reader.port) ||
        !read_text(body, "address", kDbReaderAddressMax, reader.address) ||
        !read_int32(body, "baudrate", reader.baudrate) || !read_id(body, "arm_input", reader.arm_input) ||
        !read_bool(body, "disarm_after_scan", reader.disarm_after_scan) ||
        !read_id(body, "scan_allowed_input", reader.scan_allowed_input) ||
        !read_bool(body, "enable_buzzer", reader.enable_buzzer)) {
        tul_log_warning("READER", "Missing parameter in reader object\n");
        return API_ERR_MISSING_PARAMETER;
    }
    // The template is optional in the same way: absent keeps the default, present but unreadable
    // is refused.
    if (member(body, "ticket_template") != nullptr && !read_id(body, "ticket_template", reader.ticket_template))
        return API_ERR_MISSING_PARAMETER;
    // Zero means no template and needs no lookup. For another id, a query that fails gives a
    // database error, while a template of the wrong kind is reported as a faulty parameter.
    if (reader.ticket_template != 0) {
        bool matches = false;
        if (!db_reader_ticket_template_has_type(reader.ticket_template, kReaderTemplateType, matches))
            return API_ERR_DATABASE;
        if (!matches) {
            tul_log_warning("READER", "Ticket template %lli of reader '%s' is not a reader template\n",
                            static_cast<long long>(reader.ticket_template), reader.name.c_str());
            return API_ERR_MISSING_PARAMETER;
        }
    }
    return API_OK;
}

// Of each zone only the id is taken; names and populations in the request are ignored. The passage
// id and the activated state are not read either, so passage_update has to add the id itself.
int passage_from_request(json_object *body, PassageRecord &p) {
    p = PassageRecord{};
    if (!read_text(body, "name", kDbNameMax, p.name) || !read_id(member(body, "zone_1"), "id", p.zone_1.id) ||
        !read_id(member(body, "zone_2"), "id", p.zone_2.id) || !read_int32(body, "direction", p.direction) ||
        !read_int32(body, "type", p.type) || !read_bool(body, "apb_active", p.apb_active)) {
        tul_log_warning(kTag, "Missing parameter in passage object\n");
        return API_ERR_MISSING_PARAMETER;
    }
    if (!output_from_request(body, "out_pulse", p.out_pulse) || !output_from_request(body, "out_open", p.out_open) ||
        !output_from_request(body, "out_stop", p.out_stop) || !output_from_request(body, "out_close", p.out_close) ||
        !input_from_request(body, "in_opened", p.in_opened) || !input_from_request(body, "in_closed", p.in_closed) ||
        !input_from_request(body, "in_obstacle", p.in_obstacle))
        return API_ERR_MISSING_PARAMETER;
    json_object *readers = member(body, "readers");
    // The array must be there but may be empty, which describes a passage without readers.
    if (readers == nullptr || !json_object_is_type(readers, json_type_array)) {
        tul_log_warning(kTag, "Missing readers in passage object\n");
        return API_ERR_MISSING_PARAMETER;
    }
    for (std::size_t i = 0, n = json_object_array_length(readers); i < n; ++i) {
        ReaderRecord reader;
        // One bad reader refuses the whole passage: with three readers and a fault in the second,
        // the third is not looked at and the error code of the second is returned.
        int code = reader_from_request(json_object_array_get_idx(readers, i), reader);
        if (code != API_OK)
            return code;
        // A lack of memory while the list grows is turned into an error code, so this exception
        // does not leave the function.
        try {
            p.readers.push_back(std::move(reader));
        } catch (const std::bad_alloc &) {
            tul_log_error(kTag, "Could not reserve memory to append the reader to the passage (%d): %s", ENOMEM,
                          std::strerror(ENOMEM));
            return API_ERR_SYSTEM;
        }
    }
    return API_OK;
}
