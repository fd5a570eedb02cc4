// The meta database: the replicated member table, the local replication
// position, and the in-memory replication log and member positions.
#include "db/meta_db.hpp"
#include "db/db_image.hpp"

#include <libtul/log.h>

namespace distridb {

namespace {

constexpr const char *kTag = "DATABASE-META";
constexpr const char *kRaftTag = "DBTALK-RAFT";

// Synchronous writes stay on: with them off a crash in the middle of a
// write can leave a corrupt file.
constexpr const char *kSchema =
    "CREATE TABLE IF NOT EXISTS member (hostname STRING PRIMARY KEY NOT NULL,name STRING NOT NULL DEFAULT '',"
    "serialno STRING NOT NULL DEFAULT '');"
    "CREATE TABLE IF NOT EXISTS log_state (id INTEGER PRIMARY KEY NOT NULL,term INTEGER NOT NULL,"
    "log_index INTEGER NOT NULL);"
    "ATTACH DATABASE ':memory:' AS memdb;"
    "CREATE TABLE IF NOT EXISTS memdb.memberdata (hostname STRING PRIMARY KEY NOT NULL,role INTEGER DEFAULT 0,"
    "term INTEGER DEFAULT 0,log_index INTEGER DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS memdb.log (term INTEGER NOT NULL,log_index INTEGER NOT NULL,"
    "command_type INTEGER NOT NULL,command BLOB,PRIMARY KEY (term, log_index));"
    "INSERT INTO memdb.memberdata (hostname) SELECT hostname FROM member;"
    "INSERT OR IGNORE INTO log_state (id, term, log_index) VALUES (1, 0, 0);";
// SQLite accepts a new NOT NULL column only with a default that is not NULL, so existing members
// get an empty serial number here.
constexpr const char *kAddSerialno = "ALTER TABLE member ADD serialno STRING NOT NULL DEFAULT '';";

constexpr const char *kStoreLocalSerial = "UPDATE member SET serialno = ? WHERE hostname = ?";
constexpr const char *kInsertMember = "INSERT OR IGNORE INTO member(hostname, name, serialno) VALUES (?,?,?)";
constexpr const char *kInsertMemberData = "INSERT OR IGNORE INTO memdb.memberdata (hostname) VALUES (?)";
constexpr const char *kRenameMember = "UPDATE member SET name = ? WHERE hostname = ?";
constexpr const char *kDeleteMember = "DELETE FROM member WHERE hostname = ?";
constexpr const char *kDeleteMemberData = "DELETE FROM memdb.memberdata WHERE hostname = ?";
constexpr const char *kMemberData =
    "SELECT member.hostname,member.serialno,member.name,memberdata.role,memberdata.term,memberdata.log_index FROM "
    "member INNER JOIN memberdata ON member.hostname = memberdata.hostname WHERE member.hostname = ?";
constexpr const char *kMemberExists = "SELECT COUNT(*) FROM member WHERE hostname = ?";
constexpr const char *kLocalPosition = "SELECT term, log_index FROM log_state WHERE id = 1";
// memdb.log is a local record that is never replicated: a local entry owns
// its position, a peer's concurrent entry at a taken position is left out.
constexpr const char *kLogAppendLocal = "INSERT OR REPLACE INTO memdb.log VALUES (?,?,?,?)";
constexpr const char *kLogAppendPeer = "INSERT OR IGNORE INTO memdb.log VALUES (?,?,?,?)";
// memdb.log has an implicit rowid that grows with each insert, so trimming goes by order of
// arrival and not by position. With the newest rowid at 1000 and 100 to keep, rows up to 900 go. A
// replaced row takes a new rowid and leaves a gap, so fewer than the kept number can remain.
constexpr const char *kLogTrim = "DELETE FROM memdb.log WHERE rowid <= (SELECT MAX(rowid) FROM memdb.log) - ?";
// Moves the position only to a strictly later one, term before log index. For a new position 3.5,
// a row at 2.9 moves and a row at 3.7 stays. An update that matches no row still counts as
// success. The numbered parameters are used twice but bound once, so the hostname is parameter 3.
constexpr const char *kLogMemberDataForward =
    "UPDATE memdb.memberdata SET term = ?1, log_index = ?2 WHERE hostname = ?3 AND (term < ?1 OR (term = ?1 AND "
    "log_index < ?2))";
constexpr const char *kLogStateForward =
    "UPDATE log_state SET term = ?1, log_index = ?2 WHERE id = 1 AND (term < ?1 OR (term = ?1 AND log_index < ?2))";
// Brings the in-memory table in line with the member table that came with an image: rows of hosts
// no longer listed go, new hosts start from the column defaults, and hosts in both keep their role
// and position.
constexpr const char *kRebuildAfterImage =
    "DELETE FROM memdb.memberdata WHERE hostname NOT IN (SELECT hostname FROM member);"
    "INSERT OR IGNORE INTO memdb.memberdata (hostname) SELECT hostname FROM member;"
    "INSERT OR IGNORE INTO log_state (id, term, log_index) VALUES (1, 0, 0);";
// Copies the position in log_state to one member's in-memory row. image_in uses it for the local
// host, whose row would otherwise still hold the position from before the image.
constexpr const char *kLocalMemberPosition =
    "UPDATE memdb.memberdata SET term = (SELECT term FROM log_state WHERE id = 1), log_index = (SELECT log_index "
    "FROM log_state WHERE id = 1) WHERE hostname = ?";
constexpr const char *kLogMemberData = "UPDATE memdb.memberdata SET term = ?, log_index = ? WHERE hostname = ?";
constexpr const char *kLogState = "UPDATE log_state SET term = ?, log_index = ? WHERE id = 1";
// The position is stored as given, lower ones included. The extra condition leaves a row with
// equal values unmatched, so the change count tells whether the position moved. IS NOT also
// compares correctly with NULL, which these columns allow.
constexpr const char *kPeerPosition = "UPDATE memdb.memberdata SET term = ?, log_index = ? WHERE hostname = ? AND "
                                      "(term IS NOT ? OR log_index IS NOT ?)";
constexpr const char *kPeerSerial = "UPDATE member SET serialno = ? WHERE hostname = ? AND serialno != ?";
// Gives members that a change set added their in-memory row. Rows of members it deleted stay
// behind, unlike in kRebuildAfterImage, and the inner join in kMemberData hides them.
constexpr const char *kRebuildMemory = "INSERT OR IGNORE INTO memdb.memberdata (hostname) SELECT hostname FROM member;"
                                       "INSERT OR IGNORE INTO log_state (id, term, log_index) VALUES (1, 0, 0);";
// VACUUM comes after COMMIT because SQLite refuses it inside a transaction. The log_state row is
// put back in the same transaction that deletes it, since a local append fails when it finds no
// row to count on from.
constexpr const char *kReset = "BEGIN TRANSACTION;DELETE FROM member;DELETE FROM log_state;DELETE FROM "
                               "memdb.memberdata;DELETE FROM memdb.log;INSERT OR IGNORE INTO log_state (id, term, "
                               "log_index) VALUES (1, 0, 0);COMMIT;VACUUM;";
constexpr const char *kReadLog = "SELECT command_type, command FROM memdb.log WHERE term = ? AND log_index = ?";

// SQLite requires a session to be deleted before its connection is closed. The owner is a local of
// change_member_locked, which runs under the lock, so the session ends before close() can get in.
struct DeleteSession {
    void operator()(sqlite3_session *session) const { sqlite3session_delete(session); }
};
using SessionPtr = std::unique_ptr<sqlite3_session, DeleteSession>;

// One prepared statement; a failed prepare or bind makes every later
// call fail, so a chain of binds is checked once at the end.
class Query {
  public:
    Query(sqlite3 *db, const char *sql) : db_(db) {
        sqlite3_stmt *raw = nullptr;
        rc_ = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
        owned_.reset(raw);
        statement_ = raw;
        // SQLite reports success with a null statement for text that holds no SQL. Turning that
        // into an error here keeps the binds and step() away from a null statement.
        if (rc_ == SQLITE_OK && !statement_)
            rc_ = SQLITE_MISUSE;
    }
    // A statement of the hot path, prepared once and kept.
    Query(sqlite3 *db, StatementCache &cache, const char *sql) : db_(db), lease_(cache.get(sql, rc_)) {
        statement_ = lease_.get();
        if (rc_ == SQLITE_OK && !statement_)
            rc_ = SQLITE_MISUSE;
    }
    // A null pointer would bind NULL, not an empty text, and the NOT NULL columns would refuse it;
    // a default string_view has such a pointer. SQLITE_TRANSIENT makes SQLite take its own copy,
    // so the caller's text may be a temporary.
    Query &text(int index, std::string_view value) {
        if (rc_ == SQLITE_OK)
            rc_ = sqlite3_bind_text(statement_, index, value.data() ? value.data() : "",
                                    static_cast<int>(value.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Query &int64(int index, std::int64_t value) {
        if (rc_ == SQLITE_OK)
            rc_ = sqlite3_bind_int64(statement_, index, value);
        return *this;
    }
    // Empty input is bound as a blob of length zero, because a null pointer would bind NULL.
    // column_blob gives an empty string back for it.
    Query &blob(int index, const void *bytes, int size) {
        if (rc_ == SQLITE_OK)
            rc_ = size > 0 ? sqlite3_bind_blob(statement_, index, bytes, size, SQLITE_TRANSIENT)
                           : sqlite3_bind_zeroblob(statement_, index, 0);
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE or the error.
    int step() {
        // The result of each step stays in rc_, and the binds act only while it is SQLITE_OK. All
        // parameters must therefore be bound before the first step; a bind after a row would be
        // skipped silently.
        if (rc_ != SQLITE_OK && rc_ != SQLITE_ROW && rc_ != SQLITE_DONE)
            return rc_;
        rc_ = sqlite3_step(statement_);
        return rc_;
    }
    // Stepped to completion, rows ignored.
    bool run() {
        int rc;
        while ((rc = step()) == SQLITE_ROW) {
        }
        return rc == SQLITE_DONE;
    }
    // The text is fetched before its length, as fetching may convert the value and the length must
    // be that of the converted form. The result is a copy, because SQLite's pointer is good only
    // until the next step or the end of the statement. NULL becomes an empty string.
    std::string column_text(int column) const {
        const unsigned char *text = sqlite3_column_text(statement_, column);
        return text ? std::string(reinterpret_cast<const char *>(text),
                                  static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)))
                    : std::string();
    }
    std::string column_blob(int column) const {
        const void *bytes = sqlite3_column_blob(statement_, column);
        int size = sqlite3_column_bytes(statement_, column);
        return bytes && size > 0 ? std::string(static_cast<const char *>(bytes), static_cast<std::size_t>(size))
                                 : std::string();
    }
    std::int64_t column_int64(int column) const { return sqlite3_column_int64(statement_, column); }
    int rc() const { return rc_; }
    // SQLite counts per connection, for the last INSERT, UPDATE or DELETE that finished. Read this
    // before another such statement runs, even one from a different Query.
    int changes() const { return sqlite3_changes(db_); }

  private:
    sqlite3 *db_;
    // Must stay declared before lease_. Members are initialised in order of declaration, and the
    // constructor for kept statements hands rc_ to the cache while lease_ is being built.
    int rc_ = SQLITE_OK;
    StatementPtr owned_;
    StatementLease lease_{nullptr};
    sqlite3_stmt *statement_ = nullptr;
};

void log_db_error(sqlite3 *db) {
    tul_log_error(kTag, "Database error (%d): %s\n", sqlite3_errcode(db), sqlite3_errmsg(db));
}

} // namespace

bool MetaDb::path_in(std::string_view dir, std::string &path) { return db_path_in(dir, kFileName, path, "DATABASE"); }

// Prepares the new connection completely before taking the lock, so a failed open leaves the
// current database in use. The schema script also attaches the in-memory database and gives each
// stored member a row there; replication log and member positions thus start afresh with each
// open.
bool MetaDb::open(const std::string &path) {
    DbPtr db = db_open(path, kPragmas);
    if (!db)
        return false;
    char *error = nullptr;
    int rc = sqlite3_exec(db.get(), kSchema, nullptr, nullptr, &error);
    SqliteText error_owner(error);
    if (rc != SQLITE_OK) {
        tul_log_error(kTag, "Could not create the meta database schema (%d): %s\n", rc,
                      error ? error : sqlite3_errstr(rc));
        return false;
    }
    // Files from before the serial number column gain it; on newer ones
    // this fails, which is expected.
    sqlite3_exec(db.get(), kAddSerialno, nullptr, nullptr, nullptr);
    std::lock_guard lock(mutex_);
    // The kept statements belong to the old connection, so they go before it is replaced. The
    // cache is then pointed at the new one. close() keeps the same order.
    statements_.reset();
    db_ = std::move(db);
    statements_.reset(db_.get());
    return true;
}

void MetaDb::close() {
    std::lock_guard lock(mutex_);
    statements_.reset();
    db_.reset();
}

void MetaDb::set_local_hostname(std::string hostname) {
    std::lock_guard lock(mutex_);
    local_hostname_ = std::move(hostname);
}

// Writes the column without a session and without a log entry, so this change is not recorded for
// replication. A hostname that is not in the table matches no row and still returns true.
bool MetaDb::store_local_serial(const std::string &hostname, const std::string &serialno) {
    std::lock_guard lock(mutex_);
    if (!db_)
        return false;
    Query query(db_.get(), kStoreLocalSerial);
    if (!query.text(1, serialno).text(2, hostname).run()) {
        log_db_error(db_.get());
        return false;
    }
    return true;
}

// SQLite ends the transaction itself on some errors, and a rollback without one would be an error
// of its own. Autocommit is off only while a transaction is open, so this can be called after any
// failure.
void MetaDb::rollback_locked() {
    if (!sqlite3_get_autocommit(db_.get()))
        db_rollback(db_.get());
}

bool MetaDb::store_member(const std::string &hostname, const std::string &name, const std::string *serialno,
                          Entry &entry) {
    return change_member(Change::kStore, hostname, &name, serialno, entry);
}

bool MetaDb::rename_member(const std::string &hostname, const std::string &name, Entry &entry) {
    return change_member(Change::kRename, hostname, &name, nullptr, entry);
}

bool MetaDb::delete_member(const std::string &hostname, Entry &entry) {
    return change_member(Change::kDelete, hostname, nullptr, nullptr, entry);
}

// The common path of store, rename and delete: run the statements under a session, take the change
// set, append it as a meta entry, commit. Success with an unrecorded entry means that nothing
// changed, such as a rename to the same name or the deletion of an unknown host. On failure the
// entry is cleared, because its position was rolled back.
bool MetaDb::change_member(Change change, const std::string &hostname, const std::string *name,
                           const std::string *serialno, Entry &entry) {
    entry = Entry{};
    std::lock_guard lock(mutex_);
    if (!db_)
        return false;
    std::string changeset;
    if (!db_begin(db_.get()))
        return false;
    bool ok = change_member_locked(change, hostname, name, serialno, changeset);
    // The entry goes into the same transaction: a member change is never
    // committed without its place in the log, nor the other way round.
    if (ok && !changeset.empty())
        ok = append_local_locked(kEntryMeta, changeset.data(), static_cast<int>(changeset.size()), entry);
    if (ok && !db_commit(db_.get()))
        ok = false;
    if (!ok) {
        rollback_locked();
        entry = Entry{};
    }
    return ok;
}

// Inside a transaction; the change set is taken before anything else
// (the log position) is written, so it holds the member table only.
bool MetaDb::change_member_locked(Change change, const std::string &hostname, const std::string *name,
                                  const std::string *serialno, std::string &changeset) {
    sqlite3 *db = db_.get();
    sqlite3_session *raw = nullptr;
    // The session watches the main database only, so writes to memdb.memberdata never get into the
    // change set. It sees only what is written after the attach below, which is why both come
    // before the member statements.
    int rc = sqlite3session_create(db, "main", &raw);
    SessionPtr session(raw);
    if (rc != SQLITE_OK) {
        tul_log_error("SQL", "Could not create the database session object (%d): %s\n", rc, sqlite3_errmsg(db));
        return false;
    }
    rc = sqlite3session_attach(session.get(), nullptr);
    if (rc != SQLITE_OK) {
        tul_log_error("SQL", "Could not set the session object to listen to all tables (%d): %s\n", rc,
                      sqlite3_errmsg(db));
        return false;
    }
    bool ok = false;
    switch (change) {
    case Change::kStore: {
        Query exists(db, kMemberExists);
        // COUNT(*) gives one row even for an unknown host, so any other result is an error, and ok
        // is still false on the way out.
        if (exists.text(1, hostname).step() != SQLITE_ROW)
            break;
        // A known member only gets the new name; the serial number passed in is not used. Changes
        // to it go through store_local_serial or update_peer.
        if (exists.column_int64(0) > 0) {
            ok = Query(db, kRenameMember).text(1, *name).text(2, hostname).run();
            break;
        }
        // Never NULL: the column is NOT NULL and the insert ignores what
        // breaks a constraint, so NULL would drop the member silently.
        ok = Query(db, kInsertMember).text(1, hostname).text(2, *name).text(3, serialno ? *serialno : "").run() &&
             Query(db, kInsertMemberData).text(1, hostname).run();
        break;
    }
    case Change::kRename: ok = Query(db, kRenameMember).text(1, *name).text(2, hostname).run(); break;
    case Change::kDelete:
        ok = Query(db, kDeleteMember).text(1, hostname).run() && Query(db, kDeleteMemberData).text(1, hostname).run();
        break;
    }
    if (!ok) {
        log_db_error(db);
        return false;
    }
    int size = 0;
    void *bytes = nullptr;
    rc = sqlite3session_changeset(session.get(), &size, &bytes);
    // The caller owns the buffer that SQLite allocated. Taking it over before the result is
    // checked frees it on the error path too.
    SqliteText owner(static_cast<char *>(bytes));
    if (rc != SQLITE_OK) {
        tul_log_error(kTag, "Database error (%d): %s\n", rc, sqlite3_errstr(rc));
        return false;
    }
    if (size > 0)
        changeset.assign(static_cast<const char *>(bytes), static_cast<std::size_t>(size));
    return true;
}

// Returns false only for a failure. An unknown host is a success with found false and out
// untouched, so callers need to look at both. A member without an in-memory row also counts as not
// found, because of the inner join.
bool MetaDb::member_data(const std::string &hostname, MemberData &out, bool &found) {
    found = false;
    std::lock_guard lock(mutex_);
    if (!db_)
        return false;
    Query query(db_.get(), kMemberData);
    int rc = query.text(1, hostname).step();
    if (rc == SQLITE_DONE)
        return true;
    if (rc != SQLITE_ROW) {
        log_db_error(db_.get());
        return false;
    }
    out.hostname = query.column_text(0);
    out.serialno = query.column_text(1);
    out.name = query.column_text(2);
    out.role = static_cast<std::int32_t>(query.column_int64(3));
    out.position = {query.column_int64(4), query.column_int64(5)};
    found = true;
    return true;
}

bool MetaDb::read_position_locked(Position &out) {
    Query query(db_.get(), statements_, kLocalPosition);
    if (query.step() != SQLITE_ROW)
        return false;
    out = {query.column_int64(0), query.column_int64(1)};
    return true;
}

bool MetaDb::local_position(Position &out) {
    std::lock_guard lock(mutex_);
    return db_ && read_position_locked(out);
}

// Inside a transaction.
bool MetaDb::record_locked(Position at, int type, const void *bytes, int size, Origin origin) {
    sqlite3 *db = db_.get();
    // A local entry takes its position outright, while a peer's may only move the local position
    // forward. With the local position at 2.10, a peer's entry 2.8 is logged if that place is free
    // and the position stays; a peer's 3.1 moves it to 3.1.
    const bool local = origin == Origin::kLocal;
    // One statement at a time: a kept statement is handed out once.
    bool ok = Query(db, statements_, local ? kLogAppendLocal : kLogAppendPeer)
                  .int64(1, at.term)
                  .int64(2, at.log_index)
                  .int64(3, type)
                  .blob(4, bytes, size)
                  .run();
    ok = ok && Query(db, statements_, kLogTrim).int64(1, log_keep_).run();
    // The local host's member row and log_state get the same position in one transaction. If the
    // local host has no row yet, the first update matches nothing and is no failure.
    ok = ok && Query(db, statements_, local ? kLogMemberData : kLogMemberDataForward)
                   .int64(1, at.term)
                   .int64(2, at.log_index)
                   .text(3, local_hostname_)
                   .run();
    ok = ok && Query(db, statements_, local ? kLogState : kLogStateForward)
                   .int64(1, at.term)
                   .int64(2, at.log_index)
                   .run();
    if (!ok)
        log_db_error(db);
    return ok;
}

// Inside a transaction.
bool MetaDb::append_local_locked(int type, const void *bytes, int size, Entry &entry) {
    Position prev;
    if (!read_position_locked(prev)) {
        tul_log_error(kRaftTag, "Could not get the local log state\n");
        return false;
    }
    // A local entry keeps the term and takes the next index, 2.11 after 2.10. The read sees what
    // this transaction has already written, so several appends in a row get consecutive positions.
    const Position at{prev.term, prev.log_index + 1};
    if (!record_locked(at, type, bytes, size, Origin::kLocal)) {
        tul_log_error(kRaftTag, "Could not commit the entry (%lli.%lli) in the log\n", static_cast<long long>(at.term),
                      static_cast<long long>(at.log_index));
        return false;
    }
    entry.prev = prev;
    entry.at = at;
    entry.type = type;
    entry.bytes.assign(static_cast<const char *>(bytes), static_cast<std::size_t>(size));
    return true;
}

bool MetaDb::append_local_entry(int type, const void *bytes, int size, Entry &entry) {
    const EntryData data{bytes, size};
    return append_local_entries(type, &data, 1, &entry);
}

// Records several changes in one transaction, all or none. The entries array needs room for count
// elements, and each result sits at the index of its item. Starting from 2.10, three items of
// which the second is empty give 2.11, an unrecorded entry and 2.12. If all are empty the call
// succeeds without touching the database, even a closed one.
bool MetaDb::append_local_entries(int type, const EntryData *items, std::size_t count, Entry *entries) {
    bool any = false;
    for (std::size_t i = 0; i < count; ++i) {
        entries[i] = Entry{};
        any = any || (items[i].bytes && items[i].size > 0);
    }
    if (!any)
        return true; // nothing changed, nothing to record
    std::lock_guard lock(mutex_);
    if (!db_ || !db_begin(db_.get()))
        return false;
    bool ok = true;
    for (std::size_t i = 0; ok && i < count; ++i)
        if (items[i].bytes && items[i].size > 0)
            ok = append_local_locked(type, items[i].bytes, items[i].size, entries[i]);
    ok = ok && db_commit(db_.get());
    if (!ok) {
        rollback_locked();
        // Items before the failing one were already filled in, with positions that the rollback
        // has freed for later entries.
        for (std::size_t i = 0; i < count; ++i)
            entries[i] = Entry{};
    }
    return ok;
}

// Records a peer's entry at the position it came with; the change itself is not applied here. If
// the position is taken, the stored entry stays and the call still succeeds.
bool MetaDb::append_entry(Position at, int type, const void *bytes, int size) {
    std::lock_guard lock(mutex_);
    if (!db_ || !db_begin(db_.get()))
        return false;
    bool ok = record_locked(at, type, bytes, size, Origin::kPeer) && db_commit(db_.get());
    if (!ok)
        rollback_locked();
    return ok;
}

// An entry is not found when it was trimmed, was never recorded, or dates from before the last
// open, as the log is held in memory only.
bool MetaDb::log_entry(Position at, int &type, std::string &bytes, bool &found) {
    found = false;
    std::lock_guard lock(mutex_);
    if (!db_)
        return false;
    Query query(db_.get(), kReadLog);
    int rc = query.int64(1, at.term).int64(2, at.log_index).step();
    if (rc == SQLITE_DONE)
        return true;
    if (rc != SQLITE_ROW)
        return false;
    type = static_cast<int>(query.column_int64(0));
    bytes = query.column_blob(1);
    found = true;
    return true;
}

bool MetaDb::update_peer(const std::string &hostname, Position position, const std::string &serialno,
                         bool &position_changed) {
    position_changed = false;
    std::lock_guard lock(mutex_);
    if (!db_ || !db_begin(db_.get()))
        return false;
    sqlite3 *db = db_.get();
    Query peer(db, kPeerPosition);
    bool ok = peer.int64(1, position.term)
                  .int64(2, position.log_index)
                  .text(3, hostname)
                  .int64(4, position.term)
                  .int64(5, position.log_index)
                  .run();
    // Read before the serial number update below, which would replace the count. The caller's flag
    // is set only after the commit, so a rolled back move is not reported.
    const bool changed = ok && peer.changes() > 0;
    ok = ok && Query(db, kPeerSerial).text(1, serialno).text(2, hostname).text(3, serialno).run();
    if (!ok)
        log_db_error(db);
    ok = ok && db_commit(db);
    if (!ok) {
        rollback_locked();
        return false;
    }
    position_changed = changed;
    return true;
}

// Changes the member data only. The replication position and the log stay as they are;
// append_entry records those in a transaction of its own.
bool MetaDb::apply_changeset(const void *bytes, int size) {
    std::lock_guard lock(mutex_);
    if (!db_)
        return false;
    sqlite3 *db = db_.get();
    // One transaction with the rebuild, so a member never arrives without
    // its memberdata row.
    if (!db_begin(db))
        return false;
    int rc = db_apply_changeset(db, bytes, size);
    if (rc != SQLITE_OK) {
        tul_log_error("DATABASE", "Could not apply the meta changeset (%d): %s\n", rc, sqlite3_errmsg(db));
        rollback_locked();
        return false;
    }
    char *error = nullptr;
    rc = sqlite3_exec(db, kRebuildMemory, nullptr, nullptr, &error);
    SqliteText error_owner(error);
    if (rc != SQLITE_OK) {
        tul_log_error("DATABASE", "Could not apply the meta changeset (%d): %s\n", rc,
                      error ? error : sqlite3_errstr(rc));
        rollback_locked();
        return false;
    }
    if (!db_commit(db)) {
        rollback_locked();
        return false;
    }
    return true;
}

bool MetaDb::reset() {
    std::lock_guard lock(mutex_);
    if (!db_)
        return false;
    char *error = nullptr;
    int rc = sqlite3_exec(db_.get(), kReset, nullptr, nullptr, &error);
    SqliteText error_owner(error);
    // VACUUM can fail after the script has committed. The result is then false although the tables
    // are already cleared, and the rollback below finds no open transaction.
    if (rc != SQLITE_OK) {
        tul_log_error(kTag, "Could not reset the meta database (%d): %s\n", rc, error ? error : sqlite3_errstr(rc));
        // A statement that fails stops the script inside its transaction;
        // left open, it would swallow every later change.
        rollback_locked();
        return false;
    }
    return true;
}

void MetaDb::set_log_keep(std::int64_t keep) {
    std::lock_guard lock(mutex_);
    // At least one entry has to stay: the trim runs right after each append, and a limit of 0
    // would delete the entry just written. A new limit takes effect with the next append.
    log_keep_ = keep > 0 ? keep : 1;
}

void MetaDb::set_temp_dir(std::string dir) {
    std::lock_guard lock(mutex_);
    temp_dir_ = std::move(dir);
}

bool MetaDb::image_out(Position &at, std::string &base64) {
    std::lock_guard lock(mutex_);
    // Position and image are read under one hold of the lock, so no change made through this
    // object can fall between them. The position is already set if making the image then fails.
    if (!db_ || !read_position_locked(at)) {
        tul_log_error("DBTAK-SYNC", "Could not get the local term and log index from the meta database\n");
        return false;
    }
    return db_image_out(db_.get(), temp_dir_, base64);
}

bool MetaDb::image_in(std::string_view base64) {
    std::lock_guard lock(mutex_);
    if (!db_ || !db_image_in(db_.get(), temp_dir_, base64))
        return false;
    sqlite3 *db = db_.get();
    char *error = nullptr;
    int rc = sqlite3_exec(db, kRebuildAfterImage, nullptr, nullptr, &error);
    SqliteText error_owner(error);
    // The rebuild runs first because it creates the local host's row if the image brought that
    // member in; the position update would otherwise match nothing.
    if (rc != SQLITE_OK || !Query(db, kLocalMemberPosition).text(1, local_hostname_).run()) {
        tul_log_error("DBTALK-SYNC", "Could not rebuild the in-memory meta database\n");
        return false;
    }
    return true;
}

} // namespace distridb
