#include "mesh/member_mesh.h"

#include <libtul/log.h>

namespace {

constexpr const char *kTag = "MEMBER-SERVER";

} // namespace

bool member_server_start(uv_loop_t *, uint16_t) { return true; }

void member_server_close() {}

bool member_mesh_send(const std::string &hostname, std::span<const uint8_t>) {
    tul_log_error(kTag, "Cannot send data to member '%s' when it's no TCP connection is available\n",
                  hostname.c_str());
    return false;
}

void member_mesh_provision(const MemberRecord &, MeshDone done) { done(false); }

void member_mesh_add_transaction(const MemberRecord &, const std::vector<std::string> &targets, MeshDone done) {
    if (!targets.empty())
        tul_log_error(kTag, "Could not send the add member request\n");
    done(targets.empty());
}

void member_mesh_delete_transaction(const std::string &, const std::vector<std::string> &targets, MeshDone done) {
    if (!targets.empty())
        tul_log_error(kTag, "Could not send the del member request\n");
    done(targets.empty());
}
