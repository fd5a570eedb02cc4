#pragma once

// The links between this module and the other members: the member server,
// the sessions, provisioning of new members and the add and delete
// transactions. Members are reached over TCP at the address their resolve
// mechanism finds, or through the cloud broker.
// Event loop thread only.

#include "members/member_store.h"

#include <uv.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

// Start-up step: the member server on `port`; from then on the members of
// the store get their links and workers.
bool member_server_start(uv_loop_t *loop, uint16_t port);
void member_server_close();

// One grouptalk packet to a member over its link.
bool member_mesh_send(const std::string &hostname, std::span<const uint8_t> packet);

// Member lists travel between members as a PUBLISH on this topic,
// encrypted with the default namespace; local clients cannot publish it.
constexpr std::string_view kMeshMemberListTopic = "$SYS/mesh/members";

// The configured "member-ping-timeout": how long a member may stay silent
// before it shows offline and its session is closed.
void member_mesh_set_ping_timeout(long long ms);

using MeshDone = std::function<void(bool ok)>;
// Hands a new module the member list and the namespaces; done within the
// connect and session deadlines.
void member_mesh_provision(const MemberRecord &record, MeshDone done);
// Tells the online members about a new member, or to drop one.
void member_mesh_add_transaction(const MemberRecord &record, const std::vector<std::string> &targets, MeshDone done);
void member_mesh_delete_transaction(const std::string &hostname, const std::vector<std::string> &targets,
                                    MeshDone done);
// A grouptalk packet the cloud broker relayed from `sender`.
void member_mesh_relay_receive(const std::string &sender, std::span<const uint8_t> packet);
// The broker link came up or went down.
void member_mesh_relay_online(bool online);
// Has the links follow the store soon (records added, dropped or marked
// for removal).
void member_mesh_sync();
