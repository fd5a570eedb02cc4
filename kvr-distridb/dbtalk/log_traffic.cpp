// The event log between modules: local entries go out, the peers' come in,
// gaps are filled by an incremental sync from the watermarks, old entries purged.
#include "dbtalk/log_traffic.hpp"

#include <libmdbp/protocol.hpp>
#include <libtul/json_access.hpp>
#include <libtul/log.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>

namespace distridb {

namespace {

// Carries event log entries and deletions between modules and repairs what was lost on the way. A
// local insert is numbered, published and kept for a while; the receiver compares numbers and asks
// the sender to resend a gap, while a peer newly heard or back from silence triggers a sync
// request built from watermarks. Answers of both kinds arrive as a sync response, which applies
// tombstones before entries. Peer bookkeeping sits under peers_mutex_ and the insert numbering
// under sent_mutex_; requests go out after peers_mutex_ is released. A separate thread may purge
// old entries, sharing only its own small state and the database with the rest.
constexpr const char *kTag = "DBTALK-LOG";
constexpr const char *kPurgeTag = "DATABASE-LOG";
// A purge step is a few statements; the busy handler bounds each of them.
constexpr auto kPurgeStopDeadline = std::chrono::seconds(5);
// Clocks of modules differ a little and entries are stamped before they
// are sent: rewound requests reach this far further back (entry times are
// milliseconds).
constexpr std::int64_t kRewindMargin_ms = 10'000;
// The insert counter of the sender: in every insert its own number, in the
// heartbeat the last one published.
constexpr const char *kRunKey = "log_run";
constexpr const char *kSeqKey = "log_seq";
constexpr const char *kPublishedKey = "log_published";
// A peer silent for this many heartbeat periods may have missed entries.
constexpr int kSilentPeriods = 3;
// Requests answered with requests would bounce between two modules that are each ahead of the
// other; the pause breaks that loop.
constexpr auto kAskBackPause = std::chrono::seconds(10);

// Frees the decoded entry on every way out of a scope, including the early returns and the
// `continue` of the handlers. The entry starts zeroed, so the destructor has defined fields to
// look at even when decoding stops early.
struct LogOwner {
    mdbp_log entry{};
    ~LogOwner() { mdbp_free_log(&entry); }
};

// Null and non-array values count as empty, so an answer without a "logs" or "tombstones" member
// simply has nothing to apply.
std::size_t length_of(json_object *array) {
    return json_object_is_type(array, json_type_array) ? json_object_array_length(array) : 0;
}

// Moves references from one array to the end of another.
bool append_all(json_object *to, json_object *from) {
    for (std::size_t i = 0, n = length_of(from); i < n; ++i) {
        json_object *item = json_object_array_get_idx(from, i);
        // The source array keeps its own reference, so a second one is taken for the target. A
        // failed add does not consume it, hence the put before returning.
        if (json_object_array_add(to, json_object_get(item)) != 0) {
            json_object_put(item);
            return false;
        }
    }
    return true;
}

// Two 32-bit draws, each padded to eight hex digits, make 16 characters plus the terminator, which
// is exactly the buffer. A draw of 0x1a is written as 0000001a.
std::string new_run() {
    std::random_device source;
    char text[17];
    std::snprintf(text, sizeof text, "%08x%08x", source(), source());
    return text;
}

} // namespace

// Held by shared_ptr from both LogTraffic and the thread, so the mutex and the condition variable
// still exist for a thread that had to be detached. Both flags are read and written under the
// mutex; `changed` signals either of them.
struct LogTraffic::Purger {
    std::mutex mutex;
    std::condition_variable changed;
    bool stop = false;
    // Set by the thread as its last act. It lets stop_purging wait with a deadline, which
    // std::thread::join cannot do.
    bool done = false;
    std::thread thread;
};

LogTraffic::LogTraffic(LogDb &db, LogLinks links) : db_(db), links_(std::move(links)), run_(new_run()) {}

LogTraffic::~LogTraffic() { stop_purging(); }

// With namespace "ns" and group "g", the suffix "log-insert" gives "/ns/g/log-insert".
std::string LogTraffic::topic(const char *suffix) const {
    return "/" + links_.grouptalk_namespace + "/" + links_.sync_group + "/" + suffix;
}

// An unset link reads the same as a name not known yet: empty. Callers that need an identity have
// to test for that.
std::string LogTraffic::hostname() const { return links_.local_hostname ? links_.local_hostname() : std::string(); }

// An unset link counts as a failed send. The payload stays the caller's, which is why callers hold
// it in a JsonPtr and pass get().
bool LogTraffic::publish(const char *suffix, json_object *payload) {
    return links_.publish && links_.publish(topic(suffix), payload);
}

bool LogTraffic::broadcast(const mdbp_log &entry) { return links_.broadcast_insert && links_.broadcast_insert(entry); }

// Encodes the entry, gives it the next number and publishes it, then remembers its text for
// on_resend_request. False means that nothing was sent and the counter did not move.
bool LogTraffic::publish_insert(const mdbp_log &entry) {
    tul::JsonPtr message = mdbp::encode_log(entry);
    if (!message)
        return false;
    // Taken before the sender and counter fields are added, so that the kept text is the bare
    // entry, the form on_sync_response decodes from the "logs" array.
    const std::string text = mdbp::to_text(message.get());
    tul::json::put(message.get(), "sender", json_object_new_string(hostname().c_str()));
    std::lock_guard lock(sent_mutex_);
    // With published_ at 7 this insert is number 8. If the publication fails, published_ stays 7
    // and the next insert becomes 8, so receivers see no gap.
    const std::uint64_t seq = published_ + 1;
    tul::json::put(message.get(), kRunKey, json_object_new_string(run_.c_str()));
    tul::json::put(message.get(), kSeqKey, json_object_new_int64(static_cast<std::int64_t>(seq)));
    // Not sent, not missed: the number is used by the next one.
    if (!publish("log-insert", message.get()))
        return false;
    published_ = seq;
    try {
        recent_.emplace_back(seq, text);
    } catch (const std::bad_alloc &) {
        // The whole window goes, not just this entry: on_resend_request checks only the two ends
        // of the range, so a hole in the middle would be sent as if the answer were complete.
        recent_.clear(); // a peer that lost one gets a full answer
    }
    // After number 600 the window holds 89 to 600.
    while (recent_.size() > kResendWindow)
        recent_.pop_front();
    return true;
}

// The receiving side reads these two fields in note_sequence with `insert` false. Taking the lock
// keeps the number from being read while publish_insert is between sending and counting.
void LogTraffic::stamp(json_object *message) {
    if (!message)
        return;
    std::lock_guard lock(sent_mutex_);
    tul::json::put(message, kRunKey, json_object_new_string(run_.c_str()));
    tul::json::put(message, kPublishedKey, json_object_new_int64(static_cast<std::int64_t>(published_)));
}

// Compares the number in the message with the last one seen from this sender and requests whatever
// lies between. Messages without the run or the number, or with a negative number, are ignored,
// since the value is used as unsigned below.
void LogTraffic::note_sequence(const std::string &sender, json_object *message, bool insert) {
    std::string run;
    std::int64_t number = 0;
    if (!tul::json::read_text(message, kRunKey, run) ||
        !tul::json::read_int64(message, insert ? kSeqKey : kPublishedKey, number) || number < 0)
        return;
    const std::string self = hostname();
    if (sender.empty() || self.empty() || sender == self)
        return;
    const auto seq = static_cast<std::uint64_t>(number);
    std::uint64_t from = 0, to = 0;
    {
        std::lock_guard lock(peers_mutex_);
        // The first number heard from a sender only sets the baseline; no gap can be computed from
        // it.
        auto [known, added] = received_.try_emplace(sender, Received{run, seq});
        // A peer first heard, or started again: what it wrote before is
        // asked for by the rewound request of peer_heard.
        if (added || known->second.run != run) {
            known->second = Received{run, seq};
            return;
        }
        // Repeated or late numbers never move the counter back: 6 arriving after 8 leaves it at 8.
        if (seq <= known->second.seq)
            return;
        from = known->second.seq + 1;
        // An insert brings its own number along, a heartbeat brings nothing. With 4 seen last,
        // insert 8 means 5 to 7 are missing, while a heartbeat saying 8 means 5 to 8 are. Insert 5
        // gives the empty range 5 to 4, which the check below drops.
        to = insert ? seq - 1 : seq;
        // Advanced before the request goes out, so the next message from this sender does not ask
        // for the same range again.
        known->second.seq = seq;
    }
    if (from > to)
        return;
    tul_log_warning(kTag, "Missed log inserts %llu to %llu of %s, asking for them again\n",
                    static_cast<unsigned long long>(from), static_cast<unsigned long long>(to), sender.c_str());
    tul::JsonPtr request(json_object_new_object());
    if (!request)
        return;
    tul::json::put(request.get(), "sender", json_object_new_string(self.c_str()));
    tul::json::put(request.get(), "target", json_object_new_string(sender.c_str()));
    // The sender's run, not ours: it lets the sender see whether the numbers belong to its present
    // counter or to one from before a restart.
    tul::json::put(request.get(), kRunKey, json_object_new_string(run.c_str()));
    tul::json::put(request.get(), "from", json_object_new_int64(static_cast<std::int64_t>(from)));
    tul::json::put(request.get(), "to", json_object_new_int64(static_cast<std::int64_t>(to)));
    if (!publish("log-resend-request", request.get()))
        tul_log_error(kTag, "Could not ask %s for the missed log inserts\n", sender.c_str());
}

// Answers a gap found by a peer's note_sequence, from the window if it covers the whole range and
// otherwise with everything in the database. Numbers start at 1, so a lower `from` or a reversed
// range is malformed.
bool LogTraffic::on_resend_request(json_object *payload) {
    std::string sender, target, run;
    std::int64_t from = 0, to = 0;
    if (!tul::json::read_text(payload, "sender", sender) || !tul::json::read_text(payload, "target", target) ||
        !tul::json::read_text(payload, kRunKey, run) || !tul::json::read_int64(payload, "from", from) ||
        !tul::json::read_int64(payload, "to", to) || from < 1 || to < from) {
        tul_log_error(kTag, "Malformed log resend request\n");
        return false;
    }
    const std::string local = hostname();
    // The topic is shared by the group, so a request meant for another module is normal and counts
    // as handled.
    if (target != local || sender == local)
        return true;
    tul::JsonPtr logs(json_object_new_array());
    if (!logs)
        return false;
    bool kept = false;
    {
        std::lock_guard lock(sent_mutex_);
        // The range must come from this run, start no earlier than the oldest kept number and end
        // no later than the last published one. With 89 to 600 kept, 90 to 95 can be served, but
        // 80 to 95 cannot, even though part of it is there.
        kept = run == run_ && !recent_.empty() && recent_.front().first <= static_cast<std::uint64_t>(from) &&
               static_cast<std::uint64_t>(to) <= published_;
        for (const auto &[seq, text] : recent_) {
            if (!kept)
                break;
            if (seq < static_cast<std::uint64_t>(from) || seq > static_cast<std::uint64_t>(to))
                continue;
            json_object *entry = json_tokener_parse(text.c_str());
            if (!entry || json_object_array_add(logs.get(), entry) != 0) {
                json_object_put(entry);
                // A partial list would look complete to the requester, so one entry that cannot be
                // rebuilt switches to the full answer.
                kept = false;
            }
        }
    }
    if (!kept) {
        // Gone from the window (or from before our start): everything we
        // hold, which the requester skips where it has it.
        tul_log_warning(kTag, "Log inserts %lli to %lli asked for by %s are no longer kept, sending the whole log\n",
                        static_cast<long long>(from), static_cast<long long>(to), sender.c_str());
        tul::JsonPtr ours = db_.watermarks();
        if (!ours)
            return false;
        // No known watermarks means that each device is read from 0. Our own watermarks are passed
        // because they name the devices to send.
        const std::optional<bool> sent = send_sync_response(local, sender, {}, ours.get());
        return sent && *sent;
    }
    // Counted here because release() below hands the array to the message and leaves `logs` empty.
    const std::size_t count = json_object_array_length(logs.get());
    tul::JsonPtr message(json_object_new_object());
    if (!message)
        return false;
    tul::json::put(message.get(), "sender", json_object_new_string(local.c_str()));
    tul::json::put(message.get(), "target", json_object_new_string(sender.c_str()));
    // Same shape as the answer to a sync request, so the requester needs no separate handler:
    // on_sync_response takes both.
    tul::json::put(message.get(), "status", json_object_new_string("incremental"));
    tul::json::put(message.get(), "logs", logs.release());
    tul::json::put(message.get(), "tombstones", json_object_new_array());
    tul_log_info(kTag, "Sending %zu missed log inserts to %s again\n", count, sender.c_str());
    return publish("log-sync-response", message.get());
}

// Only the sender is added, no run or number: the gap check covers inserts, and deletions missed
// by a peer reach it as tombstones in a sync response.
bool LogTraffic::publish_delete(const LogDelete &request) {
    tul::JsonPtr message = encode_log_delete(request);
    if (!message)
        return false;
    tul::json::put(message.get(), "sender", json_object_new_string(hostname().c_str()));
    return publish("log-delete", message.get());
}

std::chrono::steady_clock::time_point LogTraffic::now() const {
    return links_.now ? links_.now() : std::chrono::steady_clock::now();
}

std::int64_t LogTraffic::wall_seconds() const {
    if (links_.wall_seconds)
        return links_.wall_seconds();
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// If the newest time cannot be read, 0 is used, and a peer first heard is then asked for its log
// from the beginning. The database is read before the lock is taken.
void LogTraffic::note_start() {
    std::int64_t newest = 0;
    if (!db_.newest_time(newest))
        newest = 0;
    std::lock_guard lock(peers_mutex_);
    start_time_ = newest;
    started_ = true;
}

// Decides from the time of the last message whether a peer may have written something we did not
// receive. In steady traffic it only refreshes that time; a first contact or a long silence ends
// in a rewound sync request.
void LogTraffic::peer_heard(const std::string &peer) {
    // Until we know who we are we cannot ask; the peer counts as unheard.
    const std::string self = hostname();
    if (peer.empty() || self.empty() || peer == self)
        return;
    const auto at = now();
    const std::int64_t wall = wall_seconds() * 1000; // as entry times
    std::int64_t since = 0;
    {
        std::lock_guard lock(peers_mutex_);
        auto [known, added] = heard_.try_emplace(peer, Heard{at, wall});
        if (!added) {
            // With the default period of 2500 ms, a gap of more than 7.5 s counts as silence. It
            // is measured on the steady clock, so a change of the wall clock cannot fake one.
            const bool silent = at - known->second.at > kSilentPeriods * links_.heartbeat_period;
            // Read before the record is overwritten: the request has to reach back to when the
            // peer was last heard, not to now.
            since = known->second.wall;
            known->second = Heard{at, wall};
            if (!silent)
                return;
        } else {
            // Used when a peer is heard before note_start ran; the newest entry at this moment
            // then stands in for the one at start-up.
            if (!started_) {
                std::int64_t newest = 0;
                start_time_ = db_.newest_time(newest) ? newest : 0;
                started_ = true;
            }
            since = start_time_;
        }
    }
    tul_log_info(kTag, "Heard %s again, asking for the log entries since %lli\n", peer.c_str(),
                 static_cast<long long>(since));
    // Outside the lock, since it reads the database and publishes. The request names no target, so
    // other peers may answer it as well.
    request_sync_since(since);
}

bool LogTraffic::request_sync_since(std::int64_t time) {
    // The margin is subtracted before the watermarks are read: a time of 60000 asks from 50000.
    // Entries sent a second time do no harm, as on_sync_response passes over those already stored.
    return send_sync_request([&] { return db_.watermarks_before(time - kRewindMargin_ms); }, false);
}

bool LogTraffic::request_sync() { return send_sync_request([&] { return db_.watermarks(); }, true); }

// The watermarks come through a callback so that the database is not read while the hostname is
// unknown and no request could be sent. `announce` affects only the log line.
bool LogTraffic::send_sync_request(const std::function<tul::JsonPtr()> &read_watermarks, bool announce) {
    const std::string local = hostname();
    if (local.empty()) {
        tul_log_warning(kTag, "Cannot request log sync: local hostname not yet available\n");
        return false;
    }
    tul::JsonPtr watermarks = read_watermarks();
    if (!watermarks) {
        tul_log_error(kTag, "Could not get watermarks for sync request\n");
        return false;
    }
    if (announce)
        tul_log_info(kTag, "Requesting log sync from peers\n");
    tul::JsonPtr message(json_object_new_object());
    if (!message)
        return false;
    tul::json::put(message.get(), "sender", json_object_new_string(local.c_str()));
    tul::json::put(message.get(), "watermarks", watermarks.release());
    return publish("log-sync-request", message.get());
}

// The returned handler captures `this` and must not be called after this object is gone. A message
// without a sender still reaches the inner handler, which does its own checking and error logging.
Connection::Handler LogTraffic::noting_sender(Connection::Handler handler) {
    return [this, handler = std::move(handler)](json_object *message) {
        std::string sender;
        if (tul::json::read_text(message, "sender", sender)) {
            peer_heard(sender);
            // Reads the published count, which a stamped message carries. An insert carries its
            // own number under another key, so this call passes over it and on_insert checks it
            // instead.
            note_sequence(sender, message, false);
        }
        return handler(message);
    };
}

std::vector<Connection::Topic> LogTraffic::topics() {
    return {
        {topic("log-insert"), noting_sender([this](json_object *m) { return on_insert(m); })},
        {topic("log-delete"), noting_sender([this](json_object *m) { return on_delete(m); })},
        {topic("log-sync-request"), noting_sender([this](json_object *m) { return on_sync_request(m); })},
        {topic("log-sync-response"), noting_sender([this](json_object *m) { return on_sync_response(m); })},
        {topic("log-resend-request"), noting_sender([this](json_object *m) { return on_resend_request(m); })},
    };
}

// Not wrapped in noting_sender, as the notice comes from the broker and not from a peer.
Connection::Topic LogTraffic::broker_online_topic() {
    return {"$SYS/broker/online", [this](json_object *m) { return on_broker_online(m); }};
}

// Stores a peer's entry and tells the local clients about it. True also covers the cases where
// nothing had to be done: our own message, a deleted entry, or a duplicate.
bool LogTraffic::on_insert(json_object *payload) {
    std::string sender;
    if (!tul::json::read_text(payload, "sender", sender)) {
        tul_log_error(kTag, "The log insert request did not contain the sender hostname\n");
        return false;
    }
    if (sender == hostname())
        return true;
    LogOwner owner;
    if (!mdbp::decode_log(payload, owner.entry)) {
        tul_log_error(kTag, "Missing parameter in new log entry\n");
        return false;
    }
    // Only after the entry could be decoded: an unreadable insert leaves the counter where it was,
    // so the sender's next number shows it as a gap and it is asked for again.
    note_sequence(sender, payload, true);
    // The deletion may overtake the insert when they come from different
    // modules; the tombstone keeps the entry deleted here too.
    if (db_.is_tombstoned(owner.entry.time, owner.entry.id)) {
        tul_log_debug(kTag, "Ignoring the deleted log entry %lli from %s\n", static_cast<long long>(owner.entry.id),
                      sender.c_str());
        return true;
    }
    bool inserted = false;
    if (!db_.insert(owner.entry, &inserted)) {
        tul_log_error(kTag, "Could not insert the log entry into the database\n");
        return false;
    }
    // A duplicate was told to the local clients when it first came.
    if (inserted && !broadcast(owner.entry)) {
        tul_log_error(kTag, "Could not broadcast the log insert event\n");
        return false;
    }
    return true;
}

// Runs the peer's deletion on the local database. A request that cannot be parsed returns false
// without touching it.
bool LogTraffic::on_delete(json_object *payload) {
    std::string sender;
    if (!tul::json::read_text(payload, "sender", sender)) {
        tul_log_error(kTag, "The log delete request did not contain the sender hostname\n");
        return false;
    }
    if (sender == hostname())
        return true;
    std::optional<LogDelete> request = parse_log_delete(payload);
    return request && db_.run_delete(*request);
}

namespace {

using Watermarks = std::map<std::int64_t, std::int64_t>; // device id -> highest entry id

// The requester's watermarks; an item without both numbers is left out, as
// if the device were unknown: the requester gets all of it.
Watermarks requester_watermarks(json_object *theirs) {
    Watermarks known;
    // json_object_array_length needs a real array; on_sync_request has checked the type before
    // calling.
    for (std::size_t i = 0, n = json_object_array_length(theirs); i < n; ++i) {
        json_object *item = json_object_array_get_idx(theirs, i);
        std::int64_t device = 0, max_id = 0;
        if (!tul::json::read_int64(item, "device_id", device) || !tul::json::read_int64(item, "max_id", max_id))
            continue;
        // A device listed twice keeps its higher watermark: 10 and then 14 gives 14, in either
        // order.
        auto [at, added] = known.emplace(device, max_id);
        if (!added && at->second < max_id)
            at->second = max_id;
    }
    return known;
}

// The requester holds entries we lack only where its watermark is above
// ours; only then is asking back worth a message.
bool requester_ahead(const Watermarks &known, json_object *ours) {
    Watermarks own;
    for (std::size_t i = 0, n = json_object_array_length(ours); i < n; ++i) {
        std::int64_t device = 0, max_id = 0;
        json_object *item = json_object_array_get_idx(ours, i);
        if (tul::json::read_int64(item, "device_id", device) && tul::json::read_int64(item, "max_id", max_id))
            own[device] = max_id;
    }
    for (const auto &[device, max_id] : known) {
        auto at = own.find(device);
        // A device we do not know counts as 0, so a requester with watermark 5 for it is ahead,
        // while one with 0 is not.
        if (max_id > (at == own.end() ? 0 : at->second))
            return true;
    }
    return false;
}

} // namespace

// Sends the requester what it lacks and, if its watermarks show that it holds more than we do,
// asks for that in return.
bool LogTraffic::on_sync_request(json_object *payload) {
    std::string sender;
    if (!tul::json::read_text(payload, "sender", sender)) {
        tul_log_error(kTag, "Sync request missing sender\n");
        return false;
    }
    // A missing member fails the type test too, so the array functions below are not reached
    // without an array.
    json_object *theirs = tul::json::member(payload, "watermarks");
    if (!json_object_is_type(theirs, json_type_array)) {
        tul_log_error(kTag, "Sync request missing watermarks\n");
        return false;
    }
    const std::string local = hostname();
    if (sender == local)
        return true;
    tul_log_info(kTag, "Handling log sync request from %s\n", sender.c_str());

    const Watermarks known = requester_watermarks(theirs);
    tul::JsonPtr ours = db_.watermarks();
    if (!ours) {
        tul_log_error(kTag, "Could not get local watermarks\n");
        return false;
    }
    const bool ahead = requester_ahead(known, ours.get());
    const std::optional<bool> sent = send_sync_response(local, sender, known, ours.get());
    // An empty optional means the answer could not be built, and asking back is skipped. A built
    // answer that failed to go out still lets ask_back run, and its failure is returned at the
    // end.
    if (!sent)
        return false;
    if (ahead)
        ask_back(sender);
    return *sent;
}

std::optional<bool> LogTraffic::send_sync_response(const std::string &local, const std::string &sender,
                                                   const std::map<std::int64_t, std::int64_t> &known,
                                                   json_object *ours) {
    tul::JsonPtr logs(json_object_new_array()), tombstones(json_object_new_array());
    if (!logs || !tombstones)
        return std::nullopt;
    // Walks our devices, not the requester's: one that only the requester knows has nothing here
    // to send.
    for (std::size_t i = 0, n = json_object_array_length(ours); i < n; ++i) {
        std::int64_t device = 0;
        if (!tul::json::read_int64(json_object_array_get_idx(ours, i), "device_id", device))
            continue;
        auto at = known.find(device);
        // An unknown device starts at 0 and gets everything; with a watermark of 40, only what
        // lies after 40 is read.
        const std::int64_t after = at == known.end() ? 0 : at->second;
        tul::JsonPtr entries = db_.entries_after(device, after);
        tul::JsonPtr deleted = db_.tombstones_after(device, after);
        if (!entries || !deleted || !append_all(logs.get(), entries.get()) ||
            !append_all(tombstones.get(), deleted.get()))
            return std::nullopt;
    }
    const std::size_t log_count = json_object_array_length(logs.get());
    const std::size_t tombstone_count = json_object_array_length(tombstones.get());
    tul::JsonPtr message(json_object_new_object());
    if (!message)
        return std::nullopt;
    tul::json::put(message.get(), "sender", json_object_new_string(local.c_str()));
    tul::json::put(message.get(), "target", json_object_new_string(sender.c_str()));
    tul::json::put(message.get(), "status", json_object_new_string("incremental"));
    tul::json::put(message.get(), "logs", logs.release());
    tul::json::put(message.get(), "tombstones", tombstones.release());
    const bool sent = publish("log-sync-response", message.get());
    tul_log_info(kTag, "Sending incremental sync to %s: %zu logs, %zu tombstones\n", sender.c_str(), log_count,
                 tombstone_count);
    return sent;
}

void LogTraffic::ask_back(const std::string &sender) {
    bool ask = false;
    {
        std::lock_guard lock(peers_mutex_);
        const auto at = now();
        auto [last, added] = asked_back_.try_emplace(sender, at);
        // A first request is asked back at once. After asking at 0 s, one at 4 s is left alone and
        // one at 10 s asks again, because the time is renewed only when we do ask.
        if (added || at - last->second >= kAskBackPause) {
            last->second = at;
            ask = true;
        }
    }
    if (ask)
        request_sync();
}

// Applies an answer addressed to this module, whether it came from a sync or a resend request. One
// bad item is logged and passed over, so the rest of the answer still counts.
bool LogTraffic::on_sync_response(json_object *payload) {
    std::string target, sender;
    if (!tul::json::read_text(payload, "target", target)) {
        tul_log_error(kTag, "Sync response missing target\n");
        return false;
    }
    if (target != hostname())
        return true;
    if (!tul::json::read_text(payload, "sender", sender)) {
        tul_log_error(kTag, "Sync response missing sender\n");
        return false;
    }
    tul_log_info(kTag, "Received log sync response from %s\n", sender.c_str());

    // The watermark moves past what we applied or refused, so the next
    // request does not ask for it again; otherwise two modules that each
    // hold a tombstone the other lacks would answer each other forever.
    json_object *tombstones = tul::json::member(payload, "tombstones");
    const std::size_t tombstone_count = length_of(tombstones);
    // Tombstones go first, so that an entry deleted by this same answer is already refused in the
    // loop below and is not shown to the clients.
    for (std::size_t i = 0; i < tombstone_count; ++i) {
        json_object *item = json_object_array_get_idx(tombstones, i);
        std::int64_t time = 0, id = 0;
        if (!tul::json::read_int64(item, "time", time) || !tul::json::read_int64(item, "id", id)) {
            tul_log_error(kTag, "Missing field in sync tombstone\n");
            continue;
        }
        if (db_.apply_tombstone(time, id))
            db_.raise_watermark(id);
    }
    json_object *logs = tul::json::member(payload, "logs");
    std::size_t inserted = 0, skipped = 0;
    for (std::size_t i = 0, n = length_of(logs); i < n; ++i) {
        LogOwner owner;
        if (!mdbp::decode_log(json_object_array_get_idx(logs, i), owner.entry)) {
            tul_log_error(kTag, "Missing field in sync log entry\n");
            continue;
        }
        if (db_.is_tombstoned(owner.entry.time, owner.entry.id)) {
            ++skipped;
            db_.raise_watermark(owner.entry.id);
            continue;
        }
        bool added = false;
        // Entries we already hold, as well as failed inserts, are neither broadcast nor counted;
        // overlapping answers are therefore quiet.
        if (!db_.insert(owner.entry, &added) || !added)
            continue;
        // The entry is stored by now, so a failed broadcast is only logged and the remaining
        // entries are still applied.
        if (!broadcast(owner.entry))
            tul_log_error(kTag, "Could not broadcast the log insert event\n");
        ++inserted;
    }
    tul_log_info(kTag, "Incremental sync: inserted %zu, skipped %zu, tombstones applied %zu\n", inserted, skipped,
                 tombstone_count);
    return true;
}

// Whatever the peers published while the broker was away may have been lost, so a sync is
// requested from the ordinary watermarks.
bool LogTraffic::on_broker_online(json_object *) { return request_sync(); }

// Can be called again with other settings: the running thread is stopped first, and the limit is
// set before either mode starts purging.
bool LogTraffic::start_purging(std::int64_t max_logcount, std::optional<std::int64_t> interval_s) {
    stop_purging();
    db_.set_max_logcount(max_logcount);
    if (!interval_s) {
        tul_log_info(kPurgeTag, "Configuration opted for inline autopurging\n");
        db_.set_inline_purge(true);
        return true;
    }
    tul_log_info(kPurgeTag, "Configuration opted for periodic autopurging\n");
    // Switched off explicitly, since an earlier call may have chosen inline purging.
    db_.set_inline_purge(false);
    // An interval of 0 would hold the log lock in a busy loop.
    const std::chrono::seconds interval(*interval_s > 0 ? *interval_s : 1);
    auto purger = std::make_shared<Purger>();
    try {
        // The thread holds the shared state, not this object.
        purger->thread = std::thread([purger_state = purger, &db = db_, interval] {
            std::unique_lock lock(purger_state->mutex);
            while (!purger_state->stop) {
                // The purge runs without the mutex, so stop_purging can set its flag and start its
                // timed wait in the meantime.
                lock.unlock();
                db.purge();
                lock.lock();
                // The predicate is tested before sleeping, so a stop requested during the purge
                // ends the loop without waiting out the interval.
                purger_state->changed.wait_for(lock, interval, [&] { return purger_state->stop; });
            }
            purger_state->done = true;
            purger_state->changed.notify_all();
        });
    } catch (const std::system_error &error) {
        // purger_ has not been assigned yet, so a later stop_purging finds nothing to stop.
        tul_log_error(kPurgeTag, "Could not start the autopurge thread (%d): %s\n", error.code().value(),
                      error.what());
        return false;
    }
    purger_ = std::move(purger);
    tul_log_info(kPurgeTag, "Started autopurge thread to run every %llis\n",
                 static_cast<long long>(interval.count()));
    return true;
}

void LogTraffic::stop_purging() {
    if (!purger_)
        return;
    // Moving the pointer out leaves purger_ empty, which makes a second call, such as the one from
    // the destructor, return at once.
    std::shared_ptr<Purger> purger = std::move(purger_);
    bool done;
    {
        std::unique_lock lock(purger->mutex);
        purger->stop = true;
        purger->changed.notify_all();
        done = purger->changed.wait_for(lock, kPurgeStopDeadline, [&] { return purger->done; });
    }
    if (done) {
        // The thread has left its loop and has only to return, so this join is short.
        purger->thread.join();
    } else {
        tul_log_error(kPurgeTag, "The autopurge thread did not stop in time\n");
        // Destroying a std::thread that is still joinable ends the process, so a thread that
        // missed the deadline is let go. Its own reference keeps the Purger alive until it
        // finishes.
        purger->thread.detach();
    }
}

} // namespace distridb
