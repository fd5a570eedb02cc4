#pragma once

// Joining and leaving the group: the add and remove member requests of the
// local daemons, and the start-up rule that a module without namespaces has
// no members.

#include "broker/broker_context.h"
#include "members/member_store.h"

#include <json-c/json.h>

#include <functional>
#include <string>

using MemberChangeDone = std::function<void(bool result)>;

// A validated add request. Adding this module itself starts a new group
// with the request's namespaces; another module is provisioned first.
void member_add(BrokerContext &context, const MemberRecord &record, json_object *namespaces, MemberChangeDone done);
// Removing this module itself leaves the group.
void member_remove(BrokerContext &context, const std::string &hostname, MemberChangeDone done);

// Start-up step.
void member_store_forget_unless_provisioned();
