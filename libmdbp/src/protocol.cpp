// The JSON bodies of the wire protocol: requests, responses and events
// to and from the records of the public API.
#include <libmdbp/protocol.hpp>

#include "values.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace mdbp {

namespace {

// Converts between the C records of the public API and the JSON bodies sent over the wire. The
// encoders build a tree from the inside out, values into statements into transactions, and return
// null when a part cannot be built. The decoders check the presence, type and range of the fields
// they need before they report success, and the larger ones release or zero a half-filled record
// on failure. Decoded texts, blobs and arrays are copies owned by the record, apart from log data,
// which is a counted reference. Member records also pass through the name tables further down,
// which translate codes to texts and back.
json_object *member(json_object *object, const char *key) {
    json_object *value = nullptr;
    return json_object_object_get_ex(object, key, &value) ? value : nullptr;
}

// Tells a key that is present with JSON null from one that is missing; member() gives a null
// pointer for both.
bool has_member(json_object *object, const char *key) { return json_object_object_get_ex(object, key, nullptr); }

bool get_int64(json_object *object, const char *key, std::int64_t &out) {
    json_object *value = member(object, key);
    if (!json_object_is_type(value, json_type_int))
        return false;
    out = json_object_get_int64(value);
    return true;
}

bool get_int32(json_object *object, const char *key, std::int32_t &out) {
    std::int64_t wide = 0;
    // The range is checked on the 64-bit value because json-c clips when asked for an int:
    // 2147483648 is refused here instead of arriving as 2147483647.
    if (!get_int64(object, key, wide) || wide < std::numeric_limits<std::int32_t>::min() ||
        wide > std::numeric_limits<std::int32_t>::max())
        return false;
    out = static_cast<std::int32_t>(wide);
    return true;
}

// The object takes over the caller's reference to value, so value must not be released afterwards;
// smart pointers are passed with release() for this reason.
void put(json_object *object, const char *key, json_object *value) { json_object_object_add(object, key, value); }

} // namespace

std::string to_text(json_object *object) {
    std::size_t length = 0;
    // The returned text belongs to the object and lasts only until it is changed, printed again or
    // freed, hence the copy.
    const char *text = json_object_to_json_string_length(object, JSON_C_TO_STRING_PLAIN, &length);
    return text ? std::string(text, length) : std::string();
}

tul::JsonPtr encode_value(const mdbp_value &value) {
    tul::JsonPtr object(json_object_new_object());
    if (!object)
        return nullptr;
    json_object *data = nullptr;
    switch (value.type) {
    case MDBP_TYPE_NULL:
        // A null value still carries a "data" member, because decode_value refuses an object
        // without one. The 0 itself is ignored there.
        data = json_object_new_int(0);
        break;
    case MDBP_TYPE_BLOB: {
        static const char digits[] = "0123456789ABCDEF";
        std::string hex;
        hex.reserve(static_cast<std::size_t>(value.length) * 2);
        // Each byte becomes two digits, high half first: the bytes 0x0F 0xA0 give "0FA0", the
        // order decode_value reads them in.
        for (std::uint32_t i = 0; i < value.length; ++i) {
            hex.push_back(digits[value.value.blob[i] >> 4]);
            hex.push_back(digits[value.value.blob[i] & 0x0F]);
        }
        data = json_object_new_string_len(hex.data(), static_cast<int>(hex.size()));
        break;
    }
    case MDBP_TYPE_DOUBLE:
        data = json_object_new_double(value.value.real);
        break;
    case MDBP_TYPE_INT:
        data = json_object_new_int(value.value.int32);
        break;
    case MDBP_TYPE_INT64:
        data = json_object_new_int64(value.value.int64);
        break;
    case MDBP_TYPE_TEXT:
        // The text is read up to its terminator and value.length is not consulted, unlike for a
        // blob.
        data = json_object_new_string(value.value.text ? value.value.text : "");
        break;
    default:
        return nullptr;
    }
    if (!data)
        return nullptr;
    put(object.get(), "pos", json_object_new_int(value.index));
    put(object.get(), "type", json_object_new_int(value.type));
    put(object.get(), "data", data);
    return object;
}

