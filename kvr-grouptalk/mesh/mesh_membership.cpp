// Requests from other members that change this module's stores: being
// provisioned, members added or removed, and the member lists the members
// exchange whenever a session opens.
#include "broker/broker_context.h"
#include "identity/identity.h"
#include "mesh/mesh_link.h"

#include <libtul/json_access.hpp>
#include <libtul/log.h>

#include <cstring>
#include <new>

namespace {

// Carries out what other members ask of the member store and the namespace store, and answers
// them. Each mesh_receive_ function decodes its packet first and closes the session when that
// fails; otherwise the stores are changed and a status goes back on the same session. Local
// daemons hear of a finished provisioning or deletion through broker_context().deliver. Member
// lists have their own path: mesh_send_member_list builds and encrypts one, mesh_is_member_list
// recognises it among the PUBLISH packets, and mesh_take_member_list merges the decrypted text
// into the store.
constexpr const char *kTag = "MEMBER-SERVER";
constexpr std::string_view kMemberDel = "$SYS/member/del";

// Delivers {"result":true,"hostname":"..."} on kMemberDel. Called only after the store change
// succeeded, so the result is a constant.
void report_deleted(const std::string &hostname) {
    tul::JsonPtr outcome(json_object_new_object());
    json_object_object_add(outcome.get(), "result", json_object_new_boolean(true));
    json_object_object_add(outcome.get(), "hostname",
                           json_object_new_string_len(hostname.data(), static_cast<int>(hostname.size())));
    // The text belongs to the JSON object, so it has to be delivered before outcome goes out of
    // scope.
    const char *text =
        json_object_to_json_string_ext(outcome.get(), JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
    broker_context().deliver(kMemberDel, {reinterpret_cast<const uint8_t *>(text), std::strlen(text)});
}

// Turns each outcome into the status of the ACK: a known hostname or a stored record is a success,
// a refusing store is kMeshStatusStoringFailed. Running out of memory is caught here so that the
// sender still gets an answer.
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
    // Both resets are tried even when the first fails; ok only gathers the result, so one failure
    // is enough for kMeshStatusStoringFailed.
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

// Both keys are looked up before a store is touched: a document with "members" but no "namespaces"
// is rejected and leaves the stores as they were.
uint8_t mesh_take_provisioning(const std::string &text) {
    tul::JsonPtr document(json_tokener_parse(text.c_str()));
    // Valid JSON is not enough: a text such as [] parses, but has no keys to look up.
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
    // A provisioned module keeps its stores: the check comes before the provisioning text is even
    // parsed.
    if (namespace_store().provisioned()) {
        tul_log_warning(kTag, "Already provisioned sending provisioning already done\n");
        mesh_refuse(session, kMeshStatusAlreadyProvisioned);
        return;
    }
    // This is the answer if mesh_take_provisioning throws, because the assignment below then never
    // happens.
    uint8_t status = kMeshStatusNoMemory;
    try {
        status = mesh_take_provisioning(conprov.provisioning);
    } catch (const std::bad_alloc &) {
        tul_log_error(kTag, "No memory for the provisioning data\n");
    }
    // Success is answered this way too: the CONNACK carries the status and the session ends, as a
    // provisioning session has nothing more to do.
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
    // The hostname comes from the decoder, so it is shorter than its field and holds no NUL; the
    // encoder can therefore put it back unchanged.
    mesh_encode_add_member_ack(packet, add_member(add), add.hostname);
    session.send(packet);
}

// Handles three cases, shown here for module b told by member a. Deleting b makes this module
// leave the group and keep only a; deleting a means the sender itself is leaving; deleting c just
// forgets a third member.
void mesh_receive_delete_member(MeshSession &session, std::span<const uint8_t> payload) {
    MeshDeleteMember remove;
    std::string error;
    if (!mesh_decode_delete_member(payload, remove, error)) {
        tul_log_error(kTag, "%s", error.c_str());
        session.close();
        return;
    }
    // A copy, so the name stays valid whatever the store changes below do to the session.
    const std::string sender = session.hostname;
    std::vector<uint8_t> packet;
    if (member_store().is_own(remove.hostname)) {
        // The stores are reset before the answer is built, so the status tells what really
        // happened. The sender's record is the one that is kept.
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
        // The status rests on the record being present, since the outcome of forget is not known
        // until after the send.
        mesh_encode_delete_member_ack(packet, present ? kMeshStatusSuccess : kMeshStatusStoringFailed,
                                      remove.hostname);
        session.send(packet);
        if (present && member_store().forget(remove.hostname))
            report_deleted(remove.hostname);
        return;
    }
    // The record belongs to neither end of this session, so it can go first and the answer can
    // report the result.
    const bool removed = member_store().forget(remove.hostname);
    mesh_encode_delete_member_ack(packet, removed ? kMeshStatusSuccess : kMeshStatusStoringFailed, remove.hostname);
    session.send(packet);
}

// ---- member lists --------------------------------------------------------
//
// A member that was away while another joined never got the ADD MEMBER and
// refuses the newcomer. Whenever a session opens, both ends send their
// member list; each adds the members it lacks. A list is taken only on an
// established session, whose peer is a member of our store (as ADD MEMBER
// is), and only when it decrypts with our group's default key and names
// that peer as its sender. Removals do not travel this way: a member this
// module removed stays removed (the store remembers it), so a list from a
// peer that missed the removal cannot bring it back.

bool mesh_send_member_list(MeshSession &session) {
    // Without a group there is no list to share; that counts as success, not as a failed send.
    if (!namespace_store().provisioned())
        return true;
    try {
        tul::JsonPtr document(json_object_new_object());
        const std::string &self = identity().hostname;
        json_object_object_add(document.get(), "sender",
                               json_object_new_string_len(self.data(), static_cast<int>(self.size())));
        // json_object_object_add takes over the reference, hence the release; keeping it in the
        // JsonPtr would free the array twice.
        json_object_object_add(document.get(), "members", member_store().export_array().release());
        const char *text = json_object_to_json_string_ext(document.get(), JSON_C_TO_STRING_PLAIN);
        std::vector<uint8_t> topic_cipher, payload_cipher, packet;
        const std::span<const uint8_t> topic(reinterpret_cast<const uint8_t *>(kMeshMemberListTopic.data()),
                                             kMeshMemberListTopic.size());
        const std::span<const uint8_t> payload(reinterpret_cast<const uint8_t *>(text), std::strlen(text));
        // Topic and payload are encrypted separately, so the receiver can recognise a list from
        // the topic alone. The encoder also refuses a list that would exceed kMeshPayloadMax.
        if (!namespace_store().encrypt(kDefaultNamespace, topic, topic_cipher) ||
            !namespace_store().encrypt(kDefaultNamespace, payload, payload_cipher) ||
            !mesh_encode_publish(packet, kDefaultNamespace, topic_cipher, payload_cipher)) {
            tul_log_error(kTag, "Could not build the member list for '%s'\n", session.hostname.c_str());
            return false;
        }
        return session.send(packet);
    } catch (const std::bad_alloc &) {
        tul_log_error(kTag, "No memory for the member list for '%s'\n", session.hostname.c_str());
        return false;
    }
}

bool mesh_is_member_list(const MeshPublish &publish, std::vector<uint8_t> &plain_payload) {
    if (publish.name != kDefaultNamespace)
        return false;
    std::vector<uint8_t> topic;
    if (!namespace_store().decrypt(publish.name, publish.topic, topic))
        return false;
    if (std::string_view(reinterpret_cast<const char *>(topic.data()), topic.size()) != kMeshMemberListTopic)
        return false;
    // A list that does not decrypt is still reported as a list, with an empty payload.
    // mesh_take_member_list then finds no JSON in it and returns -1.
    plain_payload.clear();
    if (!namespace_store().decrypt(publish.name, publish.payload, plain_payload))
        plain_payload.clear();
    return true;
}

int mesh_take_member_list(const std::string &peer, std::span<const uint8_t> payload) {
    if (!namespace_store().provisioned())
        return 0;
    // The parser needs a terminated text and the span has no terminator, so the bytes are copied.
    const std::string text(reinterpret_cast<const char *>(payload.data()), payload.size());
    tul::JsonPtr document(json_tokener_parse(text.c_str()));
    json_object *members = document ? tul::json::member(document.get(), "members") : nullptr;
    std::string sender;
    // The order matters: document is tested before it is read. A missing "members" is a null
    // pointer, which is not of array type and so is refused here too.
    if (!document || !tul::json::read_text(document.get(), "sender", sender) ||
        !json_object_is_type(members, json_type_array)) {
        tul_log_error(kTag, "Malformed member list from '%s', ignoring it\n", peer.c_str());
        return -1;
    }
    // The name is cut to kHostnameMax before the comparison, so a longer one is matched by its
    // first kHostnameMax characters.
    if (sender.substr(0, kHostnameMax) != peer) {
        tul_log_error(kTag, "Member list from '%s' names '%s' as its sender, ignoring it\n", peer.c_str(),
                      sender.c_str());
        return -1;
    }
    int learnt = 0;
    const size_t count = json_object_array_length(members);
    for (size_t i = 0; i < count; ++i) {
        MemberRecord record;
        // An unreadable entry costs only itself; the rest of the list is still taken. Positions
        // are passed counting from 1.
        if (!member_record_read(json_object_array_get_idx(members, i), static_cast<int>(i + 1), record))
            continue;
        // Known records are never overwritten. With one entry for this module, two known ones and
        // one new one, the function returns 1.
        if (record.hostname.empty() || member_store().is_own(record.hostname) || member_store().exists(record.hostname))
            continue;
        if (member_store().was_removed(record.hostname)) {
            tul_log_debug(kTag, "Member '%s' from the list of '%s' was removed here, not adding it\n",
                          record.hostname.c_str(), peer.c_str());
            continue;
        }
        // A failed add is not counted and does not stop the loop.
        if (!member_store().add(record)) {
            tul_log_error(kTag, "Could not add member '%s' learnt from '%s' to the store\n", record.hostname.c_str(),
                          peer.c_str());
            continue;
        }
        tul_log_info(kTag, "Learnt member '%s' from the member list of '%s'\n", record.hostname.c_str(),
                     peer.c_str());
        ++learnt;
    }
    return learnt;
}
