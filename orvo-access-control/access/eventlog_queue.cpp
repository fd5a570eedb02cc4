// Where event-log entries wait until the database daemon has them: first a
// small stage in memory, each entry also appended to a journal file and
// synced before its writer goes on, then, while the daemon is away, the
// bounded queue file. One writer thread sends both in order, so that no
// caller waits for the daemon's commit, only for one sync of its own.
#include "eventlog_queue.h"

#include <libmdbp/log.h>
#include <libmdbp/status.h>
#include <libtul/handles.hpp>
#include <libtul/log.h>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

constexpr const char *kTag = "DB";
constexpr const char *kSchema =
    "CREATE TABLE IF NOT EXISTS pending (seq INTEGER PRIMARY KEY AUTOINCREMENT, time INTEGER NOT NULL, "
    "id INTEGER NOT NULL, level INTEGER NOT NULL, origin INTEGER NOT NULL, type INTEGER NOT NULL, "
    "data TEXT NOT NULL);";
// Every queued entry is on disk before the call returns.
constexpr const char *kPragmas = "PRAGMA journal_mode=WAL;PRAGMA synchronous=FULL;";
// What a record costs beyond its data text, for the byte bound.
constexpr std::int64_t kRecordOverhead = 48;
// Entries written per pass before the written ones leave the file: one sync
// per batch, not per entry.
constexpr int kBatch = 64;
// How long the writer waits before it tries a daemon that did not answer.
constexpr auto kRetry = 500ms;
// A full spell logs its first drop and then every this many.
constexpr std::uint64_t kDropReport = 100;
// The stage: entries on their way to the daemon. Past either bound a writer
// waits for room, and past kStageWait its entry goes to the queue file.
constexpr std::size_t kStageEntries = 256;
// The journal's room for lines: far more than a full stage takes.
constexpr std::int64_t kJournalBytes = 1 << 20;
// Longer than the writer takes to send a full stage to a daemon that
// answers; a daemon that does not is an outage, and the file takes over.
constexpr auto kStageWait = 2s;