tul::JsonPtr encode_statement(const mdbp_statement &statement) {
    tul::JsonPtr object(json_object_new_object());
    tul::JsonPtr values(json_object_new_array());
    if (!object || !values)
        return nullptr;
    for (std::uint32_t i = 0; i < statement.value_count; ++i) {
        tul::JsonPtr value = encode_value(statement.values[i]);
        // The array takes ownership only when the add succeeds. Until then the smart pointer must
        // keep the value, so that a failure frees it; after that it must let go, or the value
        // would be released twice.
        if (!value || json_object_array_add(values.get(), value.get()) != 0)
            return nullptr;
        value.release();
    }
    put(object.get(), "stmt", json_object_new_string(statement.sql ? statement.sql : ""));
    put(object.get(), "values", values.release());
    return object;
}

tul::JsonPtr encode_transaction(const mdbp_transaction &transaction) {
    tul::JsonPtr array(json_object_new_array());
    if (!array)
        return nullptr;
    for (std::uint32_t i = 0; i < transaction.statement_count; ++i) {
        tul::JsonPtr statement = encode_statement(transaction.statements[i]);
        // Same hand-over as for the values of a statement: release only after a successful add.
        // One statement that cannot be encoded drops the whole transaction, so a partial one is
        // not returned.
        if (!statement || json_object_array_add(array.get(), statement.get()) != 0)
            return nullptr;
        statement.release();
    }
    return array;
}

tul::JsonPtr encode_log(const mdbp_log &entry) {
    tul::JsonPtr object(json_object_new_object());
    if (!object)
        return nullptr;
    put(object.get(), "time", json_object_new_int64(entry.time));
    put(object.get(), "id", json_object_new_int64(entry.id));
    put(object.get(), "level", json_object_new_int(entry.level));
    put(object.get(), "origin", json_object_new_int(entry.origin));
    put(object.get(), "type", json_object_new_int(entry.type));
    // The object gets a reference of its own, so the entry keeps its data and both can be released
    // independently. An entry without data is sent with an empty object.
    put(object.get(), "data", entry.data ? json_object_get(entry.data) : json_object_new_object());
    return object;
}

tul::JsonPtr encode_log_delete_entries(const mdbp_log *entries, std::uint32_t count) {
    tul::JsonPtr object(json_object_new_object());
    tul::JsonPtr list(json_object_new_array());
    if (!object || !list)
        return nullptr;
    for (std::uint32_t i = 0; i < count; ++i) {
        json_object *item = json_object_new_object();
        if (!item)
            return nullptr;
        // Time and id together are what identifies an entry here; the other fields of the record
        // are not sent. A count of 0 yields an empty list.
        put(item, "time", json_object_new_int64(entries[i].time));
        put(item, "id", json_object_new_int64(entries[i].id));
        json_object_array_add(list.get(), item);
    }
    put(object.get(), "method", json_object_new_int(1));
    put(object.get(), "entries", list.release());
    return object;
}

tul::JsonPtr encode_log_delete_window(std::int64_t start, std::int64_t stop) {
    tul::JsonPtr object(json_object_new_object());
    if (!object)
        return nullptr;
    // The number tells the three kinds of delete body apart: 1 carries a list of entries, 2 a time
    // window and 3 nothing more.
    put(object.get(), "method", json_object_new_int(2));
    put(object.get(), "start", json_object_new_int64(start));
    put(object.get(), "stop", json_object_new_int64(stop));
    return object;
}

tul::JsonPtr encode_log_delete_all() {
    tul::JsonPtr object(json_object_new_object());
    if (object)
        put(object.get(), "method", json_object_new_int(3));
    return object;
}

