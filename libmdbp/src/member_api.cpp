// The member calls of the client API, all answered by the daemon.
#include "client.hpp"
#include "status.hpp"

#include <libmdbp/member.h>

#include <cstring>
#include <string>

namespace mdbp {

namespace {

// Answers the public C calls that list, add, update and delete group members by turning them into
// JSON requests to the daemon. The calls that change something check their arguments, build a body
// and pass it to member_request, which waits for the answer and turns it into 1 or 0 plus a status
// text. Listing uses remote_request directly, because it has to tell an answer from a request that
// was merely sent. The conversion calls at the end need no daemon and read the name tables of the
// protocol code.
constexpr std::size_t kMaxHostname = 127;
constexpr std::size_t kMaxName = 63;
constexpr std::size_t kMaxAddress = 63;

constexpr const char *kGroupError = "grouptalk management error";

// The text cut to max bytes at a character boundary, as a JSON string.
json_object *bounded_string(const char *text, std::size_t max) {
    // One byte more than max leaves room for the terminator that copy_bounded writes: with max 63,
    // a 70-byte ASCII name keeps its first 63 bytes. A null text becomes "".
    std::string buffer(max + 1, '\0');
    copy_bounded(buffer.data(), buffer.size(), text ? text : "");
    return json_object_new_string(buffer.c_str());
}

void put(json_object *object, const char *key, json_object *value) { json_object_object_add(object, key, value); }

// The fields both kinds of add send; "key" or "namespaces" is added by the caller.
tul::JsonPtr insert_object(const char *name, const char *hostname, int port, std::int32_t method,
                           std::int32_t mechanism, const char *resolved_address) {
    tul::JsonPtr object(json_object_new_object());
    if (!object)
        return nullptr;
    put(object.get(), "name", bounded_string(name, kMaxName));
    put(object.get(), "hostname", bounded_string(hostname, kMaxHostname));
    put(object.get(), "port", json_object_new_int(port));
    put(object.get(), "connection_method", json_object_new_string(connection_method_text(method)));
    // A code outside the table is not refused here; it goes out as "UNKNOWN".
    put(object.get(), "resolve_mechanism", json_object_new_string(resolve_mechanism_text(mechanism)));
    // Only a static member is reached at a fixed address.
    if (mechanism == MDBP_RESOLVE_STATIC && resolved_address)
        put(object.get(), "resolved_address", bounded_string(resolved_address, kMaxAddress));
    return object;
}

// Sets the status itself, so callers just return 0. Calls without a port pass 0, which is within
// the range.
bool check_member_arguments(const char *hostname, long port) {
    if (!hostname) {
        set_status(kError, "no member hostname given");
        return false;
    }
    if (port < 0 || port > 65535) {
        set_status(kError, "member port out of range");
        return false;
    }
    return true;
}

// The group refuses a change with {"result": false}; an answer without
// "result" is an acceptance.
bool refused(json_object *response) {
    json_object *result = nullptr;
    // Only a JSON boolean false counts as a refusal; a "result" of 0 or "false" is of another type
    // and passes as acceptance.
    return json_object_object_get_ex(response, "result", &result) && json_object_is_type(result, json_type_boolean) &&
           !json_object_get_boolean(result);
}

enum class Check { answer_only, result };

int member_request(std::uint8_t type, const tul::JsonPtr &body, Check check) {
    tul::JsonPtr response;
    int early;
    // When no answer is there to look at, early holds the value this call has to return, and the
    // status is not touched here.
    if (!request_answered(type, body, nullptr, &response, early))
        return early;
    if (check == Check::result && refused(response.get())) {
        set_status(kError, kGroupError);
        return 0;
    }
    set_ok();
    return 1;
}

} // namespace

} // namespace mdbp

using namespace mdbp;

