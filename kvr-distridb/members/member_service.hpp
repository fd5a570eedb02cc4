#pragma once

// Member management for the MDBP clients, carried out together with the
// group messaging daemon, and the local module's own identity.
#include "db/log_position.hpp"
#include "dbtalk/connection.hpp"
#include "members/reply_gate.hpp"

#include <libtul/handles.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace distridb {

class MetaDb;

struct MemberLinks {
    std::string grouptalk_namespace;
    bool reset_db_after_deletition = false;
    // Queues a publication, never blocks on the network; null payload =
    // empty; the callee does not take the reference.
    std::function<bool(const std::string &topic, json_object *payload)> publish;
    std::function<bool(json_object *event)> broadcast_meta; // meta event to local MDBP clients
    std::function<void(const Entry &entry)> announce;       // sends a recorded entry to the peers
    std::function<void()> request_log_sync;
    std::function<bool()> truncate_sql;
    std::function<bool()> delete_all_logs;
    // This module was added to a group by another module: its data gives
    // way to the group's.
    std::function<void()> joined;
    // The messaging daemon settles an add or a delete within 16 s.
    std::chrono::milliseconds identity_wait{2000}, state_wait{2000}, add_wait{25000}, del_wait{25000};
};

class MemberService {
  public:
    MemberService(MetaDb &meta, MemberLinks links);
    MemberService(const MemberService &) = delete;
    // The links of a part built before the parts it reaches; before
    // anything runs.
    void link(MemberLinks links) { links_ = std::move(links); }
    MemberService &operator=(const MemberService &) = delete;

    // Asks and waits when unknown, except on the receive worker, which
    // only asks: the answer arrives on that very thread.
    std::string local_hostname();
    std::string local_serialno();
    bool store_local_serial();
    // The member list for MDBP (empty array on any error).
    tul::JsonPtr member_status();
    // respond(payload) sends the MDBP response (null = empty) and tells
    // whether it was sent. False when the connection must be closed
    // (missing keys, response not sent). A recorded entry is announced
    // even when the response could not be sent.
    bool insert(json_object *request, const std::function<bool(json_object *)> &respond);
    bool update(json_object *request, const std::function<bool(json_object *)> &respond);
    bool remove(json_object *request, const std::function<bool(json_object *)> &respond);

    // The topics of the group messaging daemon's replies and
    // notifications below.
    std::vector<Connection::Topic> topics();

    // Replies and notifications of the group messaging daemon, on the
    // receive worker. payload may be null.
    bool on_member_this(json_object *payload);
    bool on_members_state(json_object *payload);
    bool on_member_add(json_object *payload);
    bool on_member_del(json_object *payload);
    bool on_provisioned(json_object *payload);

  private:
    enum class Outcome { kDone, kRefused, kNoAnswer };
    void ask_identity(bool wait);
    bool is_local(const std::string &hostname);
    Outcome ask_group(ReplyGate &gate, const char *topic, json_object *payload, std::chrono::milliseconds wait,
                      const std::string &hostname, const char *timeout_message, tul::JsonPtr *reply = nullptr);
    bool broadcast(int type, int status, const std::string &hostname, bool is_self);
    void announce(const Entry &entry);
    bool reset_all();

    MetaDb &meta_;
    MemberLinks links_;

    // The local identity: learnt once, then kept.
    std::mutex identity_turn_;
    std::mutex identity_mutex_;
    std::condition_variable identity_changed_;
    std::string hostname_, serialno_;
    bool hostname_known_ = false, serialno_known_ = false;
    std::uint64_t identity_replies_ = 0;

    ReplyGate state_gate_, add_gate_, del_gate_;
    std::atomic<bool> self_add_asked_{false};
};

} // namespace distridb