bool decode_value(json_object *object, mdbp_value &value) {
    // Zeroed first, so that after a refusal the record holds no stale pointer from an earlier use.
    std::memset(&value, 0, sizeof value);
    std::int32_t index = 0, type = 0;
    if (!json_object_is_type(object, json_type_object) || !get_int32(object, "pos", index) ||
        !get_int32(object, "type", type) || !has_member(object, "data"))
        return false;
    json_object *data = member(object, "data");
    value.index = index;
    switch (type) {
    case MDBP_TYPE_NULL:
        break;
    case MDBP_TYPE_BLOB: {
        if (!json_object_is_type(data, json_type_string))
            return false;
        const char *hex = json_object_get_string(data);
        std::size_t length = static_cast<std::size_t>(json_object_get_string_len(data));
        // Two digits make a byte, so an odd length cannot be a blob.
        if (length % 2 != 0)
            return false;
        // The extra byte keeps the request above zero, so an empty blob still gets a real pointer
        // and a null result can only mean that memory ran out.
        auto *bytes = static_cast<std::uint8_t *>(std::malloc(length / 2 + 1));
        if (!bytes)
            return false;
        for (std::size_t i = 0; i < length; i += 2) {
            int high = hex_digit(hex[i]), low = hex_digit(hex[i + 1]);
            // The buffer is not yet attached to the record, so it has to be freed here; the record
            // gets it only once each digit has been read.
            if (high < 0 || low < 0) {
                std::free(bytes);
                return false;
            }
            bytes[i / 2] = static_cast<std::uint8_t>(high << 4 | low);
        }
        value.value.blob = bytes;
        value.length = static_cast<std::uint32_t>(length / 2);
        break;
    }
    case MDBP_TYPE_DOUBLE:
        // An integer is accepted too, since a whole number may be written without a fraction: 3 is
        // read as 3.0.
        if (!json_object_is_type(data, json_type_double) && !json_object_is_type(data, json_type_int))
            return false;
        value.value.real = json_object_get_double(data);
        break;
    case MDBP_TYPE_INT:
        if (!get_int32(object, "data", value.value.int32))
            return false;
        break;
    case MDBP_TYPE_INT64:
        if (!get_int64(object, "data", value.value.int64))
            return false;
        break;
    case MDBP_TYPE_TEXT: {
        if (!json_object_is_type(data, json_type_string))
            return false;
        std::size_t length = static_cast<std::size_t>(json_object_get_string_len(data));
        char *text = copy_text(json_object_get_string(data), length);
        if (!text)
            return false;
        value.value.text = text;
        // The length of a text includes the terminator, so "abc" has length 4, while a blob of
        // three bytes has length 3. It is measured on the copy and therefore ends at the first
        // NUL.
        value.length = static_cast<std::uint32_t>(std::strlen(text) + 1);
        break;
    }
    default:
        return false;
    }
    // Set last, so a refused value keeps type 0 from the clearing above.
    value.type = type;
    return true;
}

bool decode_values(json_object *array, mdbp_value *&values, std::uint32_t &count) {
    values = nullptr;
    count = 0;
    // A missing list is refused like one of the wrong type. An empty array is valid and leaves a
    // null pointer with a count of 0.
    if (!json_object_is_type(array, json_type_array))
        return false;
    std::size_t size = json_object_array_length(array);
    for (std::size_t i = 0; i < size; ++i) {
        mdbp_value *slot = nullptr;
        // The slot is appended before it is decoded, and append_slot may change both values and
        // count. One bad element discards the list: the elements decoded so far are freed and the
        // outputs reset, so the caller has nothing to release after a failure.
        if (!append_slot(values, count, &slot) || !decode_value(json_object_array_get_idx(array, i), *slot)) {
            free_values(values, count);
            values = nullptr;
            count = 0;
            return false;
        }
    }
    return true;
}

