#pragma once

// The link of the mesh to one member other than this module: its worker
// timer, its session, its pings and its pending add and delete requests.
// Shared by the sessions and the transactions; event loop thread only.

#include "mesh/member_mesh.h"
#include "mesh/mesh_packet.h"
#include "mesh/mesh_rules.h"
#include "mesh/mesh_session.h"

#include <uv.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct MeshTransaction {
    MeshDone done;
    int pending = 0;
    bool failed = false;
};

struct MeshRequest {
    MeshAttempts attempts;
    std::vector<uint8_t> packet;
    std::shared_ptr<MeshTransaction> transaction;
};

enum class MeshRequestKind { add, remove };

struct MeshLink {
    std::string hostname;
    bool initiator = false;
    uv_timer_t worker{};
    uv_timer_t add_deadline{};
    uv_timer_t delete_deadline{};
    int open_handles = 0;
    MeshSession *session = nullptr;
    // The last packet on the session (or its start): a session silent for
    // the ping timeout is closed.
    std::chrono::steady_clock::time_point heard{};
    MeshPinger pinger;
    MeshBackoff backoff;
    std::optional<MeshRequest> add;
    std::optional<MeshRequest> remove;

    std::optional<MeshRequest> &request(MeshRequestKind kind) { return kind == MeshRequestKind::add ? add : remove; }
    uv_timer_t &deadline(MeshRequestKind kind) {
        return kind == MeshRequestKind::add ? add_deadline : delete_deadline;
    }
    bool ready() const { return session != nullptr && session->established && !session->closing(); }
};

// The link of a member, or nullptr.
MeshLink *mesh_link(const std::string &hostname);
bool mesh_stopping();

// CONNACK with `status`, then the session ends.
void mesh_refuse(MeshSession &session, uint8_t status);

// Requests that change the stores (mesh_membership.cpp).
void mesh_receive_conprov(MeshSession &session, std::span<const uint8_t> payload);
// The provisioning JSON of a CONPROV packet into both stores: the status of
// the answer.
uint8_t mesh_take_provisioning(const std::string &text);
void mesh_receive_add_member(MeshSession &session, std::span<const uint8_t> payload);
void mesh_receive_delete_member(MeshSession &session, std::span<const uint8_t> payload);

// Member lists, exchanged when a session opens (kMeshMemberListTopic).
bool mesh_send_member_list(MeshSession &session);
// Whether the PUBLISH carries a member list; its decrypted payload (empty
// when it did not decrypt).
bool mesh_is_member_list(const MeshPublish &publish, std::vector<uint8_t> &plain_payload);
// Adds the members of the list from `peer` that this module lacks (never
// one it removed): how many, -1 for a list it refused.
int mesh_take_member_list(const std::string &peer, std::span<const uint8_t> payload);

// Transactions (mesh_transactions.cpp).
void mesh_transactions_ack(MeshLink &link, MeshRequestKind kind, const MeshMemberAck &ack);
// The link's session ended or the link goes: its pending requests fail.
void mesh_transactions_fail(MeshLink &link);
