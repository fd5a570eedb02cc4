// What each MDBP request does to the databases, and the events it pushes
// to every client.
#include "server/request_handlers.hpp"

#include "db/changeset_event.hpp"
#include "db/log_db.hpp"
#include "db/meta_db.hpp"
#include "db/sql_db.hpp"
#include "dbtalk/log_traffic.hpp"
#include "dbtalk/replication.hpp"
#include "members/member_service.hpp"
#include "server/mdbp_server.hpp"
#include "server/request_parse.hpp"

#include <libmdbp/protocol.hpp>
#include <libtul/log.h>

namespace distridb {

namespace {

// Turns a decoded request into calls on the databases and services, then answers the client that
// sent it. Transactions take the longest path: the parsed request joins a commit group,
// commit_group runs the group and records its change sets, and deliver_group announces them to the
// peers and sends answers and events together. The other database requests run at once on the
// calling thread, while member changes go to the member service with a callback for the answer.
// The returned bool tells the server whether to keep the connection, so a request that fails in
// the database still returns true once its answer is written.
constexpr const char *kTag = "MDBP-SERVER";
constexpr const char *kMalformed = "Malformed request packet";

// An answer carries the request's code plus one, so kLogInsert (0x20) is answered as 0x21. The
// number after a request code therefore has to stay free. The three event codes go out as they
// are.
enum : std::uint8_t {
    kTransaction = 0x10,
    kLocalStatement = 0x12,
    kLogInsert = 0x20,
    kLogDelete = 0x22,
    kMemberStatus = 0x30,
    kMemberInsert = 0x32,
    kMemberDelete = 0x34,
    kMemberUpdate = 0x36,
    kSqlEvent = 0x40,
    kLogEvent = 0x41,
    kMetaEvent = 0x42,
};

// The rowid is present in failures too, where the malformed-request paths pass 0, so clients find
// the same three keys in each SQL answer.
tul::JsonPtr sql_result(int status, const std::string &message, std::int64_t rowid) {
    tul::JsonPtr result(json_object_new_object());
    json_object_object_add(result.get(), "status", json_object_new_int(status));
    json_object_object_add(result.get(), "msg", json_object_new_string(message.c_str()));
    json_object_object_add(result.get(), "rowid", json_object_new_int64(rowid));
    return result;
}

tul::JsonPtr short_result(int status, const char *message) {
    tul::JsonPtr result(json_object_new_object());
    json_object_object_add(result.get(), "status", json_object_new_int(status));
    json_object_object_add(result.get(), "msg", json_object_new_string(message));
    return result;
}

// Frees what the record holds on every way out of the handler, including a failed parse. The
// record itself lives on the stack, so it must be zeroed before the owner is declared and must
// outlive it.
struct TransactionOwner {
    mdbp_transaction *transaction;
    ~TransactionOwner() { mdbp_free_transaction(transaction); }
};

struct StatementOwner {
    mdbp_statement *statement;
    ~StatementOwner() { mdbp_free_statement(statement); }
};

struct LogOwner {
    mdbp_log *entry;
    ~LogOwner() { mdbp_free_log(entry); }
};

} // namespace

// False for an unknown type ends the connection without an answer. The lambda adds one to the
// request type, so the member service can answer without knowing the protocol codes.
bool RequestHandlers::handle(int slot, std::uint8_t type, json_object *payload) {
    auto respond = [this, slot, type](json_object *answer) {
        return s_.server.respond(slot, static_cast<std::uint8_t>(type + 1), answer);
    };
    switch (type) {
    case kTransaction: return transaction(slot, payload);
    case kLocalStatement: return local_statement(slot, payload);
    case kLogInsert: return log_insert(slot, payload);
    case kLogDelete: return log_delete(slot, payload);
    case kMemberStatus: return member_status(slot);
    case kMemberInsert: return s_.members.insert(payload, respond);
    case kMemberUpdate: return s_.members.update(payload, respond);
    case kMemberDelete: return s_.members.remove(payload, respond);
    default: return false;
    }
}

// Both callbacks reach the services through s_, which is declared before groups_ and so is already
// set when the groups are built.
RequestHandlers::RequestHandlers(Services services)
    : s_(services), groups_([this](const auto &group) { commit_group(group); },
                            [this](const auto &group) { deliver_group(group); }) {}

bool RequestHandlers::transaction(int slot, json_object *payload) {
    mdbp_transaction transaction{};
    TransactionOwner owner{&transaction};
    if (!parse_transaction(payload, transaction)) {
        tul::JsonPtr answer = sql_result(1, kMalformed, 0);
        return s_.server.respond(slot, kTransaction + 1, answer.get());
    }
    // This record and the transaction it points to stay on this stack while another thread may be
    // working on them. submit must therefore not return before deliver_group has set pending.sent,
    // which is read right after it.
    PendingTransaction pending;
    pending.slot = slot;
    pending.run.transaction = &transaction;
    // Answered, replicated and told to the clients by whichever thread
    // commits the group it joins.
    groups_.submit(pending);
    return pending.sent;
}

// Runs the group in one call and records its change sets in one append. The callback matches
// done[i], entries[i] and group[i] by index, so the order of runs must stay that of the group.
void RequestHandlers::commit_group(const std::vector<CommitGroups::Item *> &group) {
    std::vector<TransactionRun *> runs;
    runs.reserve(group.size());
    for (CommitGroups::Item *item : group)
        runs.push_back(&static_cast<PendingTransaction *>(item)->run);
    // The entries are recorded while the SQL lock is held, so log
    // positions follow the order of the commits.
    s_.sql.run_group(runs.data(), runs.size(), [&](TransactionRun *const *done, std::size_t count) {
        // A failed transaction keeps an empty element here rather than being left out, so the
        // positions still match. With three runs of which the second failed, data[1] is empty and
        // data[2] belongs to the third.
        std::vector<MetaDb::EntryData> data(count);
        std::vector<Entry> entries(count);
        for (std::size_t i = 0; i < count; ++i)
            if (done[i]->ok)
                data[i] = {done[i]->changes.data(), done[i]->changes.size()};
        const bool recorded = s_.meta.append_local_entries(kEntrySql, data.data(), count, entries.data());
        for (std::size_t i = 0; i < count; ++i) {
            auto *pending = static_cast<PendingTransaction *>(group[i]);
            if (recorded)
                s_.replication.note_local(entries[i]);
            // Kept for deliver_group, which runs later and has to know whether there is an entry
            // to announce.
            pending->recorded = recorded;
            pending->entry = std::move(entries[i]);
        }
    });
}

void RequestHandlers::deliver_group(const std::vector<CommitGroups::Item *> &group) {
    // Each client's frames in the order they would go out one by one (the
    // requester's answer, then the new position, then the SQL event), but
    // one write per client for the whole group: each write wakes a reader.
    MdbpServer::Outbox outbox;
    bool events = false, positions = false;
    for (CommitGroups::Item *item : group) {
        auto *pending = static_cast<PendingTransaction *>(item);
        const TransactionRun &run = pending->run;
        tul::JsonPtr answer = sql_result(run.result.error.code, run.result.error.message, run.result.rowid);
        outbox.to(pending->slot, kTransaction + 1, answer.get());
        // Without captured changes the requester gets its answer and nothing else happens: no
        // announcement, no position and no event.
        if (run.changes.empty())
            continue;
        // Committed is committed: the peers and the other clients learn of
        // it even when the requester can no longer be told.
        if (!pending->recorded || !s_.replication.announce(pending->entry, false, true))
            tul_log_error(kTag, "Could not process the SQL change set in RAFT\n");
        if (pending->recorded && pending->entry.recorded()) {
            // Each entry tells its own position, as one transaction alone would.
            tul::JsonPtr position = s_.replication.local_position_event(pending->entry.at);
            outbox.to_all(kMetaEvent, position.get());
            positions = true;
        }
        // Built even when recording or announcing failed, since the rows are already changed in
        // the local database and clients have to hear of it.
        tul::JsonPtr event = changeset_to_event(run.changes.data(), run.changes.size());
        if (event) {
            outbox.to_all(kSqlEvent, event.get());
            events = true;
        } else {
            tul_log_error(kTag, "Could not broadcast the SQL database event\n");
        }
    }
    const auto sent = s_.server.send(outbox);
    bool all = true;
    // An absent client is no broadcast failure, so only failed writes count here.
    for (MdbpServer::Sent each : sent)
        all = all && each != MdbpServer::Sent::failed;
    // One write carries a client's answer, positions and events together, so a failure cannot be
    // pinned to one kind of frame. Each kind that was queued gets its own message.
    if (positions && !all)
        tul_log_error(kTag, "Could not broadcast META event\n");
    if (events && !all)
        tul_log_error(kTag, "Could not broadcast the SQL database event\n");
    for (CommitGroups::Item *item : group) {
        auto *pending = static_cast<PendingTransaction *>(item);
        // The requester needs more than the absence of a failure. If slot 2 has gone, sent[2] is
        // absent: nothing is logged above, but its handler returns false.
        pending->sent = sent[pending->slot] == MdbpServer::Sent::written;
    }
}

bool RequestHandlers::local_statement(int slot, json_object *payload) {
    mdbp_statement statement{};
    StatementOwner owner{&statement};
    if (!parse_statement(payload, statement)) {
        tul::JsonPtr answer = sql_result(1, kMalformed, 0);
        return s_.server.respond(slot, kLocalStatement + 1, answer.get());
    }
    SqlResult result;
    // Runs directly, outside the commit groups. The outcome goes to the requester alone: nothing
    // is recorded, announced or broadcast here.
    s_.sql.run_statement(statement, &result);
    tul::JsonPtr answer = sql_result(result.error.code, result.error.message, result.rowid);
    return s_.server.respond(slot, kLocalStatement + 1, answer.get());
}

bool RequestHandlers::log_insert(int slot, json_object *payload) {
    mdbp_log entry{};
    LogOwner owner{&entry};
    if (!mdbp::decode_log(payload, entry)) {
        tul_log_error(kTag, "%s\n", kMalformed);
        tul::JsonPtr answer = short_result(1, kMalformed);
        return s_.server.respond(slot, kLogInsert + 1, answer.get());
    }
    bool fresh = false;
    // A repeated entry can be inserted without being fresh. It is then answered with status 0 like
    // the first time, but goes no further.
    const bool inserted = s_.log.insert(entry, &fresh);
    tul::JsonPtr answer = short_result(inserted ? 0 : 1, "");
    // The answer is written before the event is broadcast, so this handler puts the requester's
    // answer ahead of its own event. A failed write does not stop the publishing below, because
    // the entry is stored.
    const bool sent = s_.server.respond(slot, kLogInsert + 1, answer.get());
    // An entry written again (its answer was lost) is stored and told once.
    if (!inserted || !fresh)
        return sent;
    s_.log_traffic.publish_insert(entry);
    if (!broadcast_log_insert(entry))
        tul_log_error(kTag, "Could not broadcast the log insert event\n");
    return sent;
}

bool RequestHandlers::log_delete(int slot, json_object *payload) {
    std::optional<LogDelete> request = parse_log_delete(payload);
    if (!request) {
        tul::JsonPtr answer = short_result(1, kMalformed);
        return s_.server.respond(slot, kLogDelete + 1, answer.get());
    }
    const bool deleted = s_.log.run_delete(*request);
    tul::JsonPtr answer = short_result(deleted ? 0 : 1, "");
    const bool sent = s_.server.respond(slot, kLogDelete + 1, answer.get());
    // Depends on the deletion and not on the answer, so peers are told even if the requester has
    // gone. Clients get no event for a deletion.
    if (deleted)
        s_.log_traffic.publish_delete(*request);
    return sent;
}

bool RequestHandlers::member_status(int slot) {
    tul::JsonPtr members = s_.members.member_status();
    // A null payload would go out as a frame without one, so a missing list is sent as an empty
    // array.
    if (!members)
        members.reset(json_object_new_array());
    return s_.server.respond(slot, kMemberStatus + 1, members.get());
}

// False means either that the change set could not be read, in which case nothing was sent, or
// that some client's write failed after others may have succeeded. Logging is left to the caller,
// unlike in broadcast_meta.
bool RequestHandlers::broadcast_sql_event(const void *changeset, int size) {
    tul::JsonPtr event = changeset_to_event(changeset, size);
    return event && s_.server.broadcast(kSqlEvent, event.get());
}

bool RequestHandlers::broadcast_log_insert(const mdbp_log &entry) {
    tul::JsonPtr event = mdbp::encode_log(entry);
    return event && s_.server.broadcast(kLogEvent, event.get());
}

bool RequestHandlers::broadcast_meta(json_object *event) {
    if (s_.server.broadcast(kMetaEvent, event))
        return true;
    tul_log_error(kTag, "Could not broadcast META event\n");
    return false;
}

} // namespace distridb
