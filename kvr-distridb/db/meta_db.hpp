#pragma once

// The meta database: the replicated member table, the local replication
// position, and an attached in-memory part with each member's last known
// position and the replication log.
#include "db/db_connection.hpp"
#include "db/log_position.hpp"

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace distridb {

struct MemberData {
    std::string hostname, serialno, name;
    std::int32_t role = 0;
    Position position;
};

class MetaDb {
  public:
    static constexpr const char *kFileName = "distri-db-meta.db";
    // A journal on disk that survives a crash in the middle of a write.
    static constexpr const char *kPragmas = "PRAGMA journal_mode=WAL;PRAGMA synchronous=NORMAL;";

    // "<dir>/distri-db-meta.db"; false (logged) when dir is too long.
    static bool path_in(std::string_view dir, std::string &path);

    bool open(const std::string &path);
    void close();

    // Whose memberdata row follows the local position.
    void set_local_hostname(std::string hostname);

    bool store_local_serial(const std::string &hostname, const std::string &serialno);

    // Member changes run in one transaction with change capture on "main".
    // A change set that is not empty is recorded as the next local entry
    // (kEntryMeta) in that same transaction and handed out in entry;
    // entry.recorded() is false when nothing changed.
    // store_member renames a known member, else inserts it.
    bool store_member(const std::string &hostname, const std::string &name, const std::string *serialno,
                      Entry &entry);
    bool rename_member(const std::string &hostname, const std::string &name, Entry &entry);
    bool delete_member(const std::string &hostname, Entry &entry);

    // found=false for an unknown member; false only for a database error.
    bool member_data(const std::string &hostname, MemberData &out, bool &found);
    bool local_position(Position &out);

    // Reads the local position and records (term, index + 1) in one
    // transaction: the log row, the local member's memberdata, log_state.
    // Callers on the SQL side hold the SQL lock while calling this.
    bool append_local_entry(int type, const void *bytes, int size, Entry &entry);
    // Several, in order, in one transaction: all are recorded or none.
    // An item without bytes records nothing (its entry stays unrecorded).
    struct EntryData {
        const void *bytes = nullptr;
        int size = 0;
    };
    bool append_local_entries(int type, const EntryData *items, std::size_t count, Entry *entries);
    // An entry received from a peer, recorded at its own position; the
    // local position only moves forward (a concurrent or late entry leaves
    // it where it is). A concurrent entry may take a position that is
    // already in the log: the one recorded first stays.
    bool append_entry(Position at, int type, const void *bytes, int size);
    // found=false when the log holds no entry at that position.
    bool log_entry(Position at, int &type, std::string &bytes, bool &found);

    bool update_peer(const std::string &hostname, Position position, const std::string &serialno,
                     bool &position_changed);
    // A peer's meta change set with the conflict rules, then the memory
    // part is filled in for members it added.
    bool apply_changeset(const void *bytes, int size);
    // Empty tables and log_state back at (1, 0, 0).
    bool reset();

    // The local position and the image of member and log_state (the
    // memory part stays out), taken together.
    bool image_out(Position &at, std::string &base64);
    // Installs such an image and rebuilds the memory part for it.
    bool image_in(std::string_view base64);

    // The newest entries the memory log keeps.
    static constexpr std::int64_t kLogKeep = 10000;
    void set_log_keep(std::int64_t keep);
    void set_temp_dir(std::string dir);

  private:
    enum class Change { kStore, kRename, kDelete };
    bool change_member(Change change, const std::string &hostname, const std::string *name,
                       const std::string *serialno, Entry &entry);
    bool change_member_locked(Change change, const std::string &hostname, const std::string *name,
                              const std::string *serialno, std::string &changeset);
    bool read_position_locked(Position &out);
    enum class Origin { kLocal, kPeer };
    bool record_locked(Position at, int type, const void *bytes, int size, Origin origin);
    bool append_local_locked(int type, const void *bytes, int size, Entry &entry);
    void rollback_locked();

    mutable std::mutex mutex_;
    DbPtr db_;
    StatementCache statements_;
    std::string local_hostname_;
    std::int64_t log_keep_ = kLogKeep;
    std::string temp_dir_ = "/tmp";
};

} // namespace distridb