extern "C" {

int mdbp_meta_get_member_status(mdbp_member_handler handler, void *arg) {
    if (!handler) {
        set_status(kError, "no member handler is set");
        return 0;
    }
    // The answer is this call's own: a late answer to an earlier call is
    // never handed here, nor can another call's answer replace it.
    tul::JsonPtr response;
    switch (remote_request(MDBP_MEMBER_STATUS_REQUEST, {}, nullptr, &response)) {
    case Outcome::failed:
        return 0;
    // In this outcome there is no list to hand out, so the call fails although the request has
    // gone out.
    case Outcome::sent:
        set_status(kError, "the member list cannot be read from an event handler");
        return 0;
    case Outcome::answered:
        break;
    }
    if (!json_object_is_type(response.get(), json_type_array)) {
        set_status(kError, "got invalid member list from the server");
        return 0;
    }
    // Set once the handlers are done, which may make library calls of their own.
    const char *warning = nullptr;
    std::size_t size = json_object_array_length(response.get());
    for (std::size_t i = 0; i < size; ++i) {
        // One record is reused for each entry and lives on the stack, so a handler must copy what
        // it wants to keep. Entries are decoded one at a time: if the third is invalid, the
        // handler has already seen two when the call returns 0.
        mdbp_member member;
        bool unknown_method = false, unknown_mechanism = false;
        if (!decode_member(json_object_array_get_idx(response.get(), i), member, &unknown_method, &unknown_mechanism)) {
            set_status(kError, "got invalid member from the server");
            return 0;
        }
        if (unknown_method)
            warning = "Member uses invalid or unknown connection method\n";
        if (unknown_mechanism)
            warning = "Member uses invalid or unknown resolve mechanism\n";
        handler(&member, arg);
    }
    // An unknown method or mechanism does not fail the call: it returns 1 with an error status,
    // and with several warnings the last one found is reported.
    if (warning)
        set_status(kError, warning);
    else
        set_ok();
    return 1;
}

int mdbp_meta_add_member_auto_namespace(const char *name, const char *key, const char *hostname, int port,
                                        int32_t connection_method, int32_t resolve_mechanism,
                                        const char *resolved_address) {
    if (!check_member_arguments(hostname, port))
        return 0;
    tul::JsonPtr object = insert_object(name, hostname, port, connection_method, resolve_mechanism, resolved_address);
    if (object)
        put(object.get(), "key", json_object_new_string(key ? key : ""));
    return member_request(MDBP_MEMBER_INSERT_REQUEST, object, Check::result);
}

int mdbp_meta_add_member_all_namespaces(const char *name, const mdbp_namespace *namespaces, uint32_t count,
                                        const char *hostname, uint16_t port, int32_t connection_method,
                                        int32_t resolve_mechanism, const char *resolved_address) {
    if (!check_member_arguments(hostname, port))
        return 0;
    // A null pointer is fine with a count of 0, which sends an empty list.
    if (!namespaces && count) {
        set_status(kError, "no namespaces given");
        return 0;
    }
    tul::JsonPtr list(json_object_new_array());
    for (std::uint32_t i = 0; list && i < count; ++i) {
        // Names are four characters; a NUL among them would cut the name
        // short wherever it is read as a C text.
        if (std::memchr(namespaces[i].name, '\0', sizeof namespaces[i].name)) {
            set_status(kError, "namespace name must be four characters");
            return 0;
        }
        json_object *entry = json_object_new_object();
        if (!entry || json_object_array_add(list.get(), entry) != 0) {
            // A failed add leaves the entry with this function, so it is released here. Dropping
            // the list as well marks the whole body as unusable for the check below.
            json_object_put(entry);
            list.reset();
            break;
        }
        // The name field has no terminator, so its length must be passed explicitly.
        put(entry, "name", json_object_new_string_len(namespaces[i].name, sizeof namespaces[i].name));
        put(entry, "key", json_object_new_string(namespaces[i].key ? namespaces[i].key : ""));
    }
    tul::JsonPtr object = insert_object(name, hostname, port, connection_method, resolve_mechanism, resolved_address);
    if (!list)
        object.reset();
    if (object)
        put(object.get(), "namespaces", list.release());
    return member_request(MDBP_MEMBER_INSERT_REQUEST, object, Check::result);
}

int mdbp_meta_update_member(const char *hostname, const char *name) {
    if (!check_member_arguments(hostname, 0))
        return 0;
    tul::JsonPtr object(json_object_new_object());
    if (object) {
        // Adding, updating and deleting cut the host name at the same limit, so an overlong one
        // names the same member in all three.
        put(object.get(), "hostname", bounded_string(hostname, kMaxHostname));
        put(object.get(), "name", bounded_string(name, kMaxName));
    }
    return member_request(MDBP_MEMBER_UPDATE_REQUEST, object, Check::result);
}

int mdbp_meta_delete_member(const char *hostname) {
    if (!check_member_arguments(hostname, 0))
        return 0;
    tul::JsonPtr object(json_object_new_object());
    if (object)
        put(object.get(), "hostname", bounded_string(hostname, kMaxHostname));
    // The answer carries nothing: that it came is the outcome.
    return member_request(MDBP_MEMBER_DELETE_REQUEST, object, Check::answer_only);
}

const char *mdbp_member_connection_method_to_string(int32_t code) { return connection_method_text(code); }

int mdbp_member_string_to_connection_method(const char *text, int32_t *code) {
    std::int32_t value = 0;
    // On failure the caller's code keeps its old value; a null text is refused by the lookup.
    if (!code || !connection_method_code(text, value))
        return 0;
    *code = value;
    return 1;
}

const char *mdbp_member_resolve_mechanism_to_string(int32_t code) { return resolve_mechanism_text(code); }

int mdbp_member_string_to_resolve_mechanism(const char *text, int32_t *code) {
    std::int32_t value = 0;
    if (!code || !resolve_mechanism_code(text, value))
        return 0;
    *code = value;
    return 1;
}

}
