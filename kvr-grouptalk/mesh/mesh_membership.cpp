// Requests from other members that change this module's stores: being
// provisioned, and members added or removed.
#include "broker/broker_context.h"
#include "mesh/mesh_link.h"

#include <libtul/json_access.hpp>
#include <libtul/log.h>

#include <cstring>
#include <new>

namespace {

constexpr const char *kTag = "MEMBER-SERVER";
constexpr std::string_view kMemberDel = "$SYS/member/del";

void report_deleted(const std::string &hostname) {
    tul::JsonPtr outcome(json_object_new_object());
    json_object_object_add(outcome.get(), "result", json_object_new_boolean(true));
    json_object_object_add(outcome.get(), "hostname",
                           json_object_new_string_len(hostname.data(), static_cast<int>(hostname.size())));
    const char *text =
        json_object_to_json_string_ext(outcome.get(), JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
    broker_context().deliver(kMemberDel, {reinterpret_cast<const uint8_t *>(text), std::strlen(text)});
}

uint8_t add_member(const MeshAddMember &add) {
    try {
        const MemberRecord record =
            member_record(add.hostname, add.port, add.connection_method, add.resolve_mechanism, add.static_address);
        // A resent request whose first answer was lost.
        if (member_store().exists(record.hostname))
            return kMeshStatusSuccess;
        return member_store().add(record) ? kMeshStatusSuccess : kMeshStatusStoringFailed;
    } catch (const std::bad_alloc &) {
        return kMeshStatusNoMemory;
    }
}

// Removes this module from its group, keeping only the member that told it.
uint8_t leave_group(const std::string &sender) {
    tul_log_info(kTag, "Removing local instance from the group\n");
    bool ok = true;
    if (!namespace_store().replace(nullptr)) {
        tul_log_error(kTag, "Could not reset the namespace store\n");
        ok = false;
    }
    if (!member_store().reset(sender)) {
        tul_log_error(kTag, "Could not reset the member store\n");
        ok = false;
    }
    return ok ? kMeshStatusSuccess : kMeshStatusStoringFailed;
}

} // namespace

uint8_t mesh_take_provisioning(const std::string &text) {
    tul::JsonPtr document(json_tokener_parse(text.c_str()));
    if (!document || !json_object_is_type(document.get(), json_type_object)) {
        tul_log_error(kTag, "Provisioning JSON data is malformed\n");
        return kMeshStatusProvisioningRejected;
    }
    json_object *members = tul::json::member(document.get(), "members");
    json_object *namespaces = tul::json::member(document.get(), "namespaces");
    if (members == nullptr || namespaces == nullptr) {
        tul_log_error(kTag, "Missing members or namespaces in provisioning request\n");
        return kMeshStatusProvisioningRejected;
    }
    if (!member_store().replace(members)) {
        tul_log_error(kTag, "Could not set new member store\n");
        return kMeshStatusProvisioningRejected;
    }
    if (!namespace_store().replace(namespaces)) {
        tul_log_error(kTag, "Could not set new namespaces store\n");
        return kMeshStatusProvisioningRejected;
    }
    return kMeshStatusSuccess;
}

void mesh_receive_conprov(MeshSession &session, std::span<const uint8_t> payload) {
    MeshConprov conprov;
    std::string error;
    if (!mesh_decode_conprov(payload, conprov, error)) {
        tul_log_error(kTag, "%s", error.c_str());
        session.close();
        return;
    }
    session.kind = MeshSession::Kind::provision;
    session.hostname = conprov.sender_hostname;
    if (namespace_store().provisioned()) {
        tul_log_warning(kTag, "Already provisioned sending provisioning already done\n");
        mesh_refuse(session, kMeshStatusAlreadyProvisioned);
        return;
    }
    uint8_t status = kMeshStatusNoMemory;
    try {
        status = mesh_take_provisioning(conprov.provisioning);
    } catch (const std::bad_alloc &) {
        tul_log_error(kTag, "No memory for the provisioning data\n");
    }
    mesh_refuse(session, status);
    if (status == kMeshStatusSuccess) {
        tul_log_info(kTag, "Provisioned by member '%s'\n", conprov.sender_hostname.c_str());
        // The local daemons learn here that this module now belongs to a
        // group: the database daemon takes the group's data from it.
        constexpr std::string_view kProvisioned = "$SYS/provisioned";
        constexpr std::string_view kEmpty = "{}";
        broker_context().deliver(kProvisioned, {reinterpret_cast<const uint8_t *>(kEmpty.data()), kEmpty.size()});
    }
}

void mesh_receive_add_member(MeshSession &session, std::span<const uint8_t> payload) {
    MeshAddMember add;
    std::string error;
    if (!mesh_decode_add_member(payload, add, error)) {
        tul_log_error(kTag, "%s", error.c_str());
        session.close();
        return;
    }
    tul_log_info(kTag, "Adding '%s' to the group\n", add.hostname.c_str());
    std::vector<uint8_t> packet;
    mesh_encode_add_member_ack(packet, add_member(add), add.hostname);
    session.send(packet);
}

void mesh_receive_delete_member(MeshSession &session, std::span<const uint8_t> payload) {
    MeshDeleteMember remove;
    std::string error;
    if (!mesh_decode_delete_member(payload, remove, error)) {
        tul_log_error(kTag, "%s", error.c_str());
        session.close();
        return;
    }
    const std::string sender = session.hostname;
    std::vector<uint8_t> packet;
    if (member_store().is_own(remove.hostname)) {
        const uint8_t status = leave_group(sender);
        mesh_encode_delete_member_ack(packet, status, remove.hostname);
        session.send(packet);
        if (status == kMeshStatusSuccess)
            report_deleted(remove.hostname);
        return;
    }
    tul_log_info(kTag, "Removing '%s' from the group\n", remove.hostname.c_str());
    if (remove.hostname == sender) {
        // The answer must leave before the sender's link goes with its record.
        const bool present = member_store().exists(remove.hostname);
        mesh_encode_delete_member_ack(packet, present ? kMeshStatusSuccess : kMeshStatusStoringFailed,
                                      remove.hostname);
        session.send(packet);
        if (present && member_store().remove(remove.hostname))
            report_deleted(remove.hostname);
        return;
    }
    const bool removed = member_store().remove(remove.hostname);
    mesh_encode_delete_member_ack(packet, removed ? kMeshStatusSuccess : kMeshStatusStoringFailed, remove.hostname);
    session.send(packet);
}
