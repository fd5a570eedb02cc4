// What peers and the group messaging daemon publish reaches the database
// daemon's DBTALK handlers: any message must be refused or applied
// without reading out of bounds, leaking or corrupting the databases.
#include "dbtalk_daemon.hpp"

#include <cstdint>
#include <string>

namespace {

dbtalk_fuzz::Daemon *daemon_state = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    daemon_state = dbtalk_fuzz::start_daemon();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 1)
        return 0;
    dbtalk_fuzz::Daemon &d = *daemon_state;
    std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
    tul::JsonPtr message(json_tokener_parse(text.c_str()));
    json_object *m = message.get();
    switch (data[0] % 12) {
    case 10: d.full_sync->on_request(m); break;
    case 11:
        d.full_sync->request_from("mod-b", distridb::FullSync::Reason::kBehind);
        d.full_sync->on_copy(m);
        break;
    case 0: d.replication->on_append_entries(m); break;
    case 1: d.log_traffic->on_insert(m); break;
    case 2: d.log_traffic->on_delete(m); break;
    case 3: d.log_traffic->on_sync_request(m); break;
    case 4: d.log_traffic->on_sync_response(m); break;
    case 5: d.members->on_members_state(m); break;
    case 6: d.members->on_member_this(m); break;
    case 7: d.members->on_member_add(m); break;
    case 8: d.members->on_member_del(m); break;
    default: d.members->on_provisioned(m); break;
    }
    return 0;
}