bool decode_statement(json_object *object, mdbp_statement &statement) {
    std::memset(&statement, 0, sizeof statement);
    json_object *sql = member(object, "stmt");
    if (!json_object_is_type(object, json_type_object) || !json_object_is_type(sql, json_type_string))
        return false;
    if (!decode_values(member(object, "values"), statement.values, statement.value_count))
        return false;
    // Copied after the values, so this is the only failure that has values to free; decode_values
    // has cleaned up after itself if it failed.
    statement.sql = copy_text(json_object_get_string(sql), static_cast<std::size_t>(json_object_get_string_len(sql)));
    if (!statement.sql) {
        free_values(statement.values, statement.value_count);
        std::memset(&statement, 0, sizeof statement);
        return false;
    }
    return true;
}

bool decode_result(json_object *object, bool with_rowid, Result &result) {
    json_object *msg = member(object, "msg");
    if (!json_object_is_type(object, json_type_object) || !get_int32(object, "status", result.status) ||
        !json_object_is_type(msg, json_type_string))
        return false;
    // Assigned with its length, so a NUL inside the message does not cut it short.
    result.msg.assign(json_object_get_string(msg), static_cast<std::size_t>(json_object_get_string_len(msg)));
    // Stays -1 when no row id is asked for. When one is asked for, a missing "rowid" makes the
    // whole result invalid, with status and message already written.
    result.rowid = -1;
    return !with_rowid || get_int64(object, "rowid", result.rowid);
}

bool decode_sql_event(json_object *array, mdbp_sql_event &event) {
    std::memset(&event, 0, sizeof event);
    if (!json_object_is_type(array, json_type_array))
        return false;
    std::size_t size = json_object_array_length(array);
    for (std::size_t i = 0; i < size; ++i) {
        json_object *object = json_object_array_get_idx(array, i);
        mdbp_operation *op = nullptr;
        if (!append_slot(event.operations, event.operation_count, &op)) {
            mdbp_free_sql_event(&event);
            return false;
        }
        json_object *table = member(object, "tbl");
        // The checks run left to right and stop at the first failure. The range test on the
        // operation relies on the codes from MDBP_OP_INSERT to MDBP_OP_DELETE being contiguous.
        // The table name is copied only once all of them have passed.
        bool ok = json_object_is_type(object, json_type_object) && json_object_is_type(table, json_type_string) &&
                  get_int32(object, "op", op->op) && op->op >= MDBP_OP_INSERT && op->op <= MDBP_OP_DELETE &&
                  decode_values(member(object, "old_values"), op->old_values, op->old_value_count) &&
                  decode_values(member(object, "new_values"), op->new_values, op->new_value_count);
        if (ok)
            op->table =
                copy_text(json_object_get_string(table), static_cast<std::size_t>(json_object_get_string_len(table)));
        if (!ok || !op->table) {
            // Releases the operations decoded before as well, so an event arrives complete or not
            // at all.
            mdbp_free_sql_event(&event);
            return false;
        }
    }
    return true;
}

bool decode_log(json_object *object, mdbp_log &entry) {
    std::memset(&entry, 0, sizeof entry);
    if (!json_object_is_type(object, json_type_object) || !get_int64(object, "time", entry.time) ||
        !get_int64(object, "id", entry.id) || !get_int32(object, "level", entry.level) ||
        !get_int32(object, "origin", entry.origin) || !get_int32(object, "type", entry.type) ||
        !has_member(object, "data")) {
        // Fields read before the failing one are wiped, so a refused entry does not look half
        // valid.
        std::memset(&entry, 0, sizeof entry);
        return false;
    }
    // Takes a reference of its own, so the data outlives the message it came in; whoever owns the
    // entry has to release it. A JSON null passes the presence check and leaves a null pointer,
    // which encode_log would send as an empty object.
    entry.data = json_object_get(member(object, "data"));
    return true;
}