struct Finalize {
    void operator()(sqlite3_stmt *statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;

enum class Verdict { written, refused, unreachable };

// One attempt at the daemon. A refusal is final and logged; no answer is
// not, and what to do then is the caller's.
Verdict send(const mdbp_log &entry) {
    if (mdbp_log_insert_entry(&entry)) {
        if (mdbp_status() == 0)
            return Verdict::written;
        tul_log_error(kTag, "Error inserting log (%d): %s\n", mdbp_status(), mdbp_status_msg());
        return Verdict::refused;
    }
    return Verdict::unreachable;
}

std::string data_text(const mdbp_log &entry) {
    return entry.data ? json_object_to_json_string_ext(entry.data, JSON_C_TO_STRING_PLAIN) : "{}";
}

struct Row {
    std::int64_t seq = 0;
    std::int64_t size = 0;
    mdbp_log entry{};
    tul::JsonPtr data;
};

// An entry of the stage, as its text: the caller's JSON is not shared with
// the writer thread.
struct Staged {
    mdbp_log entry{}; // data unset
    std::string data;
    std::uint64_t seq = 0; // its line in the journal
};

// The journal: a header with the last line the daemon has, then lines
// written one after the other into room that is already on disk, so that
// the sync of a line writes that line and no file size. Once the stage is
// empty the lines start again at the front; every line carries a number one
// above the line before it and a checksum, so that the run read back at a
// start ends at the first line torn by a crash or left from before.
constexpr std::int64_t kJournalHeader = 4096;
constexpr std::int64_t kJournalRoom = kJournalBytes;
constexpr std::int64_t kJournalEnd = kJournalHeader + kJournalRoom;
// Lines start again at the front only past this, when the stage is empty.
constexpr std::int64_t kJournalRewind = kJournalHeader + kJournalRoom / 2;
// A line's bytes beyond its data text, at most.
constexpr std::size_t kLineOverhead = 128;
constexpr const char *kHeaderFormat = "orvo-stage %020llu\n";
constexpr std::size_t kHeaderLength = 32;

std::uint64_t checksum(const char *text, std::size_t length) {
    std::uint64_t hash = 1469598103934665603ull;
    for (std::size_t i = 0; i < length; ++i) {
        hash ^= static_cast<unsigned char>(text[i]);
        hash *= 1099511628211ull;
    }
    return hash;
}

// "<checksum> <seq> <time> <id> <level> <origin> <type> <data>\n", the
// checksum in 16 hexadecimal digits over what follows it; the plain JSON
// text has no line break.
std::string journal_line(std::uint64_t seq, const mdbp_log &entry, const std::string &data) {
    char head[128];
    std::snprintf(head, sizeof head, "%llu %lld %lld %d %d %d ", static_cast<unsigned long long>(seq),
                  static_cast<long long>(entry.time), static_cast<long long>(entry.id), entry.level, entry.origin,
                  entry.type);
    const std::string body = head + data;
    char sum[20];
    std::snprintf(sum, sizeof sum, "%016llx ", static_cast<unsigned long long>(checksum(body.data(), body.size())));
    return sum + body + "\n";
}

bool parse_journal_line(const std::string &line, Staged &s) {
    if (line.size() < 18 || line[16] != ' ')
        return false;
    char *end = nullptr;
    const std::string sum = line.substr(0, 16);
    const unsigned long long expected = std::strtoull(sum.c_str(), &end, 16);
    if (end != sum.c_str() + 16 || checksum(line.data() + 17, line.size() - 17) != expected)
        return false;
    unsigned long long seq = 0;
    long long time = 0, id = 0;
    int level = 0, origin = 0, type = 0, used = 0;
    if (std::sscanf(line.c_str() + 17, "%llu %lld %lld %d %d %d %n", &seq, &time, &id, &level, &origin, &type,
                    &used) != 6 ||
        used <= 0)
        return false;
    s.seq = seq;
    s.entry.time = time;
    s.entry.id = id;
    s.entry.level = level;
    s.entry.origin = origin;
    s.entry.type = type;
    s.data = line.substr(17 + static_cast<std::size_t>(used));
    return !s.data.empty();
}

struct JournalRead {
    std::uint64_t delivered = 0; // from the header
    std::uint64_t last = 0;      // the last line of the run
    std::vector<Staged> lines;   // the run, the daemon's ones left out
};

JournalRead read_journal(int fd) {
    JournalRead read;
    std::string text;
    char buffer[65536];
    ssize_t got = 0;
    std::int64_t at = 0;
    while (at < kJournalEnd && (got = ::pread(fd, buffer, sizeof buffer, at)) > 0) {
        text.append(buffer, static_cast<std::size_t>(got));
        at += got;
    }
    unsigned long long delivered = 0;
    if (text.size() >= kHeaderLength && std::sscanf(text.c_str(), "orvo-stage %llu", &delivered) == 1)
        read.delivered = delivered;
    if (text.size() <= static_cast<std::size_t>(kJournalHeader))
        return read;
    std::size_t start = static_cast<std::size_t>(kJournalHeader);
    for (std::size_t end = text.find('\n', start); end != std::string::npos; end = text.find('\n', start)) {
        Staged s;
        if (!parse_journal_line(text.substr(start, end - start), s) || (read.last != 0 && s.seq != read.last + 1))
            break;
        read.last = s.seq;
        if (s.seq > read.delivered)
            read.lines.push_back(std::move(s));
        start = end + 1;
    }
    return read;
}

bool pwrite_all(int fd, const char *bytes, std::size_t length, std::int64_t at) {
    std::size_t done = 0;
    while (done < length) {
        const ssize_t wrote = ::pwrite(fd, bytes + done, length - done, at + static_cast<std::int64_t>(done));
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return false;
        done += static_cast<std::size_t>(wrote);
    }
    return true;
}

class Queue {
  public:
    bool open(const std::string &path, EventlogQueueLimits limits) {
        std::lock_guard lock(q_);
        if (db_)
            return true;
        if (!open_file(path)) {
            // A file that is no database at all is put aside: a new queue
            // is better than none.
            std::string aside = path + ".corrupt";
            if (std::rename(path.c_str(), aside.c_str()) != 0 || !open_file(path))
                return false;
            tul_log_error(kTag, "The event log queue '%s' could not be read; it was moved to '%s'\n", path.c_str(),
                          aside.c_str());
        }
        path_ = path;
        limits_ = limits;
        stop_ = false;
        open_journal();
        try {
            writer_ = std::thread([this] { write_loop(); });
        } catch (const std::system_error &error) {
            tul_log_error(kTag, "Could not start the event log queue writer: %s\n", error.what());
            close_file();
            return false;
        }
        if (count_ > 0)
            tul_log_info(kTag, "%lld event log entries wait in '%s' from before\n", static_cast<long long>(count_),
                         path_.c_str());
        return true;
    }

    // What is still staged stays in the journal for the next open.
    void close() {
        {
            std::lock_guard lock(q_);
            stop_ = true;
            wake_.notify_all();
            room_.notify_all();
        }
        if (writer_.joinable())
            writer_.join();
        std::lock_guard sync(sync_);
        std::lock_guard lock(q_);
        stage_.clear();
        stage_bytes_ = 0;
        if (journal_ >= 0) {
            // A writer that staged its entry may not have synced it yet.
            if (synced_lines_ < journal_lines_ && ::fdatasync(journal_) != 0)
                tul_log_error(kTag, "Could not sync the event log stage journal (%d): %s\n", errno,
                              std::strerror(errno));
            synced_lines_ = journal_lines_;
            ::close(journal_);
        }
        journal_ = -1;
        close_file();
        room_.notify_all();
    }

    bool write(const mdbp_log &entry) {
        std::unique_lock q(q_);
        if (!db_) {
            q.unlock();
            return write_unqueued(entry);
        }
        if (journal_ >= 0) {
            const std::string data = data_text(entry);
            const std::size_t line = data.size() + kLineOverhead;
            // A full stage holds its writers back for a while: the log
            // takes entries as fast as the daemon commits them.
            if (count_ == 0 && !outage_ && !stage_room(line))
                room_.wait_for(q, kStageWait, [&] {
                    return stop_ || journal_ < 0 || count_ > 0 || outage_ || stage_room(line);
                });
            if (!db_) {
                q.unlock();
                return write_unqueued(entry);
            }
            // Behind what waits in the file, or into the file when the
            // stage still has no room: the file is always the newer part.
            if (journal_ < 0 || count_ > 0 || outage_ || !stage_room(line))
                return enqueue(entry);
            return stage(q, entry, data);
        }
        // Without a journal every entry is sent by its caller, or queued.
        if (count_ > 0)
            return enqueue(entry);
        q.unlock();
        // Nothing waits: the entry may go straight out, but no entry that
        // fails meanwhile may be queued before it.
        std::lock_guard s(send_);
        q.lock();
        if (count_ > 0)
            return enqueue(entry);
        q.unlock();
        Verdict verdict = send(entry);
        if (verdict != Verdict::unreachable)
            return verdict == Verdict::written;
        q.lock();
        if (!db_)
            return false;
        if (!outage_) {
            outage_ = true;
            tul_log_error(kTag, "Error inserting log (%d): %s\n", mdbp_status(), mdbp_status_msg());
            tul_log_warning(kTag, "Event log entries wait in '%s' until the database answers\n", path_.c_str());
        }
        return enqueue(entry);
    }

    // Staged and queued.
    std::int64_t length() {
        std::lock_guard lock(q_);
        return count_ + static_cast<std::int64_t>(stage_.size());
    }

  private:
    // Today's way without a queue: one attempt.
    static bool write_unqueued(const mdbp_log &entry) {
        Verdict verdict = send(entry);
        if (verdict == Verdict::unreachable)
            tul_log_error(kTag, "Error inserting log (%d): %s\n", mdbp_status(), mdbp_status_msg());
        return verdict == Verdict::written;
    }

    bool open_file(const std::string &path) {
        sqlite3 *db = nullptr;
        int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                                 nullptr);
        if (rc == SQLITE_OK) {
            sqlite3_busy_timeout(db, 5000);
            rc = sqlite3_exec(db, kPragmas, nullptr, nullptr, nullptr);
        }
        if (rc == SQLITE_OK)
            rc = sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr);
        Statement totals;
        if (rc == SQLITE_OK) {
            sqlite3_stmt *raw = nullptr;
            rc = sqlite3_prepare_v2(db, "SELECT COUNT(*), COALESCE(SUM(length(data)), 0) FROM pending", -1, &raw,
                                    nullptr);
            totals.reset(raw);
        }
        if (rc == SQLITE_OK && sqlite3_step(totals.get()) != SQLITE_ROW)
            rc = sqlite3_errcode(db);
        if (rc != SQLITE_OK) {
            tul_log_error(kTag, "Could not open the event log queue '%s' (%d): %s\n", path.c_str(), rc,
                          db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
            totals.reset();
            sqlite3_close(db);
            return false;
        }
        count_ = sqlite3_column_int64(totals.get(), 0);
        bytes_ = sqlite3_column_int64(totals.get(), 1) + count_ * kRecordOverhead;
        totals.reset();
        db_ = db;
        return true;
    }

    void close_file() {
        if (db_)
            sqlite3_close(db_);
        db_ = nullptr;
    }

    // The journal beside the queue file. What an earlier run left in it and
    // the daemon does not have goes to the front of the file: it is older
    // than every queued row. Without a journal there is no stage.
    void open_journal() {
        const std::string name = path_ + "-stage";
        journal_ = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (journal_ < 0) {
            tul_log_error(kTag, "Could not open the event log stage journal '%s' (%d): %s; entries are sent by their "
                                "writers\n",
                          name.c_str(), errno, std::strerror(errno));
            return;
        }
        JournalRead left = read_journal(journal_);
        if (!left.lines.empty()) {
            if (!insert_front(left.lines)) {
                // Kept for the next start rather than lost.
                ::close(journal_);
                journal_ = -1;
                return;
            }
            tul_log_info(kTag, "%lld event log entries staged before were queued in '%s'\n",
                         static_cast<long long>(left.lines.size()), path_.c_str());
        }
        journal_lines_ = std::max(left.delivered, left.last);
        delivered_ = journal_lines_;
        journal_pos_ = kJournalHeader;
        if (!make_room(name) || !write_header()) {
            tul_log_error(kTag, "Could not prepare the event log stage journal '%s' (%d): %s; entries are sent by "
                                "their writers\n",
                          name.c_str(), errno, std::strerror(errno));
            ::close(journal_);
            journal_ = -1;
            return;
        }
        // Lines written from now on may fall over the old ones: the header
        // that says the old ones are done is on disk first.
        if (::fdatasync(journal_) != 0)
            tul_log_error(kTag, "Could not sync the event log stage journal (%d): %s\n", errno, std::strerror(errno));
    }

    // The journal's room written out once, and the file and its directory
    // synced, so that a line's sync has no size or block to write.
    bool make_room(const std::string &name) {
        struct stat st {};
        if (::fstat(journal_, &st) != 0)
            return false;
        if (st.st_size >= kJournalEnd)
            return true;
        const std::vector<char> zeros(65536, '\0');
        for (std::int64_t at = st.st_size; at < kJournalEnd;) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(kJournalEnd - at, 65536));
            if (!pwrite_all(journal_, zeros.data(), n, at))
                return false;
            at += static_cast<std::int64_t>(n);
        }
        if (::fsync(journal_) != 0)
            return false;
        const std::size_t slash = name.rfind('/');
        const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
        const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir_fd < 0 || ::fsync(dir_fd) != 0)
            tul_log_warning(kTag, "Could not sync the directory of the event log stage journal (%d): %s\n", errno,
                            std::strerror(errno));
        if (dir_fd >= 0)
            ::close(dir_fd);
        return true;
    }

    // The last line the daemon has, unsynced: after a crash an older one
    // only means some entries are sent again, and the log keeps one of
    // each. q_ is held.
    bool write_header() {
        char header[kHeaderLength + 1];
        std::snprintf(header, sizeof header, kHeaderFormat, static_cast<unsigned long long>(delivered_));
        return pwrite_all(journal_, header, kHeaderLength, 0);
    }

    // Room in the stage and in the journal for a line of about that size;
    // an empty stage starts the journal again. q_ is held.
    bool stage_room(std::size_t line) const {
        if (stage_.size() >= kStageEntries || static_cast<std::int64_t>(line) > kJournalRoom)
            return false;
        return stage_.empty() || journal_pos_ + static_cast<std::int64_t>(line) <= kJournalEnd;
    }

    // In the stage and its journal, on disk before it returns; q_ is held
    // on entry and released for the sync. stage_room() said yes.
    bool stage(std::unique_lock<std::mutex> &q, const mdbp_log &entry, const std::string &data) {
        if (stage_.empty() && journal_pos_ > kJournalRewind) {
            journal_pos_ = kJournalHeader;
            if (!write_header())
                tul_log_error(kTag, "Could not write the event log stage journal's header (%d): %s\n", errno,
                              std::strerror(errno));
        }
        Staged s;
        s.entry = entry;
        s.entry.data = nullptr;
        s.data = data;
        s.seq = journal_lines_ + 1;
        const std::string line = journal_line(s.seq, s.entry, s.data);
        if (journal_pos_ + static_cast<std::int64_t>(line.size()) > kJournalEnd && stage_.empty())
            journal_pos_ = kJournalHeader;
        if (journal_pos_ + static_cast<std::int64_t>(line.size()) > kJournalEnd ||
            !pwrite_all(journal_, line.data(), line.size(), journal_pos_)) {
            tul_log_error(kTag, "Could not stage an event log entry (%d): %s; it is queued\n", errno,
                          std::strerror(errno));
            return enqueue(entry);
        }
        journal_pos_ += static_cast<std::int64_t>(line.size());
        journal_lines_ = s.seq;
        stage_bytes_ += static_cast<std::int64_t>(s.data.size()) + kRecordOverhead;
        stage_.push_back(std::move(s));
        const std::uint64_t mine = journal_lines_;
        wake_.notify_all();
        q.unlock();
        sync_through(mine);
        return true;
    }

    // One sync covers every line appended before it began, so writers of
    // several threads share it. A line the writer has already sent (and
    // truncated away) needs none: the daemon has committed it.
    void sync_through(std::uint64_t line) {
        std::lock_guard sync(sync_);
        if (synced_lines_ >= line)
            return;
        std::uint64_t upto = 0;
        int fd = -1;
        {
            std::lock_guard q(q_);
            upto = journal_lines_;
            fd = journal_;
        }
        // close() takes sync_ before it closes the descriptor.
        if (fd >= 0 && ::fdatasync(fd) != 0) {
            tul_log_error(kTag, "Could not sync the event log stage journal (%d): %s\n", errno, std::strerror(errno));
            return;
        }
        synced_lines_ = upto;
    }

    // Into the file ahead of every queued row, in one synced transaction;
    // what finds no room is dropped and counted. q_ is held.
    bool insert_front(const std::vector<Staged> &entries) {
        std::int64_t first = 1;
        {
            Statement low = prepare("SELECT COALESCE(MIN(seq), 1) FROM pending");
            if (!low || sqlite3_step(low.get()) != SQLITE_ROW)
                return false;
            first = sqlite3_column_int64(low.get(), 0) - static_cast<std::int64_t>(entries.size());
        }
        if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
            tul_log_error(kTag, "Could not queue staged event log entries (%d): %s\n", sqlite3_errcode(db_),
                          sqlite3_errmsg(db_));
            return false;
        }
        Statement insert =
            prepare("INSERT INTO pending (seq, time, id, level, origin, type, data) VALUES (?,?,?,?,?,?,?)");
        std::int64_t seq = first, count = 0, bytes = 0, dropped = 0;
        for (const Staged &s : entries) {
            const std::int64_t size = static_cast<std::int64_t>(s.data.size()) + kRecordOverhead;
            if (count_ + count + 1 > limits_.max_entries || bytes_ + bytes + size > limits_.max_bytes) {
                note_drop();
                ++dropped;
                continue;
            }
            if (!insert)
                break;
            sqlite3_reset(insert.get());
            sqlite3_bind_int64(insert.get(), 1, seq++);
            sqlite3_bind_int64(insert.get(), 2, s.entry.time);
            sqlite3_bind_int64(insert.get(), 3, s.entry.id);
            sqlite3_bind_int(insert.get(), 4, s.entry.level);
            sqlite3_bind_int(insert.get(), 5, s.entry.origin);
            sqlite3_bind_int(insert.get(), 6, s.entry.type);
            sqlite3_bind_text(insert.get(), 7, s.data.c_str(), static_cast<int>(s.data.size()), SQLITE_STATIC);
            if (sqlite3_step(insert.get()) != SQLITE_DONE)
                break;
            ++count;
            bytes += size;
        }
        insert.reset();
        if (count + dropped != static_cast<std::int64_t>(entries.size()) ||
            sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
            tul_log_error(kTag, "Could not queue staged event log entries (%d): %s\n", sqlite3_errcode(db_),
                          sqlite3_errmsg(db_));
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            return false;
        }
        count_ += count;
        bytes_ += bytes;
        if (count > 0) {
            if (dropped == 0)
                note_room();
            wake_.notify_all();
        }
        return true;
    }

    // An entry found room again: how many did not, before it.
    void note_room() {
        if (dropped_ == 0)
            return;
        tul_log_error(kTag, "%llu event log entries were dropped while the queue was full\n",
                      static_cast<unsigned long long>(dropped_));
        dropped_ = 0;
    }

    void note_drop() {
        ++dropped_;
        if (dropped_ == 1)
            tul_log_error(kTag, "The event log queue is full (%lld entries, %lld bytes): new entries are dropped\n",
                          static_cast<long long>(count_), static_cast<long long>(bytes_));
        else if (dropped_ % kDropReport == 0)
            tul_log_error(kTag, "%llu event log entries dropped, the queue is still full\n",
                          static_cast<unsigned long long>(dropped_));
    }

    Statement prepare(const char *sql) {
        sqlite3_stmt *raw = nullptr;
        if (sqlite3_prepare_v2(db_, sql, -1, &raw, nullptr) != SQLITE_OK) {
            tul_log_error(kTag, "Could not prepare an event log queue statement (%d): %s\n", sqlite3_errcode(db_),
                          sqlite3_errmsg(db_));
            return nullptr;
        }
        return Statement(raw);
    }

    // At the end of the queue, or dropped when there is no room; q_ is held.
    bool enqueue(const mdbp_log &entry) {
        const std::string data = data_text(entry);
        const std::int64_t size = static_cast<std::int64_t>(data.size()) + kRecordOverhead;
        if (count_ + 1 > limits_.max_entries || bytes_ + size > limits_.max_bytes) {
            note_drop();
            return false;
        }
        Statement insert = prepare("INSERT INTO pending (time, id, level, origin, type, data) VALUES (?,?,?,?,?,?)");
        if (!insert)
            return false;
        sqlite3_bind_int64(insert.get(), 1, entry.time);
        sqlite3_bind_int64(insert.get(), 2, entry.id);
        sqlite3_bind_int(insert.get(), 3, entry.level);
        sqlite3_bind_int(insert.get(), 4, entry.origin);
        sqlite3_bind_int(insert.get(), 5, entry.type);
        sqlite3_bind_text(insert.get(), 6, data.c_str(), static_cast<int>(data.size()), SQLITE_STATIC);
        if (sqlite3_step(insert.get()) != SQLITE_DONE) {
            tul_log_error(kTag, "Could not queue an event log entry (%d): %s; it is dropped\n", sqlite3_errcode(db_),
                          sqlite3_errmsg(db_));
            return false;
        }
        note_room();
        ++count_;
        bytes_ += size;
        wake_.notify_all();
        return true;
    }

    // The oldest entries, up to a batch; q_ is held.
    std::vector<Row> head() {
        std::vector<Row> rows;
        Statement select =
            prepare("SELECT seq, time, id, level, origin, type, data FROM pending ORDER BY seq LIMIT ?");
        if (!select)
            return rows;
        sqlite3_bind_int(select.get(), 1, kBatch);
        while (sqlite3_step(select.get()) == SQLITE_ROW) {
            Row row;
            row.seq = sqlite3_column_int64(select.get(), 0);
            row.entry.time = sqlite3_column_int64(select.get(), 1);
            row.entry.id = sqlite3_column_int64(select.get(), 2);
            row.entry.level = sqlite3_column_int(select.get(), 3);
            row.entry.origin = sqlite3_column_int(select.get(), 4);
            row.entry.type = sqlite3_column_int(select.get(), 5);
            const char *text = reinterpret_cast<const char *>(sqlite3_column_text(select.get(), 6));
            row.size = sqlite3_column_bytes(select.get(), 6) + kRecordOverhead;
            row.data.reset(json_tokener_parse(text ? text : "{}"));
            row.entry.data = row.data.get();
            rows.push_back(std::move(row));
        }
        return rows;
    }

    // The written entries leave the file; q_ is held.
    void remove_through(std::int64_t seq, std::int64_t count, std::int64_t size) {
        Statement remove = prepare("DELETE FROM pending WHERE seq <= ?");
        if (!remove)
            return;
        sqlite3_bind_int64(remove.get(), 1, seq);
        if (sqlite3_step(remove.get()) != SQLITE_DONE) {
            // They are written again on the next pass; the log keeps one
            // of each.
            tul_log_error(kTag, "Could not remove written event log entries from the queue (%d): %s\n",
                          sqlite3_errcode(db_), sqlite3_errmsg(db_));
            return;
        }
        count_ -= count;
        bytes_ -= size;
        // Rows that only found the stage full are no outage.
        if (!outage_)
            return;
        written_ += static_cast<std::uint64_t>(count);
        if (count_ == 0) {
            tul_log_info(kTag, "The database answers again: %llu waiting event log entries were written\n",
                         static_cast<unsigned long long>(written_));
            written_ = 0;
            outage_ = false;
        }
    }

    // The daemon is away: the first to find it so says it once per outage.
    void note_outage() {
        if (outage_)
            return;
        outage_ = true;
        tul_log_error(kTag, "Error inserting log (%d): %s\n", mdbp_status(), mdbp_status_msg());
        tul_log_warning(kTag, "Event log entries wait in '%s' until the database answers\n", path_.c_str());
    }

    // The oldest staged entry to the daemon. False: the daemon is away and
    // the stage went to the front of the file.
    bool send_staged() {
        Staged head;
        {
            std::lock_guard q(q_);
            head = stage_.front();
        }
        tul::JsonPtr data(json_tokener_parse(head.data.c_str()));
        head.entry.data = data.get();
        Verdict verdict = Verdict::unreachable;
        {
            std::lock_guard s(send_);
            verdict = send(head.entry);
        }
        std::lock_guard q(q_);
        if (verdict != Verdict::unreachable) {
            stage_bytes_ -= static_cast<std::int64_t>(stage_.front().data.size()) + kRecordOverhead;
            delivered(stage_.front().seq);
            stage_.pop_front();
            room_.notify_all();
            return true;
        }
        note_outage();
        room_.notify_all();
        std::vector<Staged> all(stage_.begin(), stage_.end());
        if (insert_front(all)) {
            delivered(stage_.back().seq);
            stage_.clear();
            stage_bytes_ = 0;
        }
        return false;
    }

    // The journal's lines up to seq are the daemon's or the file's. q_ is held.
    void delivered(std::uint64_t seq) {
        delivered_ = seq;
        if (journal_ >= 0 && !write_header())
            tul_log_error(kTag, "Could not write the event log stage journal's header (%d): %s\n", errno,
                          std::strerror(errno));
    }

    void write_loop() {
        for (;;) {
            bool staged = false;
            {
                std::unique_lock q(q_);
                wake_.wait(q, [&] { return stop_ || count_ > 0 || !stage_.empty(); });
                if (stop_)
                    return;
                staged = !stage_.empty();
            }
            // The stage is older than every row of the file.
            if (staged) {
                if (!send_staged()) {
                    std::unique_lock q(q_);
                    wake_.wait_for(q, kRetry, [&] { return stop_; });
                }
                continue;
            }
            bool blocked = false;
            {
                std::lock_guard s(send_);
                std::vector<Row> rows;
                {
                    std::lock_guard q(q_);
                    rows = head();
                }
                std::int64_t last = 0, count = 0, size = 0;
                for (const Row &row : rows) {
                    if (send(row.entry) == Verdict::unreachable) {
                        blocked = true;
                        std::lock_guard q(q_);
                        note_outage();
                        break;
                    }
                    last = row.seq;
                    ++count;
                    size += row.size;
                    std::lock_guard q(q_);
                    if (stop_)
                        break;
                }
                std::lock_guard q(q_);
                if (count > 0)
                    remove_through(last, count, size);
                else if (rows.empty())
                    blocked = true; // unreadable: try again later rather than spin
            }
            if (blocked) {
                std::unique_lock q(q_);
                wake_.wait_for(q, kRetry, [&] { return stop_; });
            }
        }
    }

    std::mutex q_; // the file and the figures below
    std::condition_variable wake_;
    sqlite3 *db_ = nullptr;
    std::string path_;
    EventlogQueueLimits limits_;
    std::int64_t count_ = 0;
    std::int64_t bytes_ = 0;
    std::uint64_t dropped_ = 0; // in the current full spell
    std::uint64_t written_ = 0; // since the outage began
    bool outage_ = false;
    bool stop_ = false;
    // The stage, oldest first, and the journal that holds it.
    std::deque<Staged> stage_;
    std::int64_t stage_bytes_ = 0;
    int journal_ = -1;
    std::int64_t journal_pos_ = kJournalHeader; // where the next line goes
    std::uint64_t journal_lines_ = 0;           // the number of the last line written
    std::uint64_t delivered_ = 0;               // the last line the daemon or the file has
    // Writers waiting for room in the stage.
    std::condition_variable room_;
    // Held for a sync of the journal, and by close() around closing it.
    std::mutex sync_;
    std::uint64_t synced_lines_ = 0; // under sync_

    // Held while an entry is on its way to the daemon, so that the order of
    // the entries is the order they reach it.
    std::mutex send_;
    std::thread writer_;
};

// Never destroyed: a writer at process exit must not find it gone.
Queue &queue() {
    static Queue *instance = new Queue;
    return *instance;
}

} // namespace

bool eventlog_queue_open(const std::string &path, EventlogQueueLimits limits) { return queue().open(path, limits); }

void eventlog_queue_close() { queue().close(); }

bool eventlog_queue_write(const mdbp_log &entry) { return queue().write(entry); }

std::int64_t eventlog_queue_length() { return queue().length(); }

std::string eventlog_queue_journal_header(std::uint64_t delivered) {
    std::string header(static_cast<std::size_t>(kJournalHeader), '\0');
    char line[kHeaderLength + 1];
    std::snprintf(line, sizeof line, kHeaderFormat, static_cast<unsigned long long>(delivered));
    header.replace(0, kHeaderLength, line, kHeaderLength);
    return header;
}

std::string eventlog_queue_journal_line(std::uint64_t number, const mdbp_log &entry, const std::string &data) {
    return journal_line(number, entry, data);
}
