// Discovery datagrams: parsing of received JSON and the four encoders.
#include "datagram/datagram.h"

#include <libtul/crypto.h>
#include <libtul/handles.hpp>

#include <json-c/json.h>

namespace {

// The result is borrowed from `object` and must not be released. A missing key, a JSON null and a
// value of another type all give nullptr, so callers have one case to handle.
json_object *member(json_object *object, const char *key, json_type type) {
    json_object *value = nullptr;
    if (!json_object_object_get_ex(object, key, &value) || !json_object_is_type(value, type))
        return nullptr;
    return value;
}

// No conversion takes place: the string "5" and the number 5.0 count as absent, just like a
// missing key.
std::optional<int64_t> integer(json_object *object, const char *key) {
    json_object *value = member(object, key, json_type_int);
    if (value == nullptr)
        return std::nullopt;
    return json_object_get_int64(value);
}

// The text is copied with its stored length, so it outlives the parsed object and a NUL character
// inside it does not cut it short.
std::optional<std::string> text(json_object *object, const char *key) {
    json_object *value = member(object, key, json_type_string);
    if (value == nullptr)
        return std::nullopt;
    return std::string(json_object_get_string(value), static_cast<size_t>(json_object_get_string_len(value)));
}

// json_object_object_add takes over the reference to the new value, so only the outer object has
// to be released.
void add_int(json_object *object, const char *key, int64_t value) {
    json_object_object_add(object, key, json_object_new_int64(value));
}

// The length is passed along because a string_view need not end in a NUL.
void add_text(json_object *object, const char *key, std::string_view value) {
    json_object_object_add(object, key, json_object_new_string_len(value.data(), static_cast<int>(value.size())));
}

// Compact, keys in insertion order; texts are escaped by the writer, so a
// serial number with a quote in it still makes valid JSON.
std::string written(const tul::JsonPtr &object) {
    // The returned text belongs to the JSON object, so it is copied into the std::string while the
    // caller's object is still alive.
    return json_object_to_json_string_ext(object.get(), JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
}

// Builds the six keys both answers share, in their sending order. ARA is sent as it stands, while
// SDA appends "dc" and "dt" after "tl". No "i6" is written, so "i4" alone meets the address rule
// in datagram_check().
tul::JsonPtr answer(uint16_t rd, int type, const LocalHost &host, std::string_view ipv4) {
    tul::JsonPtr object(json_object_new_object());
    add_int(object.get(), "rd", rd);
    add_int(object.get(), "pt", type);
    add_text(object.get(), "nm", host.name);
    add_text(object.get(), "sn", host.serialno);
    add_text(object.get(), "i4", ipv4);
    add_int(object.get(), "tl", kAnswerTtl);
    return object;
}

} // namespace

// Checks the JSON first, then the id, and fills `out` only after both have passed, so a failed
// parse leaves the caller's datagram as it was. Missing or mistyped keys other than "rd" are no
// error here; which of them are needed depends on the type and is left to datagram_check().
bool datagram_parse(std::string_view bytes, Datagram &out, std::string &error) {
    json_tokener *tokener = json_tokener_new();
    if (tokener == nullptr) {
        error = "packet is not valid JSON\n";
        return false;
    }
    tul::JsonPtr object(json_tokener_parse_ex(tokener, bytes.data(), static_cast<int>(bytes.size())));
    // Success alone would accept text after the object: for {"rd":5}x the tokener succeeds but
    // stops at byte 8 of 9, so the sizes differ and the packet is refused. A cut-off object fails
    // the first test, because the tokener still waits for more input.
    const bool whole = json_tokener_get_error(tokener) == json_tokener_success &&
                       json_tokener_get_parse_end(tokener) == bytes.size();
    // The parsed object does not depend on the tokener, which can go as soon as its error and end
    // position have been read.
    json_tokener_free(tokener);
    if (!object || !whole || !json_object_is_type(object.get(), json_type_object)) {
        error = "packet is not valid JSON\n";
        return false;
    }
    std::optional<int64_t> rd = integer(object.get(), "rd");
    // The range is tested on the 64-bit value before it is narrowed. Otherwise 65541 would turn
    // into id 5 and could make the repeat filter drop an unrelated datagram.
    if (!rd || *rd < 0 || *rd > 65535) {
        error = "Packet does not contain packet random parameter\n";
        return false;
    }
    // Clears whatever an earlier parse left in `out`.
    out = Datagram{};
    out.rd = static_cast<uint16_t>(*rd);
    out.pt = integer(object.get(), "pt");
    out.nm = text(object.get(), "nm");
    out.sn = text(object.get(), "sn");
    out.i4 = text(object.get(), "i4");
    out.i6 = text(object.get(), "i6");
    out.dc = text(object.get(), "dc");
    out.dt = text(object.get(), "dt");
    out.tl = integer(object.get(), "tl");
    return true;
}

// Tests only that keys are present, so an empty string passes. Discovery::receive() dereferences
// the optional fields on the strength of this check, so a key it reads directly must be required
// here. "sn" is not required for either answer.
bool datagram_check(const Datagram &d, std::vector<std::string> &errors) {
    errors.clear();
    // Returns false so that a case can log and leave in one statement. The first missing key ends
    // the check, which means a failure yields exactly two lines.
    auto fail = [&](const char *specific, const char *kind) {
        errors.emplace_back(specific);
        errors.emplace_back(kind);
        return false;
    };
    // A missing type becomes 0, which is none of the four kinds, and passes through the default
    // case.
    switch (d.pt.value_or(0)) {
    case kPacketArq:
        return d.nm ? true : fail("ARQ packet did not contain a name\n", "Received invalid ARQ packet\n");
    case kPacketAra:
        if (!d.nm)
            return fail("ARA packet did not contain a name\n", "Received invalid ARA packet\n");
        // One address of either family is enough.
        if (!d.i4 && !d.i6)
            return fail("ARA packet did not contain IPv4 or IPv6 address\n", "Received invalid ARA packet\n");
        if (!d.tl)
            return fail("ARA packet did not contain TTL value\n", "Received invalid ARA packet\n");
        return true;
    case kPacketSdq:
        if (!d.dc)
            return fail("SDQ packet did not contain a device class\n", "Received invalid SDQ packet\n");
        if (!d.dt)
            return fail("SDQ packet did not contain a device type\n", "Received invalid SDQ packet\n");
        return true;
    case kPacketSda:
        if (!d.nm)
            return fail("SDA packet did not contain a name\n", "Received invalid SDA packet\n");
        if (!d.i4 && !d.i6)
            return fail("SDA packet did not contain IPv4 or IPv6 address\n", "Received invalid SDA packet\n");
        if (!d.tl)
            return fail("SDA packet did not contain TTL value\n", "Received invalid SDA packet\n");
        if (!d.dc)
            return fail("SDA packet did not contain a device class\n", "Received invalid SDA packet\n");
        if (!d.dt)
            return fail("SDA packet did not contain a device type\n", "Received invalid SDA packet\n");
        return true;
    default:
        return true; // the caller reports an unknown type
    }
}

// The caller supplies the id, so one text can be sent several times as the same datagram. Id 5 and
// name "a" give {"rd":5,"pt":1,"nm":"a"}.
std::string datagram_arq(uint16_t rd, std::string_view name) {
    tul::JsonPtr object(json_object_new_object());
    add_int(object.get(), "rd", rd);
    add_int(object.get(), "pt", kPacketArq);
    add_text(object.get(), "nm", name);
    return written(object);
}

// Empty strings are still written as keys: a receiver requires both to be present and takes an
// empty one to match any value.
std::string datagram_sdq(uint16_t rd, std::string_view device_class, std::string_view device_type) {
    tul::JsonPtr object(json_object_new_object());
    add_int(object.get(), "rd", rd);
    add_int(object.get(), "pt", kPacketSdq);
    add_text(object.get(), "dc", device_class);
    add_text(object.get(), "dt", device_type);
    return written(object);
}

std::string datagram_ara(uint16_t rd, const LocalHost &host, std::string_view ipv4) {
    return written(answer(rd, kPacketAra, host, ipv4));
}

// `ipv4` is a parameter and not part of `host`, because it changes with the interface the answer
// leaves by.
std::string datagram_sda(uint16_t rd, const LocalHost &host, std::string_view ipv4) {
    tul::JsonPtr object = answer(rd, kPacketSda, host, ipv4);
    add_text(object.get(), "dc", host.device_class);
    add_text(object.get(), "dt", host.device_type);
    return written(object);
}

// Draws again whenever 0 comes up, so the result lies between 1 and 65535.
uint16_t datagram_random_id() {
    for (;;) {
        const uint16_t id = tul_crypto_get_random_u16();
        if (id != 0)
            return id;
    }
}