bool decode_meta_event(json_object *object, mdbp_meta_event &event) {
    std::memset(&event, 0, sizeof event);
    if (!json_object_is_type(object, json_type_object) || !get_int32(object, "type", event.type))
        return false;
    // Copies at most one byte less than the field holds. The terminator comes from the zeroing of
    // the event above, because strncpy writes none when the text fills the space.
    auto hostname = [&] {
        json_object *text = member(object, "hostname");
        if (!json_object_is_type(text, json_type_string))
            return false;
        // Host names are bounded where they enter: cut, never refused.
        std::strncpy(event.hostname, json_object_get_string(text), sizeof event.hostname - 1);
        return true;
    };
    bool ok = false;
    switch (event.type) {
    case MDBP_META_POSITION:
        ok = hostname() && get_int64(object, "term", event.term) && get_int64(object, "log_index", event.log_index);
        break;
    case MDBP_META_MEMBER_ADDED:
    case MDBP_META_MEMBER_REMOVED: {
        json_object *is_self = member(object, "is_self");
        ok = get_int32(object, "status", event.status) && hostname() && json_object_is_type(is_self, json_type_boolean);
        if (ok)
            event.is_self = json_object_get_boolean(is_self);
        break;
    }
    case MDBP_META_DATABASE_INSTALLED:
        // This event has no host name, so the field stays empty.
        ok = get_int64(object, "term", event.term) && get_int64(object, "log_index", event.log_index);
        break;
    default:
        // An event type not listed here leaves ok false and is refused.
        break;
    }
    if (!ok)
        std::memset(&event, 0, sizeof event);
    return ok;
}

} // namespace mdbp

namespace mdbp {

namespace {

// The position in the table is the code, in both directions: "LAN" is 0 and "BROKER" is 1.
// Reordering the entries would change the meaning of stored codes; new names belong at the end.
constexpr const char *kConnectionMethods[] = {"LAN", "BROKER"};
// The same text can have another code here: "BROKER" is 2 in this table and 1 in the one above.
constexpr const char *kResolveMechanisms[] = {"STATIC", "DNS", "BROKER", "KVR-NETWORK-DISCOVERY"};

template <std::size_t N> const char *code_text(const char *const (&names)[N], std::int32_t code) {
    // The sign is tested before the cast, which would turn a negative code into a huge index. The
    // result is a literal, never null, and must not be freed.
    return code >= 0 && static_cast<std::size_t>(code) < N ? names[code] : "UNKNOWN";
}

template <std::size_t N> bool text_code(const char *const (&names)[N], const char *text, std::int32_t &code) {
    if (!text)
        return false;
    // The match is exact, including case. "UNKNOWN" is in neither table, so the fallback text of
    // code_text does not convert back; code is left alone when nothing matches.
    for (std::size_t i = 0; i < N; ++i)
        if (std::strcmp(names[i], text) == 0) {
            code = static_cast<std::int32_t>(i);
            return true;
        }
    return false;
}

bool get_text(json_object *object, const char *key, char *out, std::size_t size) {
    json_object *value = member(object, key);
    if (!json_object_is_type(value, json_type_string))
        return false;
    // A text too long for the field is shortened, not refused; only a missing value or one of
    // another type fails.
    copy_bounded(
        out, size,
        std::string_view(json_object_get_string(value), static_cast<std::size_t>(json_object_get_string_len(value))));
    return true;
}

} // namespace

const char *connection_method_text(std::int32_t code) { return code_text(kConnectionMethods, code); }
const char *resolve_mechanism_text(std::int32_t code) { return code_text(kResolveMechanisms, code); }
bool connection_method_code(const char *text, std::int32_t &code) { return text_code(kConnectionMethods, text, code); }
bool resolve_mechanism_code(const char *text, std::int32_t &code) { return text_code(kResolveMechanisms, text, code); }

void copy_bounded(char *out, std::size_t size, std::string_view text) {
    if (!out || size == 0)
        return;
    // Example with size 4 and the five bytes of "abéd": length starts at 3, text[3] is the second
    // byte of é, so it steps back to 2, where the first byte of é stands, and the result is "ab".
    // The step back runs only when something is cut; otherwise text[length] would lie past the end
    // of the view.
    std::size_t length = std::min(text.size(), size - 1);
    // Back off over continuation bytes to the start of the cut sequence.
    if (length < text.size())
        while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80)
            --length;
    std::memcpy(out, text.data(), length);
    out[length] = '\0';
}

