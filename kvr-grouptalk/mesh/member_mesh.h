#pragma once

// The links between this module and the other members: the member server,
// the sessions, provisioning of new members and the add and delete
// transactions. The links themselves are not built yet: the server does not
// listen, no member gets connected, and sending fails.

#include "members/member_store.h"

#include <uv.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>

// Start-up step: the member server on `port`.
bool member_server_start(uv_loop_t *loop, uint16_t port);
void member_server_close();

// One grouptalk packet to a member over its link.
bool member_mesh_send(const std::string &hostname, std::span<const uint8_t> packet);

using MeshDone = std::function<void(bool ok)>;
// Hands a new module the member list and the namespaces.
void member_mesh_provision(const MemberRecord &record, MeshDone done);
// Tells the online members about a new member, or to drop one.
void member_mesh_add_transaction(const MemberRecord &record, const std::vector<std::string> &targets, MeshDone done);
void member_mesh_delete_transaction(const std::string &hostname, const std::vector<std::string> &targets,
                                    MeshDone done);
