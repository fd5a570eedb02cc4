// The replication log between modules: local entries announced, heartbeats,
// and the peers' entries applied in order.
#include "dbtalk/replication.hpp"

#include "db/base64.hpp"
#include "db/content_digest.hpp"
#include "dbtalk/full_sync.hpp"
#include "db/meta_db.hpp"
#include "db/sql_db.hpp"

#include <libtul/json_access.hpp>
#include <libtul/log.h>

namespace distridb {

namespace {

constexpr const char *kTag = "DBTALK-RAFT";
constexpr const char *kSyncTag = "DBTALK-SYNC";

using Clock = std::chrono::steady_clock;

} // namespace

tul::JsonPtr position_event(const std::string &hostname, Position position) {
    tul::JsonPtr event(json_object_new_object());
    tul::json::put(event.get(), "type", json_object_new_int(0));
    tul::json::put(event.get(), "hostname", json_object_new_string(hostname.c_str()));
    tul::json::put(event.get(), "term", json_object_new_int64(position.term));
    tul::json::put(event.get(), "log_index", json_object_new_int64(position.log_index));
    return event;
}

Replication::Replication(SqlDb &sql, MetaDb &meta, FullSync &full_sync, ReplicationLinks links)
    : sql_(sql), meta_(meta), full_sync_(full_sync), links_(std::move(links)) {}

// Serves the ahead streaks only. The heartbeat pacing reads the steady clock directly, so a clock
// set through the links moves check_behind but neither last_append_ nor the loop's pauses.
Clock::time_point Replication::now() const { return links_.now ? links_.now() : Clock::now(); }

Replication::~Replication() { stop_heartbeat(); }

std::string Replication::topic(const char *suffix) const {
    return "/" + links_.grouptalk_namespace + "/" + links_.sync_group + "/" + suffix;
}

// Builds one message shape for three uses: entries to apply, a heartbeat with equal leader and
// prev and no entries, and a confirmation that names the host whose entry was applied. Only
// send_heartbeat passes a digest.
bool Replication::publish_append(Position leader, Position prev, json_object *entries, const std::string *digest,
                                 const std::string *confirms) {
    tul::JsonPtr message(json_object_new_object());
    tul::json::put(message.get(), "sender", json_object_new_string(links_.local_hostname().c_str()));
    tul::json::put(message.get(), "sender_serialno", json_object_new_string(links_.local_serialno().c_str()));
    tul::json::put(message.get(), "leader_term", json_object_new_int64(leader.term));
    tul::json::put(message.get(), "leader_commit_index", json_object_new_int64(leader.log_index));
    tul::json::put(message.get(), "prev_log_term", json_object_new_int64(prev.term));
    tul::json::put(message.get(), "prev_log_index", json_object_new_int64(prev.log_index));
    // Freeing the message drops one reference, so the caller's array gets an extra one here. Null
    // entries become an empty array, because on_append_entries rejects a message whose entries is
    // not an array.
    tul::json::put(message.get(), "entries", entries ? json_object_get(entries) : json_object_new_array());
    if (digest)
        tul::json::put(message.get(), "digest", json_object_new_string(digest->c_str()));
    // Whose entries a confirmation is for: positions alone are shared by
    // concurrent entries.
    if (confirms) {
        tul::json::put(message.get(), "confirms", json_object_new_string(confirms->c_str()));
        // Which database holds the entry: a copy installed later may not.
        tul::json::put(message.get(), "generation", json_object_new_string(full_sync_.generation().c_str()));
    }
    return links_.publish(topic("raft-append-entries"), message.get());
}

bool Replication::broadcast_position(const std::string &hostname, Position position) {
    tul::JsonPtr event = position_event(hostname, position);
    return links_.broadcast_meta(event.get());
}

void Replication::note_local(const Entry &entry) { full_sync_.local_commits().note(entry); }

// An entry with no log record has nothing to send and counts as success. Once the entry is
// encoded, a failed publication stops none of the later steps: it only shows in the return value,
// and the entry stays noted.
bool Replication::announce(const Entry &entry, bool tell_clients, bool noted) {
    if (!entry.recorded())
        return true;
    std::string data;
    if (!base64_encode(entry.bytes.data(), entry.bytes.size(), data)) {
        tul_log_error(kTag, "Could not base64 encode the entry (%lli.%lli)\n",
                      static_cast<long long>(entry.at.term), static_cast<long long>(entry.at.log_index));
        return false;
    }
    tul::JsonPtr entries(json_object_new_array());
    json_object *item = json_object_new_object();
    tul::json::put(item, "term", json_object_new_int64(entry.at.term));
    tul::json::put(item, "index", json_object_new_int64(entry.at.log_index));
    tul::json::put(item, "type", json_object_new_int(entry.type));
    tul::json::put(item, "data", json_object_new_string_len(data.data(), static_cast<int>(data.size())));
    json_object_array_add(entries.get(), item);
    // Kept until every peer confirmed it: a full copy from a peer that lacks
    // it must not lose it.
    if (!noted)
        note_local(entry);
    // Carries the entry's position as leader and its predecessor's as prev. For an entry 3.8
    // written after 3.7, a peer at 3.7 or later applies it, while a peer at 3.6 finds prev ahead
    // of its own log and asks for a full copy.
    bool ok = publish_append(entry.at, entry.prev, entries.get());
    {
        std::lock_guard lock(last_mutex_);
        last_append_ = Clock::now();
    }
    if (tell_clients)
        tell_position(entry.at);
    return ok;
}

void Replication::tell_position(Position position) {
    if (!broadcast_position(links_.local_hostname(), position))
        tul_log_error(kTag, "Could not broadcast META event\n");
}

tul::JsonPtr Replication::local_position_event(Position position) const {
    return position_event(links_.local_hostname(), position);
}

// Takes the entries in array order and ends at the first that is malformed, of unknown type or not
// stored; earlier ones are not undone here. theirs_win settles conflicts in SQL entries only.
// After a false result on_append_entries leaves without confirming.
bool Replication::apply_entries(json_object *entries, bool theirs_win) {
    const std::size_t count = json_object_array_length(entries);
    for (std::size_t i = 0; i < count; ++i) {
        json_object *item = json_object_array_get_idx(entries, i);
        std::int64_t type = -1;
        Position at;
        std::string data;
        if (!tul::json::read_int64(item, "term", at.term) || !tul::json::read_int64(item, "index", at.log_index) ||
            !tul::json::read_int64(item, "type", type) || !tul::json::read_text(item, "data", data)) {
            tul_log_error(kTag, "Missing parameter in incoming entry\n");
            return false;
        }
        std::vector<unsigned char> bytes;
        if (!base64_decode(data, bytes)) {
            tul_log_error(kTag, "Could not base64 decode the entry payload\n");
            tul_log_error(kTag, "Could not process log entry %lli.%lli\n", static_cast<long long>(at.term),
                          static_cast<long long>(at.log_index));
            return false;
        }
        const int size = static_cast<int>(bytes.size());
        bool ok = false;
        if (type == kEntrySql) {
            // Recorded under the SQL lock, so our log follows the order in
            // which the database saw the changes.
            bool recorded = true;
            ok = sql_.apply_changeset(
                bytes.data(), size,
                [&](const void *applied, int applied_size) {
                    recorded = meta_.append_entry(at, kEntrySql, applied, applied_size);
                },
                theirs_win);
            if (!ok)
                tul_log_error(kTag, "Could not commit the entry in the SQL database\n");
            else if (!recorded)
                tul_log_error(kTag, "Could not commit the entry in the local log\n");
            // A change set that went into the database but not into the log is still a failure,
            // because a confirmation would tell the sender that our log holds it. A client
            // broadcast that fails is only logged: the entry is stored by then.
            ok = ok && recorded;
            if (ok && !links_.broadcast_sql(bytes.data(), size))
                tul_log_error(kTag, "Could not broadcast the SQL database event\n");
        } else if (type == kEntryMeta) {
            ok = meta_.apply_changeset(bytes.data(), size);
            if (!ok)
                tul_log_error(kTag, "Could not commit the entry in the meta database\n");
            else if (!(ok = meta_.append_entry(at, kEntryMeta, bytes.data(), size)))
                tul_log_error(kTag, "Could not commit the entry in the local log\n");
        }
        if (!ok) {
            tul_log_error(kTag, "Could not process log entry %lli.%lli\n", static_cast<long long>(at.term),
                          static_cast<long long>(at.log_index));
            return false;
        }
    }
    return true;
}

// A message passes through fixed stages: required fields, pending join, confirmation, entries, the
// sender's recorded state, and last the two checks that can ask for a full copy. False means a
// malformed message, an unreadable local log or a failed entry; trouble in sending or in recording
// the peer is only logged.
bool Replication::on_append_entries(json_object *message) {
    std::string sender, serialno;
    Position leader, prev;
    json_object *entries = tul::json::member(message, "entries");
    if (!tul::json::read_text(message, "sender", sender) || !tul::json::read_int64(message, "leader_term", leader.term) ||
        !tul::json::read_int64(message, "leader_commit_index", leader.log_index) ||
        !tul::json::read_int64(message, "prev_log_term", prev.term) || !tul::json::read_int64(message, "prev_log_index", prev.log_index) ||
        !json_object_is_type(entries, json_type_array)) {
        tul_log_error(kTag, "Missing parameter incoming append entries packet\n");
        return false;
    }
    tul::json::read_text(message, "sender_serialno", serialno);
    const std::string self = links_.local_hostname();
    if (sender == self)
        return true;
    Position local;
    if (!meta_.local_position(local)) {
        tul_log_error(kTag, "Could not get the local log state\n");
        return false;
    }
    if (full_sync_.join_pending()) {
        // The group's data replaces ours; the first peer heard sends it.
        if (!full_sync_.in_progress())
            full_sync_.request_from(sender, FullSync::Reason::kJoin);
        bool changed = false;
        meta_.update_peer(sender, leader, serialno, changed);
        return true;
    }
    const bool has_entries = json_object_array_length(entries) > 0;
    full_sync_.local_commits().note_peer(sender);
    std::string confirms, generation;
    // Confirmations go to the whole topic, so the name decides who may count one. When host b
    // applies entry 4.2 of host a, it sends leader 4.2 with confirms a: host a marks 4.2 as held
    // by b, and host c merely records 4.2 as b's position.
    if (!has_entries && tul::json::read_text(message, "confirms", confirms) && confirms == self) {
        tul::json::read_text(message, "generation", generation);
        full_sync_.local_commits().confirmed(sender, leader, generation);
    }
    if (has_entries) {
        tul_log_debug(kTag, "local (%lli.%lli), remote start (%lli.%lli), remote end (%lli.%lli)\n",
                      static_cast<long long>(local.term), static_cast<long long>(local.log_index),
                      static_cast<long long>(prev.term), static_cast<long long>(prev.log_index),
                      static_cast<long long>(leader.term), static_cast<long long>(leader.log_index));
        // prev is where the sender's log stood before these entries. With local at 2.5, prev 2.5
        // follows on directly and prev 2.4 belongs to a concurrent or late entry, and both are
        // applied; prev 2.7 means that something between was missed, so nothing is applied or
        // confirmed.
        if (prev > local) {
            // Senders never resend: what lies between is lost to us, and
            // waiting for heartbeats only loses more while writes go on.
            tul_log_debug(kTag, "Not processing entries with wrong starting version\n");
            if (!full_sync_.in_progress()) {
                tul_log_debug(kSyncTag, "Local database is not in sync with database from %s\n", sender.c_str());
                full_sync_.request_from(sender, FullSync::Reason::kBehind);
            }
        } else {
            // A concurrent or late entry is applied too; on a row both
            // changed, the lower host name wins on every module.
            if (!apply_entries(entries, sender < self))
                return false;
            // leader repeats the sender's position so that it can match the confirmation to its
            // entry. This has to follow apply_entries, as the sender keeps an entry only until its
            // peers confirmed it.
            if (!publish_append(leader, local, nullptr, nullptr, &sender))
                tul_log_error(kTag, "Could not send the append entries confirmation message\n");
            tul_log_info(kTag, "Processed new entries from '%s', local version: %lli.%lli\n", sender.c_str(),
                         static_cast<long long>(leader.term), static_cast<long long>(leader.log_index));
            // The log only moves forward; a local commit may have come in
            // meanwhile.
            Position after;
            // When the log cannot be read again, the larger known position is used: at 2.9, a late
            // entry 2.6 still gives 2.9.
            local = meta_.local_position(after) ? after : std::max(local, leader);
            // Our position moved: whoever looked ahead may not be any more.
            ahead_.clear();
            if (!broadcast_position(self, local))
                tul_log_error(kTag, "Could not broadcast META event\n");
        }
    }
    bool changed = false;
    if (!meta_.update_peer(sender, leader, serialno, changed)) {
        tul_log_error(kTag, "Could not update the state of the sending member in the local database\n");
    } else if (changed && !broadcast_position(sender, leader)) {
        tul_log_error(kTag, "Could not broadcast META event\n");
    }
    if (!has_entries && !full_sync_.in_progress()) {
        check_behind(sender, local, leader, leader == prev);
        std::string digest;
        if (tul::json::read_text(message, "digest", digest))
            check_digest(sender, leader, prev, digest);
    }
    return true;
}

// An empty message that shows the sender ahead may only be a confirmation
// of an entry still on its way to us: only a position that stays ahead
// means that we missed something.
void Replication::check_behind(const std::string &sender, Position local, Position leader, bool is_heartbeat) {
    if (!(local < leader)) {
        ahead_.erase(sender);
        return;
    }
    const auto at = now();
    auto [streak, added] = ahead_.try_emplace(sender);
    if (added)
        streak->second.since = at;
    // Heartbeats (leader = prev) count; a confirmation only starts the clock.
    if (is_heartbeat)
        ++streak->second.count;
    // Waits while there are fewer than two heartbeats and no more than two periods have passed.
    // With the default 2500 ms, the second heartbeat that is ahead leads to the request; with
    // confirmations alone, the first empty message after more than 5000 ms does.
    if (streak->second.count < 2 && at - streak->second.since <= 2 * links_.heartbeat_period)
        return;
    tul_log_debug(kSyncTag, "Local database is not in sync with database from %s\n", sender.c_str());
    // A request that is not accepted leaves the streak standing, so the next empty message that is
    // still ahead asks again without a new wait.
    if (full_sync_.request_from(sender, FullSync::Reason::kBehind))
        ahead_.erase(sender);
}

// Equal positions with different rows: an entry that was lost while a
// concurrent one took its place. A heartbeat can overtake a concurrent
// entry that is still on its way, so one mismatch alone is not enough.
void Replication::check_digest(const std::string &sender, Position leader, Position prev, const std::string &digest) {
    if (leader != prev) {
        differs_.erase(sender);
        return;
    }
    Position local;
    std::uint64_t ours = 0;
    // The position is read inside the digest call so that both describe the same moment. A digest
    // taken at 5.3 cannot be held against one from 5.4, so a peer at another position proves
    // nothing and the streak ends.
    if (!sql_.digest(ours, [&] { return meta_.local_position(local); }) || local != leader) {
        differs_.erase(sender);
        return;
    }
    const std::string own = digest_text(ours);
    if (own == digest) {
        differs_.erase(sender);
        return;
    }
    tul_log_warning(kSyncTag, "The database differs from %s at %lli.%lli: local digest %s, remote digest %s\n",
                    sender.c_str(), static_cast<long long>(local.term), static_cast<long long>(local.log_index),
                    own.c_str(), digest.c_str());
    // The first mismatch brings the count to 1 and returns, the second to 2 and goes on. Between
    // hosts a and b only b then asks, as a sorts lower; a keeps its rows and just counts.
    if (++differs_[sender].count < 2)
        return;
    // The lower host name holds the copy both end with.
    if (sender < links_.local_hostname() && full_sync_.request_from(sender, FullSync::Reason::kDiverged))
        differs_.erase(sender);
}

Connection::Topic Replication::append_topic(const std::function<Connection::Handler(Connection::Handler)> &wrap) {
    return {topic("raft-append-entries"), wrap([this](json_object *m) { return on_append_entries(m); })};
}

// Good for one start per object: stopping_ is not set back after a stop, and assigning a new
// thread over one that is still joinable would end the process.
bool Replication::start_heartbeat() {
    try {
        heartbeat_ = std::thread([this] { heartbeat_loop(); });
    } catch (const std::system_error &error) {
        tul_log_error(kTag, "Could not start the heartbeat thread (%d): %s\n", error.code().value(), error.what());
        return false;
    }
    return true;
}

// The flag is set under the mutex the loop waits with, so the wake-up cannot be lost, and the lock
// is released before the join because the loop needs it to leave its wait. The loop also holds it
// while sending, so a stop waits for a heartbeat under way.
void Replication::stop_heartbeat() {
    {
        std::lock_guard lock(stop_mutex_);
        stopping_ = true;
    }
    stop_changed_.notify_all();
    if (heartbeat_.joinable())
        heartbeat_.join();
}

bool Replication::send_heartbeat() {
    // While joining, (0, 0) and no digest: nobody copies from or compares
    // with data that is about to be replaced.
    if (full_sync_.join_pending())
        return publish_append({}, {}, nullptr);
    Position local;
    // If the digest cannot be taken, the position goes out alone, which still lets peers notice a
    // lag. If the position cannot be read either, nothing is sent and the result is true, as false
    // would make heartbeat_loop end its thread.
    std::uint64_t digest = 0;
    // Under the SQL lock, which every SQL entry is recorded under: the
    // digest is the content at exactly this position.
    if (!sql_.digest(digest, [&] { return meta_.local_position(local); }))
        return meta_.local_position(local) ? publish_append(local, local, nullptr) : true;
    const std::string text = digest_text(digest);
    return publish_append(local, local, nullptr, &text);
}

void Replication::heartbeat_loop() {
    std::unique_lock stop_lock(stop_mutex_);
    // Gives true when the time ran out and false when the loop has to end. wait_for releases
    // stop_lock while it sleeps and tests stopping_ first, so a stop requested before the wait is
    // seen at once.
    auto pause = [&](std::chrono::steady_clock::duration how_long) {
        return !stop_changed_.wait_for(stop_lock, how_long, [this] { return stopping_; });
    };
    for (;;) {
        Clock::time_point last;
        {
            std::lock_guard lock(last_mutex_);
            last = last_append_;
        }
        // An entry sent 1000 ms ago with a period of 2500 ms makes the loop wait 1500 ms more. It
        // then looks again, as another entry may have gone out meanwhile.
        const auto since = Clock::now() - last;
        if (since < links_.heartbeat_period) {
            if (!pause(links_.heartbeat_period - since))
                return;
            continue;
        }
        Position local;
        if (!meta_.local_position(local)) {
            tul_log_error(kTag, "Could not get the local log state to send heartbeat\n");
            if (!pause(std::chrono::milliseconds(100)))
                return;
            continue;
        }
        if (!send_heartbeat()) {
            tul_log_error(kTag, "Could not send the append entries heartbeat message\n");
            return;
        }
        // Heartbeats do not touch last_append_, so this pause is what keeps them a period apart.
        if (!pause(links_.heartbeat_period))
            return;
    }
}

} // namespace distridb