tul::JsonPtr encode_member(const mdbp_member &m) {
    tul::JsonPtr object(json_object_new_object());
    if (!object)
        return nullptr;
    auto text = [](const char *field, std::size_t size) {
        // The search for the terminator stops at the field size, so a field filled to its last
        // byte is not read beyond its end.
        return json_object_new_string_len(field, static_cast<int>(strnlen(field, size)));
    };
    put(object.get(), "hostname", text(m.hostname, sizeof m.hostname));
    put(object.get(), "serialno", text(m.serialno, sizeof m.serialno));
    put(object.get(), "name", text(m.name, sizeof m.name));
    put(object.get(), "address", text(m.address, sizeof m.address));
    put(object.get(), "ping_time", json_object_new_int(m.ping_time));
    put(object.get(), "online", json_object_new_boolean(m.online));
    put(object.get(), "role", json_object_new_int(m.role));
    put(object.get(), "term", json_object_new_int64(m.term));
    put(object.get(), "log_index", json_object_new_int64(m.log_index));
    put(object.get(), "port", json_object_new_int(m.port));
    put(object.get(), "connection_method", json_object_new_string(connection_method_text(m.connection_method)));
    put(object.get(), "resolve_mechanism", json_object_new_string(resolve_mechanism_text(m.resolve_mechanism)));
    return object;
}

bool decode_member(json_object *object, mdbp_member &m, bool *unknown_method, bool *unknown_mechanism) {
    std::memset(&m, 0, sizeof m);
    // Both flags are optional and are cleared before the first check, so they are defined even
    // when the record is refused.
    if (unknown_method)
        *unknown_method = false;
    if (unknown_mechanism)
        *unknown_mechanism = false;
    if (!json_object_is_type(object, json_type_object))
        return false;
    json_object *online = member(object, "online");
    json_object *method = member(object, "connection_method");
    json_object *mechanism = member(object, "resolve_mechanism");
    std::int32_t port = 0;
    // The port is read into 32 bits and range-checked before it is narrowed to its 16-bit field.
    // Method and mechanism only have to be present and not null at this point; what they say is
    // judged further down. A missing "serialno" is accepted and leaves the field empty, but one
    // that is not a string refuses the member.
    bool ok = get_text(object, "hostname", m.hostname, sizeof m.hostname) &&
              get_text(object, "name", m.name, sizeof m.name) &&
              get_text(object, "address", m.address, sizeof m.address) &&
              get_int32(object, "ping_time", m.ping_time) && json_object_is_type(online, json_type_boolean) &&
              get_int32(object, "role", m.role) && get_int64(object, "term", m.term) &&
              get_int64(object, "log_index", m.log_index) && get_int32(object, "port", port) && port >= 0 &&
              port <= 65535 && method && mechanism &&
              (!has_member(object, "serialno") || get_text(object, "serialno", m.serialno, sizeof m.serialno));
    if (!ok) {
        std::memset(&m, 0, sizeof m);
        return false;
    }
    m.online = json_object_get_boolean(online);
    m.port = static_cast<std::uint16_t>(port);
    // A name this side does not know is still a member: read it as code 0.
    auto code = [](json_object *value, bool (*convert)(const char *, std::int32_t &), std::int32_t &out,
                   bool *unknown) {
        // A value that is not a string is treated like an unknown name. Code 0 is also the code of
        // "LAN" and "STATIC", so only the flag tells a caller that the name was not recognised.
        if (!json_object_is_type(value, json_type_string) || !convert(json_object_get_string(value), out)) {
            out = 0;
            if (unknown)
                *unknown = true;
        }
    };
    code(method, connection_method_code, m.connection_method, unknown_method);
    code(mechanism, resolve_mechanism_code, m.resolve_mechanism, unknown_mechanism);
    return true;
}

} // namespace mdbp
