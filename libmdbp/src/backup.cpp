// Backups of the module's databases: images written with VACUUM INTO, the
// member list and the metadata packed into one tar archive; a restore goes
// through the server as one transaction of the SQL difference.
#include <libmdbp/backup.h>

#include "backup_archive.hpp"
#include "local_db.hpp"
#include "status.hpp"

#include <libmdbp/log.h>
#include <libmdbp/member.h>
#include <libmdbp/sql.h>

#include <libtul/handles.hpp>

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using mdbp::LocalDb;

// Deleters for the owners below. An owner of a statement is declared after the owner of its
// database, so the statement is finalized first.
struct DbClose {
    void operator()(sqlite3 *db) const { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, DbClose>;
struct StmtFinalize {
    void operator()(sqlite3_stmt *statement) const { sqlite3_finalize(statement); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalize>;

// The files of a work directory, "%s/%s.%s".
struct WorkFiles {
    // Names are fixed, so create, unpack and restore find the same files from the directory alone:
    // "/tmp/b" gives "/tmp/b/sql.bak".
    explicit WorkFiles(const std::string &dir)
        : sql(dir + "/sql.bak"), log(dir + "/log.bak"), meta(dir + "/meta.bak"), metadata(dir + "/metadata.json"),
          diff(dir + "/diff.sql") {}
    std::string sql, log, meta, metadata, diff;
    // Unlinks just these five names. Missing files are ignored, and rmdir fails on a directory
    // that still holds something else, which then stays.
    void remove_all(const std::string &dir) const {
        for (const std::string *path : {&sql, &log, &meta, &metadata, &diff})
            ::unlink(path->c_str());
        ::rmdir(dir.c_str());
    }
};

// Frees the statement on every return path. The record starts zeroed, so it can be freed even if
// preparing it failed.
struct Statement {
    mdbp_statement record{};
    ~Statement() { mdbp_free_statement(&record); }
};

// VACUUM INTO with the path bound, never pasted into the SQL.
bool write_image(LocalDb which, const std::string &path) {
    Statement vacuum;
    if (!mdbp_sql_prepare_statement(&vacuum.record, "VACUUM INTO ?1;") ||
        !mdbp_sql_bind_text(&vacuum.record, 1, path.c_str()))
        return false;
    // No row handler is passed, since VACUUM INTO returns no rows.
    return mdbp::run_local_statement(which, vacuum.record, nullptr);
}

bool exec(sqlite3 *db, const char *sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// Handler for mdbp_meta_get_member_status: arg is the prepared insert from write_members, used
// again for each member.
int insert_member(const mdbp_member *member, void *arg) {
    auto *insert = static_cast<sqlite3_stmt *>(arg);
    // A statement that has been stepped must be reset before SQLite accepts new bindings.
    sqlite3_reset(insert);
    // SQLITE_TRANSIENT makes SQLite copy the text, because the member record may be read only
    // during this call while the bindings outlive it.
    sqlite3_bind_text(insert, 1, member->hostname, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, member->serialno, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 3, member->name, -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(insert, 4, member->port);
    sqlite3_bind_int(insert, 5, member->connection_method);
    sqlite3_bind_int(insert, 6, member->resolve_mechanism);
    // A member that cannot be written is left out; the others still are.
    sqlite3_step(insert);
    return 1;
}

// Writes the member list as a small SQLite database. All inserts run in one transaction, so the
// file is committed once and not once per member.
bool write_members(const std::string &path) {
    sqlite3 *raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // Takes ownership before rc is checked: SQLite usually hands out a handle even when opening
    // fails, and it must still be closed.
    Db db(raw);
    if (rc != SQLITE_OK ||
        !exec(db.get(), "CREATE TABLE member (hostname TEXT PRIMARY KEY,serialno TEXT,name TEXT,port INTEGER,"
                        "connection_method INTEGER,resolve_mechanism INTEGER)") ||
        !exec(db.get(), "BEGIN TRANSACTION;"))
        return false;
    sqlite3_stmt *insert = nullptr;
    if (sqlite3_prepare_v2(db.get(),
                           "INSERT INTO member (hostname,serialno,name,port,connection_method,resolve_mechanism) "
                           "VALUES (?,?,?,?,?,?)",
                           -1, &insert, nullptr) != SQLITE_OK)
        return false;
    Stmt owner(insert);
    // A module that cannot reach the server writes an empty member list.
    mdbp_meta_get_member_status(insert_member, insert);
    // Finalizes the insert before COMMIT, so no statement is still open when the transaction ends.
    // The raw pointer must not be used after this.
    owner.reset();
    return exec(db.get(), "COMMIT;");
}

// Writes all five keys each time, with false for a part left out, because mdbp_backup_unpack
// refuses metadata that lacks one of them. A null sw_version is stored as an empty text.
bool write_metadata(const std::string &path, const char *sw_version, bool log, bool meta) {
    tul::JsonPtr object(json_object_new_object());
    if (!object)
        return false;
    json_object_object_add(object.get(), "time", json_object_new_int64(static_cast<int64_t>(std::time(nullptr))));
    json_object_object_add(object.get(), "sw_version", json_object_new_string(sw_version ? sw_version : ""));
    json_object_object_add(object.get(), "sql", json_object_new_boolean(1));
    json_object_object_add(object.get(), "log", json_object_new_boolean(log));
    json_object_object_add(object.get(), "meta", json_object_new_boolean(meta));
    return json_object_to_file_ext(path.c_str(), object.get(), JSON_C_TO_STRING_PRETTY) == 0;
}

// An empty file is a success with empty text. Inserting no characters sets the fail bit on the
// string stream, not on the file stream, so only a real read error is tested. Restore needs this
// when the two databases do not differ.
bool read_text_file(const std::string &path, std::string &text) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream all;
    all << in.rdbuf();
    if (in.bad())
        return false;
    text = all.str();
    return true;
}

// Asks the open local connection which file it uses, so restore needs no path from its caller. A
// database without a file reports an empty name, which counts as failure.
bool live_sql_path(std::string &path) {
    Statement query;
    if (!mdbp_sql_prepare_statement(&query.record, "SELECT file FROM pragma_database_list WHERE name='main'"))
        return false;
    const bool ok = mdbp::run_local_statement(LocalDb::sql, query.record, [&path](sqlite3_stmt *row) {
        const unsigned char *file = sqlite3_column_text(row, 0);
        // Copied into the string, since SQLite's pointer is valid only until the row is left.
        path = file ? reinterpret_cast<const char *>(file) : "";
        return 1;
    });
    return ok && !path.empty();
}

// Every line of the difference is one statement of one transaction.
bool send_difference(const std::string &text) {
    // Zeroed so that the guard below can free it at any return, also before the first statement is
    // added.
    mdbp_transaction transaction{};
    struct Free {
        mdbp_transaction *t;
        ~Free() { mdbp_free_transaction(t); }
    } free_transaction{&transaction};
    size_t start = 0;
    while (start < text.size()) {
        // Cuts the text at newlines, with or without one at the end: "A;\nB;" gives "A;" for start
        // 0 and end 2, then "B;" from start 3. The last piece sets start past the size, which ends
        // the loop.
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.empty())
            continue;
        // The pointer is filled at once, because the next append may move the statements.
        mdbp_statement *statement = mdbp_sql_transaction_new_statement(&transaction);
        if (statement == nullptr || !mdbp_sql_prepare_statement(statement, line.c_str()))
            return false;
    }
    // With no statements there is nothing to change, so this succeeds without sending a request.
    return transaction.statement_count == 0 || mdbp_sql_run_transaction(&transaction);
}

// Without the CREATE flag a missing file is an error, not a new empty database. The two restore
// helpers below rely on this to skip a part the backup does not hold.
Db open_read_only(const std::string &path) {
    sqlite3 *raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    Db db(raw);
    if (rc != SQLITE_OK)
        return nullptr;
    return db;
}

// Sends only the names back, matched by hostname; the other saved columns are not used. It stops
// at the first failed request and reports nothing to its caller.
void restore_members(const std::string &path) {
    Db db = open_read_only(path);
    sqlite3_stmt *raw = nullptr;
    if (!db || sqlite3_prepare_v2(db.get(), "SELECT name, hostname FROM member", -1, &raw, nullptr) != SQLITE_OK)
        return;
    Stmt rows(raw);
    while (sqlite3_step(rows.get()) == SQLITE_ROW) {
        const auto *name = reinterpret_cast<const char *>(sqlite3_column_text(rows.get(), 0));
        // Text pointers from this row hold until the next step, which comes after the request has
        // been made.
        const auto *hostname = reinterpret_cast<const char *>(sqlite3_column_text(rows.get(), 1));
        if (!mdbp_meta_update_member(hostname ? hostname : "", name ? name : ""))
            return;
    }
}

// Sends one request per entry, in the order SQLite returns the rows. Time and id are kept from the
// backup, so restoring the same log twice does not store entries twice. A failed request ends the
// loop, and the entries already sent remain.
void restore_log(const std::string &path) {
    Db db = open_read_only(path);
    sqlite3_stmt *raw = nullptr;
    if (!db ||
        sqlite3_prepare_v2(db.get(), "SELECT time, id, level, origin, type, data FROM log", -1, &raw, nullptr) !=
            SQLITE_OK)
        return;
    Stmt rows(raw);
    while (sqlite3_step(rows.get()) == SQLITE_ROW) {
        mdbp_log entry{};
        entry.time = sqlite3_column_int64(rows.get(), 0);
        entry.id = sqlite3_column_int64(rows.get(), 1);
        entry.level = sqlite3_column_int(rows.get(), 2);
        entry.origin = sqlite3_column_int(rows.get(), 3);
        entry.type = sqlite3_column_int(rows.get(), 4);
        const auto *data = reinterpret_cast<const char *>(sqlite3_column_text(rows.get(), 5));
        // A NULL column or text that does not parse gives a null object, and the entry is then
        // written with an empty object as its data.
        tul::JsonPtr parsed(data ? json_tokener_parse(data) : nullptr);
        // The entry only borrows the object. parsed releases it after each round, so mdbp_free_log
        // must not be called on this entry.
        entry.data = parsed.get();
        if (!mdbp_log_insert_entry(&entry))
            return;
    }
}

} // namespace

extern "C" int mdbp_backup_create(const char *work_dir, const char *archive_path, bool include_log,
                                  bool include_members, const char *sw_version) {
    if (work_dir == nullptr || archive_path == nullptr)
        return 0;
    const std::string dir(work_dir);
    const WorkFiles files(dir);
    // Leftovers of an earlier run have to go first: VACUUM INTO refuses a target that already has
    // content, and CREATE TABLE would fail on an old member file.
    files.remove_all(dir);
    ::unlink(archive_path);
    ::mkdir(work_dir, 0775);
    // The conditions run from left to right and stop at the first failure, so the metadata is
    // written only after every requested image exists.
    if (!write_image(LocalDb::sql, files.sql) || (include_log && !write_image(LocalDb::log, files.log)) ||
        (include_members && !write_members(files.meta)) ||
        !write_metadata(files.metadata, sw_version, include_log, include_members))
        return 0;
    // Lists only files written above; the optional ones join under the same flags that caused them
    // to be written.
    std::vector<std::string> members = {"sql.bak", "metadata.json"};
    if (include_log)
        members.push_back("log.bak");
    if (include_members)
        members.push_back("meta.bak");
    // A backup the archive step did not finish is no backup.
    if (!mdbp::backup_archive_write(dir, members, archive_path)) {
        ::unlink(archive_path);
        files.remove_all(dir);
        mdbp::set_status(mdbp::kIoError, "Could not write the backup archive");
        return 0;
    }
    files.remove_all(dir);
    return 1;
}

extern "C" int mdbp_backup_unpack(const char *archive_path, const char *work_dir, int64_t *time, char **sw_version) {
    if (archive_path == nullptr || work_dir == nullptr)
        return 0;
    ::mkdir(work_dir, 0775);
    if (!mdbp::backup_archive_extract(archive_path, work_dir))
        return 0;
    const WorkFiles files(work_dir);
    tul::JsonPtr metadata(json_object_from_file(files.metadata.c_str()));
    if (!metadata || !json_object_is_type(metadata.get(), json_type_object))
        return 0;
    json_object *values[5] = {};
    const char *keys[5] = {"time", "sw_version", "sql", "log", "meta"};
    // All five keys must be present, although only the first two values are used here. A key whose
    // value is false passes, as with "log" in a backup without the log.
    for (int i = 0; i < 5; ++i)
        if (!json_object_object_get_ex(metadata.get(), keys[i], &values[i]))
            return 0;
    char *version = nullptr;
    if (sw_version != nullptr) {
        // The text belongs to the metadata object, which is released on return, so the caller gets
        // a copy. It is made before either output is set: if memory runs out, both stay as they
        // were and the archive is kept.
        version = strdup(json_object_get_string(values[1]));
        if (version == nullptr)
            return 0;
    }
    if (time != nullptr)
        *time = json_object_get_int64(values[0]);
    if (sw_version != nullptr)
        *sw_version = version;
    ::unlink(archive_path);
    return 1;
}

// The SQL difference goes first and decides the result. Names and log entries follow only once the
// server has accepted it, so a refused transaction leaves them untouched and the work directory in
// place for another attempt.
extern "C" int mdbp_backup_restore(const char *work_dir, bool restore_log_entries, bool restore_member_names) {
    if (work_dir == nullptr)
        return 0;
    const std::string dir(work_dir);
    const WorkFiles files(dir);
    std::string live;
    // The argument order sets the direction: the live database comes first, because its content is
    // to become that of the backup.
    if (!live_sql_path(live) || !sqldiff_generate_diff(live.c_str(), files.sql.c_str(), files.diff.c_str()))
        return 0;
    std::string difference;
    // The result is kept so that the difference file is removed whether or not it could be read.
    const bool read = read_text_file(files.diff, difference);
    ::unlink(files.diff.c_str());
    if (!read || !send_difference(difference))
        return 0;
    // The metadata flags are not consulted: if the backup has no such file, opening it fails and
    // the step does nothing.
    if (restore_member_names)
        restore_members(files.meta);
    if (restore_log_entries)
        restore_log(files.log);
    files.remove_all(dir);
    return 1;
}
