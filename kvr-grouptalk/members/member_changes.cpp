// Joining and leaving the group: add and remove member requests of the
// local daemons.
#include "members/member_changes.h"

#include "members/group_key.h"
#include "members/member_state.h"
#include "mesh/member_mesh.h"

#include <libtul/log.h>

#include <vector>

namespace {

constexpr const char *kTag = "MEMBER-STORE";

// Online members other than this module and `except`.
std::vector<std::string> online_targets(BrokerContext &context, const std::string &except) {
    std::vector<std::string> targets;
    // One instant is used for the whole pass, so all members are measured against the same time.
    const auto now = std::chrono::steady_clock::now();
    context.members.iterate([&](MemberRecord &record) {
        if (!context.members.is_own(record.hostname) && record.hostname != except && member_online(record, now))
            targets.push_back(record.hostname);
    });
    return targets;
}

// Founds a group: a module that already has a default namespace is refused, so its group is not
// overwritten. Old members go first, then the namespaces are replaced with empty keys filled in,
// and the own record is added last.
void add_self(BrokerContext &context, const MemberRecord &record, json_object *namespaces, MemberChangeDone done) {
    if (context.namespaces.provisioned()) {
        tul_log_error(kTag, "Cannot provision myself because the namespaces are already initialized\n");
        done(false);
        return;
    }
    if (!context.members.reset(std::nullopt)) {
        tul_log_error(kTag, "Could not reset the member store\n");
        done(false);
        return;
    }
    tul::JsonPtr keyed = group_key_fill(namespaces);
    if (!keyed || !context.namespaces.replace(keyed.get())) {
        tul_log_error(kTag, "Could not reset the namespace store\n");
        done(false);
        return;
    }
    if (!context.members.add(record)) {
        tul_log_error(kTag, "Could not add new member '%s' to the store\n", record.hostname.c_str());
        done(false);
        return;
    }
    done(true);
}

void add_other(BrokerContext &context, const MemberRecord &record, MemberChangeDone done) {
    if (context.members.exists(record.hostname)) {
        tul_log_error(kTag, "The member with hostname '%s' already exists, deprovision the member to update\n",
                      record.hostname.c_str());
        done(false);
        return;
    }
    // The record is captured by value because the caller's reference may be gone when the callback
    // runs.
    member_mesh_provision(record, [&context, record, done](bool provisioned) {
        if (!provisioned) {
            tul_log_error(kTag, "Could not provision new member '%s'\n", record.hostname.c_str());
            done(false);
            return;
        }
        if (!context.members.add(record)) {
            tul_log_error(kTag, "Could not add new member '%s' to the store\n", record.hostname.c_str());
            done(false);
            return;
        }
        member_mesh_add_transaction(record, online_targets(context, record.hostname), done);
    });
}

void finish_remove(BrokerContext &context, const std::string &hostname, bool targets_ok, MemberChangeDone done) {
    bool ok = targets_ok;
    if (!context.members.is_own(hostname)) {
        if (context.members.forget(hostname))
            tul_log_debug(kTag, "Succesfully deleted member member '%s'\n", hostname.c_str());
        else
            ok = false;
        done(ok);
        return;
    }
    ok = context.members.remove(hostname) && ok;
    ok = context.namespaces.replace(nullptr) && ok;
    // The workers of the remaining members drop them.
    context.members.iterate([](MemberRecord &record) { record.state = kMemberRemoving; });
    member_mesh_sync();
    done(ok);
}

} // namespace

void member_add(BrokerContext &context, const MemberRecord &record, json_object *namespaces, MemberChangeDone done) {
    if (context.members.is_own(record.hostname))
        add_self(context, record, namespaces, std::move(done));
    else
        add_other(context, record, std::move(done));
}

void member_remove(BrokerContext &context, const std::string &hostname, MemberChangeDone done) {
    // The empty exception keeps the member being removed among the targets if it is online.
    member_mesh_delete_transaction(hostname, online_targets(context, ""),
                                   [&context, hostname, done](bool targets_ok) {
                                       finish_remove(context, hostname, targets_ok, done);
                                   });
}

// Both stores must be loaded before this: the namespaces to give a true answer, and the members
// because reset writes to the path set by load.
void member_store_forget_unless_provisioned() {
    if (!namespace_store().provisioned())
        member_store().reset(std::nullopt);
}
