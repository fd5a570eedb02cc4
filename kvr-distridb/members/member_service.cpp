// The member requests of MDBP clients, answered together with the group
// messaging daemon, and this module's own identity in the group.
#include "members/member_service.hpp"

#include "db/meta_db.hpp"
#include "dbtalk/receive_worker.hpp"

#include <libmdbp/protocol.hpp>
#include <libmdbp/types.h>
#include <libtul/json_access.hpp>
#include <libtul/log.h>

namespace distridb {

namespace {

constexpr const char *kTag = "DBTALK-SYS";
constexpr const char *kServerTag = "MDBP-SERVER";

constexpr const char *kMemberThis = "$SYS/member/this";
constexpr const char *kMembersState = "$SYS/members/state";
constexpr const char *kMemberAdd = "$SYS/member/add";
constexpr const char *kMemberDel = "$SYS/member/del";
constexpr const char *kProvisioned = "$SYS/provisioned";
constexpr const char *kDefaultNamespace = "****";

tul::JsonPtr result_object(bool ok) {
    tul::JsonPtr object(json_object_new_object());
    tul::json::put(object.get(), "result", json_object_new_boolean(ok));
    return object;
}

// "result" false is a refusal; a reply without it counts as success.
bool refused(json_object *reply) {
    json_object *result = tul::json::member(reply, "result");
    return result && !json_object_get_boolean(result);
}

json_object *namespace_object(const std::string &name, const std::string &key) {
    json_object *object = json_object_new_object();
    tul::json::put(object, "name", json_object_new_string_len(name.data(), static_cast<int>(name.size())));
    tul::json::put(object, "key", json_object_new_string_len(key.data(), static_cast<int>(key.size())));
    return object;
}

// One element of the daemon's member list into a record; false when a key
// is missing or has the wrong type.
bool read_group_member(json_object *object, mdbp_member &member, std::string &hostname) {
    std::string address, method, mechanism;
    std::int64_t ping = 0, port = 0;
    bool online = false;
    // Nothing is written to the record before all fields were read. The port is checked as a 64
    // bit number first, because the cast to 16 bits below would turn 65536 into 0.
    if (!tul::json::read_text(object, "hostname", hostname) || !tul::json::read_text(object, "address", address) ||
        !tul::json::read_bool(object, "online", online) || !tul::json::read_int64(object, "ping", ping) ||
        !tul::json::read_int64(object, "port", port) || !tul::json::read_text(object, "connection_method", method) ||
        !tul::json::read_text(object, "resolve_mechanism", mechanism) || port < 0 || port > 65535)
        return false;
    mdbp::copy_bounded(member.hostname, sizeof member.hostname, hostname);
    mdbp::copy_bounded(member.address, sizeof member.address, address);
    member.online = online;
    member.ping_time = static_cast<std::int32_t>(ping);
    member.port = static_cast<std::uint16_t>(port);
    // A text we do not know (the daemon also says "NONE") is reported as
    // "UNKNOWN", not as the method that happens to have code 0.
    member.connection_method = -1;
    member.resolve_mechanism = -1;
    mdbp::connection_method_code(method.c_str(), member.connection_method);
    mdbp::resolve_mechanism_code(mechanism.c_str(), member.resolve_mechanism);
    return true;
}

} // namespace

MemberService::MemberService(MetaDb &meta, MemberLinks links) : meta_(meta), links_(std::move(links)) {}

// dbtalk_topics spells out the same five topic names on its own, so a change to one has to be made
// in both places.
std::vector<Connection::Topic> MemberService::topics() {
    return {
        {kMembersState, [this](json_object *m) { return on_members_state(m); }},
        {kMemberThis, [this](json_object *m) { return on_member_this(m); }},
        {kMemberAdd, [this](json_object *m) { return on_member_add(m); }},
        {kMemberDel, [this](json_object *m) { return on_member_del(m); }},
        {kProvisioned, [this](json_object *m) { return on_provisioned(m); }},
    };
}

// Sends the question; the answer comes through on_member_this. Waiting callers take turns on
// identity_turn_, so the second of two finds the identity known once the first got it, and returns
// without asking. With wait false this returns right after sending, the form for the receive
// worker.
void MemberService::ask_identity(bool wait) {
    if (!wait) {
        links_.publish(kMemberThis, nullptr);
        return;
    }
    std::lock_guard turn(identity_turn_);
    std::unique_lock lock(identity_mutex_);
    if (hostname_known_ && serialno_known_)
        return;
    // Counts replies instead of testing for a name, so that a reply without one also ends the
    // wait. The count is taken before publishing: if it is 4 and the reply arrives before the wait
    // begins, wait_for sees 5 and returns at once.
    const std::uint64_t before = identity_replies_;
    // on_member_this needs identity_mutex_ to store the reply, so it is not held while publishing.
    lock.unlock();
    if (!links_.publish(kMemberThis, nullptr))
        return;
    lock.lock();
    if (!identity_changed_.wait_for(lock, links_.identity_wait, [&] { return identity_replies_ != before; }))
        tul_log_error(kTag, "Timed out while waiting to get the local member state\n");
}

// Looks in the stored identity first and asks only when the name is unknown. On the receive worker
// the question goes out without a wait, so such a call can give an empty string and a later one
// the name. Callers have to treat an empty string as unknown.
std::string MemberService::local_hostname() {
    {
        std::lock_guard lock(identity_mutex_);
        if (hostname_known_)
            return hostname_;
    }
    ask_identity(!on_receive_worker());
    std::lock_guard lock(identity_mutex_);
    return hostname_known_ ? hostname_ : std::string();
}

std::string MemberService::local_serialno() {
    {
        std::lock_guard lock(identity_mutex_);
        if (serialno_known_)
            return serialno_;
    }
    ask_identity(!on_receive_worker());
    std::lock_guard lock(identity_mutex_);
    // One unanswered question is enough: the serial number then counts as known and empty, so that
    // later calls do not wait for it again. A reply that brings one still replaces it in
    // on_member_this.
    if (!serialno_known_) {
        serialno_known_ = true;
        serialno_.clear();
    }
    return serialno_;
}

bool MemberService::on_member_this(json_object *payload) {
    std::string hostname, serialno;
    const bool has_hostname = tul::json::read_text(payload, "hostname", hostname);
    const bool has_serialno = tul::json::read_text(payload, "serialno", serialno);
    {
        std::lock_guard lock(identity_mutex_);
        if (has_hostname) {
            hostname_ = hostname;
            hostname_known_ = true;
        }
        if (has_serialno) {
            serialno_ = serialno;
            serialno_known_ = true;
        }
        // Rises for every reply, even one without the fields, since that is what a waiting
        // ask_identity looks for.
        ++identity_replies_;
    }
    if (has_hostname)
        meta_.set_local_hostname(hostname);
    identity_changed_.notify_all();
    return true;
}

// An empty name is not ours, even while our own name is unknown and local_hostname returns an
// empty string too.
bool MemberService::is_local(const std::string &hostname) {
    return !hostname.empty() && hostname == local_hostname();
}

bool MemberService::store_local_serial() {
    const std::string hostname = local_hostname();
    if (hostname.empty())
        return false;
    return meta_.store_local_serial(hostname, local_serialno());
}

// Joins two threads through the gate: this one publishes and waits in ask, while the matching
// handler on the receive worker passes the daemon's reply to offer. Without an answer the outcome
// is kNoAnswer and reply is left as it was; otherwise the reply's result field decides between
// kRefused and kDone.
MemberService::Outcome MemberService::ask_group(ReplyGate &gate, const char *topic, json_object *payload,
                                                std::chrono::milliseconds wait, const std::string &hostname,
                                                const char *timeout_message, tul::JsonPtr *reply) {
    // The answer would arrive on this very thread, which would also queue
    // behind a requester that holds the turn while it waits.
    if (on_receive_worker())
        return Outcome::kNoAnswer;
    tul::JsonPtr answer;
    const ReplyGate::Result result =
        gate.ask(hostname, wait, [&] { return links_.publish(topic, payload); }, answer);
    if (result == ReplyGate::Result::kTimedOut)
        tul_log_error(kTag, "%s", timeout_message);
    if (result != ReplyGate::Result::kAnswered)
        return Outcome::kNoAnswer;
    const bool refusal = refused(answer.get());
    if (reply)
        *reply = std::move(answer);
    return refusal ? Outcome::kRefused : Outcome::kDone;
}

bool MemberService::broadcast(int type, int status, const std::string &hostname, bool is_self) {
    tul::JsonPtr event(json_object_new_object());
    tul::json::put(event.get(), "type", json_object_new_int(type));
    tul::json::put(event.get(), "status", json_object_new_int(status));
    tul::json::put(event.get(), "hostname", json_object_new_string_len(hostname.data(), static_cast<int>(hostname.size())));
    tul::json::put(event.get(), "is_self", json_object_new_boolean(is_self));
    return links_.broadcast_meta && links_.broadcast_meta(event.get());
}

void MemberService::announce(const Entry &entry) {
    if (entry.recorded() && links_.announce)
        links_.announce(entry);
}

// Joins the daemon's list with the names, roles and log positions of the meta database. Members
// without a row are left out. An error gives an empty array and not the part built so far, so that
// a partial list cannot pass for the whole.
tul::JsonPtr MemberService::member_status() {
    tul::JsonPtr reply;
    Outcome outcome = ask_group(state_gate_, kMembersState, nullptr, links_.state_wait, "",
                                "Timed out while waiting to get the member state\n", &reply);
    if (outcome == Outcome::kNoAnswer || !json_object_is_type(reply.get(), json_type_array)) {
        tul_log_error(kServerTag, "Could not get the grouptalk member state\n");
        return tul::JsonPtr(json_object_new_array());
    }
    const std::string self = local_hostname();
    tul::JsonPtr members(json_object_new_array());
    const std::size_t count = json_object_array_length(reply.get());
    for (std::size_t i = 0; i < count; ++i) {
        mdbp_member member{};
        std::string hostname;
        if (!read_group_member(json_object_array_get_idx(reply.get(), i), member, hostname)) {
            tul_log_error(kServerTag, "Got invalid member object from grouptalk server\n");
            return tul::JsonPtr(json_object_new_array());
        }
        MemberData data;
        bool found = false;
        Position local;
        const bool ok = meta_.member_data(hostname, data, found) &&
                        (!found || hostname != self || meta_.local_position(local));
        if (!ok) {
            tul_log_error(kServerTag, "Could not retrieve member data from the meta database\n");
            return tul::JsonPtr(json_object_new_array());
        }
        if (!found)
            continue; // not one of ours (yet)
        mdbp::copy_bounded(member.serialno, sizeof member.serialno, data.serialno);
        mdbp::copy_bounded(member.name, sizeof member.name, data.name);
        member.role = data.role;
        // Our own position comes straight from the log and not from the member row: with 2.4 in
        // the row and 2.9 in the log, 2.9 is reported.
        const Position position = hostname == self ? local : data.position;
        member.term = position.term;
        member.log_index = position.log_index;
        tul::JsonPtr object = mdbp::encode_member(member);
        if (!object || json_object_array_add(members.get(), object.get()) != 0)
            return tul::JsonPtr(json_object_new_array());
        // The array took over the reference when the add succeeded. Releasing earlier would leak
        // the object on a failed add, and not releasing would free it while the array still holds
        // it.
        object.release();
    }
    return members;
}

// The member row is written only when the daemon agreed, so a refusal or a time-out leaves the
// database as it was. The requester is answered next and the peers are told last. A malformed
// request returns false before respond is called; a failed add is answered with result false.
bool MemberService::insert(json_object *request, const std::function<bool(json_object *)> &respond) {
    std::string name, hostname, method, mechanism, key, address;
    std::int64_t port = 0;
    // Either a namespaces array or a single key has to be given; with namespaces present, key is
    // not even read.
    json_object *namespaces = tul::json::member(request, "namespaces");
    if (!tul::json::read_text(request, "name", name) || !tul::json::read_text(request, "hostname", hostname) ||
        !tul::json::read_int64(request, "port", port) || !tul::json::read_text(request, "connection_method", method) ||
        !tul::json::read_text(request, "resolve_mechanism", mechanism) || (!namespaces && !tul::json::read_text(request, "key", key))) {
        tul_log_error(kServerTag, "Missing parameter in member insert request\n");
        return false;
    }
    tul::JsonPtr add(json_object_new_object());
    tul::json::put(add.get(), "hostname", json_object_new_string(hostname.c_str()));
    tul::json::put(add.get(), "port", json_object_new_int64(port));
    tul::json::put(add.get(), "connection_method", json_object_new_string(method.c_str()));
    tul::json::put(add.get(), "resolve_mechanism", json_object_new_string(mechanism.c_str()));
    if (tul::json::read_text(request, "resolved_address", address))
        tul::json::put(add.get(), "address", json_object_new_string(address.c_str()));
    // Handed to add at once, so the early returns below free it together with add, and list stays
    // usable as long as add lives.
    json_object *list = json_object_new_array();
    tul::json::put(add.get(), "namespaces", list);
    if (namespaces) {
        if (!json_object_is_type(namespaces, json_type_array)) {
            tul_log_error(kServerTag, "The namespaces parameter must be an array\n");
            return false;
        }
        const std::size_t count = json_object_array_length(namespaces);
        for (std::size_t i = 0; i < count; ++i) {
            json_object *item = json_object_array_get_idx(namespaces, i);
            std::string ns_name, ns_key;
            if (!tul::json::read_text(item, "name", ns_name) || !tul::json::read_text(item, "key", ns_key)) {
                tul_log_error(kServerTag, "Missing name or key in namespace %d\n", static_cast<int>(i));
                return false;
            }
            json_object_array_add(list, namespace_object(ns_name, ns_key));
        }
    } else {
        json_object_array_add(list, namespace_object(kDefaultNamespace, key));
        json_object_array_add(list, namespace_object(links_.grouptalk_namespace, key));
    }

    // Known before asking: the add reply handler tells our own module
    // apart by it, and it runs where nobody may wait for the identity.
    const bool local = is_local(hostname);
    // Even a reply that comes after we gave up is our own founding the
    // group, not another module adding us.
    if (local)
        self_add_asked_ = true;
    bool ok = ask_group(add_gate_, kMemberAdd, add.get(), links_.add_wait, hostname,
                        "Timed out while waiting to get the member add response\n") == Outcome::kDone;
    Entry entry;
    if (ok) {
        // Only our own serial number is known at this point. For another host null is passed, and
        // its number can arrive later in its replication messages.
        const std::string serialno = local ? local_serialno() : std::string();
        ok = meta_.store_member(hostname, name, local ? &serialno : nullptr, entry);
        if (!ok)
            tul_log_error(kServerTag, "Could not update the member in the local database\n");
    }
    tul::JsonPtr answer = result_object(ok);
    const bool sent = respond(answer.get());
    // Committed is committed: the peers hear of it whether or not the
    // requester could still be told.
    announce(entry);
    return sent;
}

// A rename concerns the meta database alone, so the daemon is not asked; the peers learn of it
// through the entry. A failure is still answered, with result false.
bool MemberService::update(json_object *request, const std::function<bool(json_object *)> &respond) {
    std::string hostname, name;
    if (!tul::json::read_text(request, "hostname", hostname) || !tul::json::read_text(request, "name", name)) {
        tul_log_error(kServerTag, "Missing parameter in member update request\n");
        return false;
    }
    Entry entry;
    const bool ok = meta_.rename_member(hostname, name, entry);
    if (!ok)
        tul_log_error(kServerTag, "Could not update the member in the local database\n");
    tul::JsonPtr answer = result_object(ok);
    const bool sent = respond(answer.get());
    announce(entry);
    return sent;
}

// Another host leaves the group first, and only then is its row deleted, so a refusal changes
// nothing here. For our own host the row is deleted, the requester answered and the entry
// announced before the daemon is asked. Failures up to the deletion of the row return false
// without calling respond.
bool MemberService::remove(json_object *request, const std::function<bool(json_object *)> &respond) {
    std::string hostname;
    if (!tul::json::read_text(request, "hostname", hostname)) {
        tul_log_error(kServerTag, "Missing hostname in member delete request\n");
        return false;
    }
    tul::JsonPtr del(json_object_new_object());
    tul::json::put(del.get(), "hostname", json_object_new_string(hostname.c_str()));
    auto ask_removal = [&] {
        // A refusal fails like a time-out: the member is still in the group.
        if (ask_group(del_gate_, kMemberDel, del.get(), links_.del_wait, hostname,
                      "Timed out while waiting to get the member delete response\n") == Outcome::kDone)
            return true;
        tul_log_error(kServerTag, "Could not delete the member from the grouptalk group\n");
        return false;
    };
    // The local module leaves the group last: its own deletion has to
    // reach the peers while it is still a member.
    const bool local = is_local(hostname);
    if (!local && !ask_removal())
        return false;
    Entry entry;
    if (!meta_.delete_member(hostname, entry)) {
        tul_log_error(kServerTag, "Could not delete the member from the local database\n");
        return false;
    }
    // Success is answered without an object. For our own host this comes before the daemon's
    // verdict, so a refused removal shows only in the log and the return value.
    const bool sent = respond(nullptr);
    announce(entry);
    if (local && !ask_removal())
        return false;
    return sent;
}

bool MemberService::on_members_state(json_object *payload) {
    state_gate_.offer(payload, "");
    return true;
}

bool MemberService::on_member_add(json_object *payload) {
    std::string hostname;
    const bool has_hostname = tul::json::read_text(payload, "hostname", hostname);
    // Offered before anything is checked, so that a refusal also wakes the waiting insert, which
    // would otherwise run into its time-out. The host name pairs the reply with its request.
    const bool answered = add_gate_.offer(payload, hostname);
    if (!answered)
        tul_log_info(kTag, "Member add reply for '%s' answers no waiting request\n", hostname.c_str());
    // A refusal may come without a host name, a success may not. The nameless refusal is broadcast
    // with an empty name and is_self false.
    const bool failed = refused(payload);
    if (failed) {
        tul_log_warning(kTag, "Grouptalk signalled failed member add\n");
    } else if (has_hostname) {
        tul_log_info(kTag, "New member with hostname %s was added to grouptalk\n", hostname.c_str());
    } else {
        tul_log_error(kTag, "Missing hostname parameter in member add result\n");
        return false;
    }
    const bool self = is_local(hostname);
    broadcast(1, failed ? 1 : 0, hostname, self);
    if (self) {
        store_local_serial();
        // Added by another module: the group's data comes first.
        const bool asked_here = self_add_asked_.exchange(false) || answered;
        // The flag covers a reply that comes after insert gave up: answered is then false but the
        // flag true, so joined is not called. When another module adds us, both are false and
        // joined runs, ahead of the log sync. exchange clears the flag, so one request excuses one
        // reply only.
        if (!failed && !asked_here && links_.joined)
            links_.joined();
        if (!failed && links_.request_log_sync)
            links_.request_log_sync();
    }
    return true;
}

// All three stores are tried even when an earlier one failed; the result is true only if each was
// cleared. A clearing function that is not set counts as a failure.
bool MemberService::reset_all() {
    tul_log_info(kTag, "Resetting complete after deletition\n");
    bool ok = true;
    if (links_.truncate_sql && links_.truncate_sql())
        tul_log_info(kTag, "SQL database is cleared\n");
    else
        ok = false;
    if (links_.delete_all_logs && links_.delete_all_logs())
        tul_log_info(kTag, "Log database is cleared\n");
    else
        ok = false;
    if (meta_.reset())
        tul_log_info(kTag, "Meta database is cleared\n");
    else
        ok = false;
    return ok;
}

bool MemberService::on_member_del(json_object *payload) {
    std::string hostname;
    tul::json::read_text(payload, "hostname", hostname);
    if (!del_gate_.offer(payload, hostname))
        tul_log_info(kTag, "Member delete reply for '%s' answers no waiting request\n", hostname.c_str());
    if (refused(payload)) {
        // Nothing was removed: above all, the databases are kept.
        tul_log_warning(kTag, "Grouptalk signalled failed member delete\n");
        return true;
    }
    tul_log_info(kTag, "Member with hostname %s was removed from grouptalk\n", hostname.c_str());
    const bool self = is_local(hostname);
    bool ok = true;
    // Wiping needs both our own name in the reply and the setting for it. Clients hear of the
    // removal after the wipe, so what they read on the event is the state that follows it.
    if (self && links_.reset_db_after_deletition)
        ok = reset_all();
    broadcast(2, 0, hostname, self);
    return ok;
}

// Handled like being added by another module: the join comes first, then the logs. On the receive
// worker nobody waits for the identity, so the event may go out with an empty host name if it is
// not known yet.
bool MemberService::on_provisioned(json_object *) {
    tul_log_info(kTag, "This module is now provisoned and ready to sync\n");
    if (links_.joined)
        links_.joined();
    if (links_.request_log_sync)
        links_.request_log_sync();
    broadcast(1, 0, local_hostname(), true);
    return true;
}

} // namespace distridb
