// The member state objects the local daemons are told about.
#include "members/member_state.h"

#include "members/member_codes.h"

#include <algorithm>

namespace {

json_object *new_string(const std::string &text) {
    return json_object_new_string_len(text.data(), static_cast<int>(text.size()));
}

std::chrono::milliseconds g_online_limit = kMemberOnlineLimitDefault;

} // namespace

std::chrono::milliseconds member_online_limit_set(long long configured_ms) {
    g_online_limit = std::max(std::chrono::milliseconds(configured_ms), kMemberOnlineLimitLeast);
    return g_online_limit;
}

std::chrono::milliseconds member_online_limit() { return g_online_limit; }

bool member_online(const MemberRecord &record, std::chrono::steady_clock::time_point now) {
    return record.last_seen && now - *record.last_seen < g_online_limit;
}

void member_state_fill(json_object *object, const MemberRecord &record, const Identity &self) {
    // This module does not depend on pings to itself, so its own object reports connected, online
    // and a ping of 0 whatever the record says.
    const bool local = record.hostname == self.hostname;
    json_object_object_add(object, "hostname", new_string(record.hostname));
    json_object_object_add(object, "port", json_object_new_int(record.port));
    json_object_object_add(object, "connection_method",
                           json_object_new_string(connection_method_name(record.connection_method)));
    json_object_object_add(object, "resolve_mechanism",
                           json_object_new_string(resolve_mechanism_name(record.resolve_mechanism)));
    json_object_object_add(object, "local", json_object_new_boolean(local));
    json_object_object_add(object, "address", new_string(local ? self.address : record.address));
    json_object_object_add(object, "state", json_object_new_int(local ? kMemberConnected : record.state));
    json_object_object_add(object, "online",
                           json_object_new_boolean(local || member_online(record, std::chrono::steady_clock::now())));
    json_object_object_add(object, "ping", json_object_new_uint64(local ? 0 : record.ping_ms));
}

tul::JsonPtr member_state_array(MemberStore &store, const Identity &self) {
    tul::JsonPtr array(json_object_new_array());
    // The visitor runs under the store's lock, so it must not call store methods that lock again.
    // The array takes over each object.
    store.iterate([&](MemberRecord &record) {
        json_object *object = json_object_new_object();
        member_state_fill(object, record, self);
        json_object_array_add(array.get(), object);
    });
    return array;
}

tul::JsonPtr member_state_this(MemberStore &store, const Identity &self) {
    tul::JsonPtr object(json_object_new_object());
    json_object_object_add(object.get(), "serialno", new_string(self.serialno));
    // The visitor only runs when the record exists, so a false result means that the host name
    // still has to be added.
    const bool stored =
        store.find(self.hostname, [&](MemberRecord &record) { member_state_fill(object.get(), record, self); });
    if (!stored)
        json_object_object_add(object.get(), "hostname", new_string(self.hostname));
    return object;
}
