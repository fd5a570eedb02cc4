// Whole-database copies between modules: asking for one, answering in
// parts, installing it, and the join state of a module new to a group.
#include "dbtalk/full_sync.hpp"

#include "db/meta_db.hpp"
#include "db/sql_db.hpp"

#include <libtul/handles.hpp>
#include <libtul/json_access.hpp>
#include <libtul/log.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <random>

namespace distridb {

namespace {

// Moves a whole database, an SQL image and a meta image, between modules over two topics. The
// asking side records one request with a deadline, publishes it and takes a copy only from the
// host it asked; split copies pass through take_part, then install replaces both images and
// re-applies the local commits the sender had not confirmed. The answering side reads both images
// in one nested call and publishes them whole or in slices. mutex_ guards the request and the
// assembly and is released before database work starts, while the join flag, progress flag and
// generation are atomics read without it.
constexpr const char *kTag = "DBTALK-SYNC";
// The name the position read has always been logged under.
constexpr const char *kPositionTag = "DBTAK-SYNC";

// Used for log text only. The switch has no default, so a compiler with switch warnings can point
// at a reason added later.
const char *reason_text(FullSync::Reason reason) {
    switch (reason) {
    case FullSync::Reason::kBehind: return "behind";
    case FullSync::Reason::kDiverged: return "diverged";
    case FullSync::Reason::kJoin: return "joining";
    }
    return "";
}

// Survives a crash: written aside, synced, renamed over.
bool write_flag(const std::string &path) {
    const std::string temporary = path + ".tmp";
    // O_TRUNC lets a leftover from an interrupted attempt be reused instead of blocking this one.
    tul::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd)
        return false;
    // The array includes the terminating zero, hence sizeof text - 1, which writes 2 bytes.
    // load_join_flag tests only that the file exists, not what it holds.
    const char text[] = "1\n";
    const bool ok = ::write(fd.get(), text, sizeof text - 1) == static_cast<ssize_t>(sizeof text - 1) &&
                    ::fsync(fd.get()) == 0;
    fd.reset();
    if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

} // namespace

FullSync::FullSync(SqlDb &sql, MetaDb &meta, FullSyncLinks links) : sql_(sql), meta_(meta), links_(std::move(links)) {
    renew_generation();
}

void FullSync::renew_generation() {
    // Random, not counted: a count restarts with the daemon and would name
    // an older database again.
    std::random_device source;
    // The first draw fills the upper 32 bits and the second the lower: draws of 1 and 2 give
    // 0000000100000002.
    generation_ = (std::uint64_t{source()} << 32) ^ source();
}

// Sixteen hex digits plus the terminator fill the 17 bytes. Leading zeros are kept, so 0xab
// becomes 00000000000000ab and names can be compared as plain text.
std::string FullSync::generation() const {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(generation_.load()));
    return text;
}

// Senders and subscriptions both build their names here, so they cannot drift apart. Namespace
// "ns" and group "g" give "/ns/g/sync-fulldb".
std::string FullSync::topic(const char *suffix) const {
    return "/" + links_.grouptalk_namespace + "/" + links_.sync_group + "/" + suffix;
}

// The handlers capture this, so the object must outlive whatever connection holds the returned
// table.
std::vector<Connection::Topic>
FullSync::topics(const std::function<Connection::Handler(Connection::Handler)> &wrap) {
    return {
        {topic("sync-request-fulldb"), wrap([this](json_object *m) { return on_request(m); })},
        {topic("sync-fulldb"), wrap([this](json_object *m) { return on_copy(m); })},
    };
}

// Request and assembly deadlines both read this clock, so a clock set through the links moves them
// together.
std::chrono::steady_clock::time_point FullSync::now() const {
    return links_.now ? links_.now() : std::chrono::steady_clock::now();
}

// An expired request is not erased here; it merely stops counting, and the next request_from
// overwrites it.
bool FullSync::outstanding() const {
    std::lock_guard lock(mutex_);
    return request_ && now() < request_->deadline;
}

bool FullSync::request_from(const std::string &host, Reason reason) {
    const std::string self = links_.local_hostname();
    if (host.empty() || host == self || in_progress_)
        return false;
    {
        std::lock_guard lock(mutex_);
        const auto at = now();
        // One request at a time, whichever host it names. With the default 30000 ms, a request
        // made at 0 s blocks others until 30 s, when a new one may replace it.
        if (request_ && at < request_->deadline)
            return false;
        // Recorded before publishing: the answer arrives on the receive worker, and on_copy would
        // ignore it if no request were stored yet.
        request_ = Request{host, reason, at + links_.request_deadline};
    }
    tul_log_info(kTag, "Requesting a full database copy from %s (%s)\n", host.c_str(), reason_text(reason));
    tul::JsonPtr request(json_object_new_object());
    // The topic is shared by the group, so the request names the module that should answer;
    // on_request compares this field with its own host name.
    tul::json::put(request.get(), "hostname", json_object_new_string(host.c_str()));
    tul::json::put(request.get(), "sender", json_object_new_string(self.c_str()));
    return links_.publish(topic("sync-request-fulldb"), request.get());
}

void FullSync::begin_join() {
    // Set before the file is written, so on_request stops handing out data at once and the join
    // goes ahead even if storing the flag fails. Only resuming after a restart depends on the
    // file.
    join_pending_ = true;
    // These commits belong to data that is being given up. install clears the list once more for
    // commits noted between now and the copy.
    local_commits_.clear();
    if (!links_.join_flag_path.empty() && !write_flag(links_.join_flag_path))
        tul_log_error(kTag, "Could not store the join state in %s (%d): %s\n", links_.join_flag_path.c_str(), errno,
                      std::strerror(errno));
    std::lock_guard lock(mutex_);
    // Whatever was asked before joining is not the group's copy.
    request_.reset();
    tul_log_info(kTag, "Joining the group: taking the database of the first peer heard\n");
}

// The constructor does not call this, so after a restart join_pending_ stays false until the owner
// does.
void FullSync::load_join_flag() {
    if (!links_.join_flag_path.empty() && ::access(links_.join_flag_path.c_str(), F_OK) == 0) {
        join_pending_ = true;
        tul_log_info(kTag, "Joining the group was not finished: taking the database of the first peer heard\n");
    }
}

void FullSync::clear_join() {
    // The exchange lets exactly one caller see the change from true to false, and only that one
    // removes the file.
    if (!join_pending_.exchange(false))
        return;
    // A file that is already gone is the wanted result, for instance when begin_join could not
    // write it, so ENOENT is no error.
    if (!links_.join_flag_path.empty() && ::unlink(links_.join_flag_path.c_str()) != 0 && errno != ENOENT)
        tul_log_error(kTag, "Could not remove the join state %s (%d): %s\n", links_.join_flag_path.c_str(), errno,
                      std::strerror(errno));
}

bool FullSync::on_request(json_object *message) {
    std::string hostname;
    if (!tul::json::read_text(message, "hostname", hostname)) {
        tul_log_error(kTag, "Missing hostname parameter in full database request\n");
        return false;
    }
    const std::string self = links_.local_hostname();
    // Every subscriber sees the request, so one meant for another module counts as handled, not as
    // a failure.
    if (hostname != self)
        return true;
    if (join_pending_) {
        // Our data is about to give way to the group's: never hand it out.
        tul_log_info(kTag, "Not answering a full database request while joining the group\n");
        return true;
    }
    Position at;
    std::string sql_image, meta_image;
    // SQL lock, then meta lock: the position belongs to both images.
    if (!sql_.image_out(sql_image, [&] { return meta_.image_out(at, meta_image); })) {
        tul_log_error(kTag, "Could not make the database images for the full database copy\n");
        return false;
    }
    tul_log_debug(kTag, "Sending the full database copy at %lli.%lli\n", static_cast<long long>(at.term),
                  static_cast<long long>(at.log_index));
    tul_log_debug("DATABASE", "SQL size: %dB, meta size: %dB\n", static_cast<int>(sql_image.size()),
                  static_cast<int>(meta_image.size()));
    return publish_copy(at, sql_image, meta_image);
}

// Returns false at the first message that cannot be queued and sends no further parts. The host
// name and generation are read once, so all parts of a copy carry the same ones.
bool FullSync::publish_copy(Position at, const std::string &sql, const std::string &meta) {
    const std::string self = links_.local_hostname(), generation = this->generation();
    auto message = [&](std::string_view sql_part, std::string_view meta_part) {
        tul::JsonPtr copy(json_object_new_object());
        tul::json::put(copy.get(), "term", json_object_new_int64(at.term));
        tul::json::put(copy.get(), "log_index", json_object_new_int64(at.log_index));
        tul::json::put(copy.get(), "sqldata", json_object_new_string_len(sql_part.data(), static_cast<int>(sql_part.size())));
        tul::json::put(copy.get(), "metadata",
                 json_object_new_string_len(meta_part.data(), static_cast<int>(meta_part.size())));
        tul::json::put(copy.get(), "sender", json_object_new_string(self.c_str()));
        tul::json::put(copy.get(), "generation", json_object_new_string(generation.c_str()));
        return copy;
    };
    const std::size_t total = sql.size() + meta.size();
    // The limit itself already splits: with the defaults, 4194303 characters go in one message and
    // 4194304 in two parts.
    if (total < links_.single_limit) {
        tul::JsonPtr copy = message(sql, meta);
        return links_.publish(topic("sync-fulldb"), copy.get());
    }
    // A part size of 0 would divide by zero on the next line.
    const std::size_t part_size = links_.part_size > 0 ? links_.part_size : 1;
    const std::size_t parts = (total + part_size - 1) / part_size;
    // The counter tells apart two copies made at the same position. The first split copy of host
    // "a" at 3.17 is named "a/3.17/1".
    const std::string copy_id = self + "/" + std::to_string(at.term) + "." + std::to_string(at.log_index) + "/" +
                                std::to_string(++copies_sent_);
    tul_log_info(kTag, "Sending the full database copy %s in %zu parts\n", copy_id.c_str(), parts);
    // Part i covers [i * part_size, (i + 1) * part_size) of the SQL text
    // followed by the meta text.
    for (std::size_t i = 0; i < parts; ++i) {
        const std::size_t begin = i * part_size, end = std::min(total, begin + part_size);
        // Clamping cuts the part's range to the piece that lies in this text, possibly empty. With
        // 5 SQL and 4 meta characters and part_size 3, part 1 covers 3 to 6: SQL yields its
        // characters 3 to 5, meta its characters 0 to 1.
        auto slice = [&](const std::string &text, std::size_t offset) {
            const std::size_t from = std::clamp(begin, offset, offset + text.size());
            const std::size_t to = std::clamp(end, offset, offset + text.size());
            return std::string_view(text).substr(from - offset, to - from);
        };
        tul::JsonPtr copy = message(slice(sql, 0), slice(meta, sql.size()));
        // Only split copies carry these three fields; on_copy sends a message to take_part when it
        // finds "parts".
        tul::json::put(copy.get(), "copy_id", json_object_new_string(copy_id.c_str()));
        tul::json::put(copy.get(), "part", json_object_new_int64(static_cast<std::int64_t>(i)));
        tul::json::put(copy.get(), "parts", json_object_new_int64(static_cast<std::int64_t>(parts)));
        if (!links_.publish(topic("sync-fulldb"), copy.get()))
            return false;
    }
    return true;
}

// The caller must hold mutex_. sql and meta come in as the slices of this part and are moved from;
// they hold the whole texts only when complete is set.
bool FullSync::take_part(json_object *message, const std::string &sender, Position at, std::string &sql,
                         std::string &meta, bool &complete) {
    complete = false;
    std::string copy_id;
    std::int64_t part = -1, parts = 0;
    // part indexes the slices and parts sizes them, so both are checked before use. A copy within
    // assembly_limit bytes has no need for more parts than bytes, which caps the allocation a
    // message can cause.
    if (!tul::json::read_text(message, "copy_id", copy_id) || !tul::json::read_int64(message, "part", part) ||
        !tul::json::read_int64(message, "parts", parts) || parts < 1 || part < 0 || part >= parts ||
        static_cast<std::uint64_t>(parts) > links_.assembly_limit) {
        tul_log_error(kTag, "Malformed part of a full database copy from %s\n", sender.c_str());
        return false;
    }
    const auto at_time = now();
    Assembly &a = assembly_;
    // A difference in any of these fields starts a new assembly. The deadline runs from the first
    // part and later parts do not extend it.
    const bool same = a.parts > 0 && a.sender == sender && a.copy_id == copy_id && a.parts == parts &&
                      a.at == at && at_time < a.deadline;
    if (!same) {
        if (a.parts > 0)
            tul_log_warning(kTag, "Discarding the unfinished full database copy %s (%zu of %lli parts)\n",
                            a.copy_id.c_str(), a.received, static_cast<long long>(a.parts));
        a = Assembly{};
        a.sender = sender;
        a.copy_id = copy_id;
        a.at = at;
        a.parts = parts;
        a.slices.resize(static_cast<std::size_t>(parts));
        a.deadline = at_time + links_.assembly_deadline;
    }
    auto &slot = a.slices[static_cast<std::size_t>(part)];
    if (slot)
        return true; // the mesh does not duplicate; a resend of the same part changes nothing
    const std::size_t size = sql.size() + meta.size();
    // Checked before storing, so the slices held never exceed the limit; a total equal to it is
    // accepted.
    if (a.bytes + size > links_.assembly_limit) {
        tul_log_error(kTag, "The full database copy %s exceeds %zu bytes, discarding it\n", copy_id.c_str(),
                      links_.assembly_limit);
        a = Assembly{};
        return false;
    }
    // A filled slot marks the part as received even when both slices are empty.
    slot.emplace(std::move(sql), std::move(meta));
    a.bytes += size;
    // Repeated parts returned earlier, so received counts distinct slots. Once it equals the slice
    // count every slot is filled and can be dereferenced below.
    if (++a.received < a.slices.size())
        return true;
    // The strings were moved from if this part was stored, and their content is unspecified until
    // cleared.
    sql.clear();
    meta.clear();
    // Joined by part number, not by arrival, and each text separately: in the example of 5 and 4
    // characters, SQL is 3 + 2 + 0 and meta 0 + 1 + 3.
    for (auto &s : a.slices) {
        sql += s->first;
        meta += s->second;
    }
    a = Assembly{};
    complete = true;
    return true;
}

bool FullSync::on_copy(json_object *message) {
    Position at;
    std::string sql, meta, sender;
    if (!tul::json::read_int64(message, "term", at.term) || !tul::json::read_int64(message, "log_index", at.log_index) ||
        !tul::json::read_text(message, "sqldata", sql) || !tul::json::read_text(message, "metadata", meta)) {
        tul_log_error(kTag, "Missing parameter in full db sync packet\n");
        return false;
    }
    // A missing sender leaves the text empty, which the check below refuses.
    tul::json::read_text(message, "sender", sender);
    // A peer that names no generation matches confirmations that named none.
    std::string generation;
    tul::json::read_text(message, "generation", generation);
    Reason reason;
    {
        // The lock must end before install, which takes the same non-recursive mutex itself.
        std::lock_guard lock(mutex_);
        // A copy is taken only from the module asked, while asking: any
        // other would overwrite what this module holds with a state nobody
        // chose.
        if (!request_ || now() >= request_->deadline || sender.empty() || sender != request_->host) {
            tul_log_debug(kTag, "Ignoring a full database copy from '%s' that was not asked for\n", sender.c_str());
            return true;
        }
        // Copied out because begin_join may reset the request once the lock is released.
        reason = request_->reason;
        if (tul::json::member(message, "parts")) {
            bool complete = false;
            if (!take_part(message, sender, at, sql, meta, complete))
                return false;
            if (!complete)
                return true;
        }
    }
    return install(sender, at, sql, meta, reason, generation);
}

bool FullSync::install(const std::string &sender, Position at, const std::string &sql, const std::string &meta,
                       Reason reason, const std::string &generation) {
    Position local;
    if (!meta_.local_position(local)) {
        tul_log_error(kPositionTag, "Could not get the local term and log index from the meta database\n");
        return false;
    }
    // A module that joins takes the group's data whatever the positions;
    // one that diverged at the same position takes the winner's.
    const bool wanted = join_pending_ || (reason == Reason::kDiverged ? local <= at : local < at);
    // When both positions are equal, a kBehind request installs nothing but a kDiverged one does.
    // A copy that is not wanted still ends the request and counts as handled.
    if (!wanted) {
        tul_log_debug(kTag, "The full database sync is not newer than local version\n");
        std::lock_guard lock(mutex_);
        request_.reset();
        return true;
    }
    // Makes request_from refuse while the databases are being replaced. Both exits below have to
    // reset it, or no copy could be requested again.
    in_progress_ = true;
    tul_log_debug(kTag, "Got full database sync for %lli.%lli\n", static_cast<long long>(at.term),
                  static_cast<long long>(at.log_index));
    bool meta_failed = false;
    // SQL first: should the meta image fail, the old, lower position stays
    // and the module asks again.
    // The local commits the copy wipes are taken under the SQL lock it is
    // installed under: one recorded later is on the copy already.
    std::vector<LocalCommits::Commit> unconfirmed;
    std::size_t kept_before = 0;
    const bool ok = sql_.image_in(sql, [&] {
        if ((meta_failed = !meta_.image_in(meta)))
            return false;
        // Counted before the list is emptied, for the log lines further down.
        kept_before = local_commits_.size();
        if (join_pending_)
            local_commits_.clear();
        else
            unconfirmed = local_commits_.take_unconfirmed(sender, generation);
        return true;
    });
    if (!ok) {
        tul_log_error(kTag, meta_failed ? "Could not unpack the meta database\n" : "Could not unpack the SQL database\n");
        in_progress_ = false;
        // Dropping the request lets a new one go out without waiting for the deadline.
        std::lock_guard lock(mutex_);
        request_.reset();
        return false;
    }
    {
        std::lock_guard lock(mutex_);
        // The request is over, but in_progress_ still holds back new ones until the steps below
        // are done.
        request_.reset();
    }
    // What this module confirmed to its peers may not be in the copy.
    renew_generation();
    tul_log_info(kTag, "Installed the full database copy of %s at %lli.%lli\n", sender.c_str(),
                 static_cast<long long>(at.term), static_cast<long long>(at.log_index));
    // A module that joins gives its data up; any other keeps what it
    // acknowledged to its clients.
    if (join_pending_)
        tul_log_info(kTag, "Joined the group: %zu local commits given up\n", kept_before);
    else
        reapply_local(sender, std::move(unconfirmed), kept_before);
    // Cleared only with the copy in place: after a crash before this point the flag file remains
    // and load_join_flag resumes the join. The tests of join_pending_ above also need the old
    // value.
    clear_join();
    // Carries the position of the copy, not that of the entries reapply_local has appended since.
    tul::JsonPtr event(json_object_new_object());
    tul::json::put(event.get(), "type", json_object_new_int(3));
    tul::json::put(event.get(), "term", json_object_new_int64(at.term));
    tul::json::put(event.get(), "log_index", json_object_new_int64(at.log_index));
    if (links_.broadcast_meta && !links_.broadcast_meta(event.get()))
        tul_log_error(kTag, "Could not broadcast META event\n");
    if (links_.request_log_sync)
        links_.request_log_sync();
    in_progress_ = false;
    return true;
}

// Each commit is applied and recorded as a new local entry; its old position serves only the error
// log. One that fails is skipped and the rest still run.
void FullSync::reapply_local(const std::string &winner, std::vector<LocalCommits::Commit> commits,
                             std::size_t kept_before) {
    tul_log_debug(kTag, "%zu local commits kept, %zu of them not in the copy of %s\n", kept_before, commits.size(),
                  winner.c_str());
    if (commits.empty())
        return;
    // The names are compared as text: "alpha" wins over "beta", and "host10" over "host9".
    const std::string self = links_.local_hostname();
    // The rule of concurrent entries: on a row both changed, the lower host
    // name wins.
    const bool ours_win = self < winner;
    std::size_t reapplied = 0;
    for (const LocalCommits::Commit &commit : commits) {
        Entry entry;
        bool recorded = false, ok = false;
        const int size = static_cast<int>(commit.bytes.size());
        if (commit.type == kEntrySql) {
            // The callback logs the bytes it is handed, not those of the old commit, and sets
            // recorded. ok alone therefore does not prove that an entry exists.
            ok = sql_.apply_changeset(
                commit.bytes.data(), size,
                [&](const void *bytes, int applied_size) {
                    recorded = meta_.append_local_entry(kEntrySql, bytes, applied_size, entry);
                    // Under the SQL lock, as a client's commit is kept.
                    if (recorded)
                        local_commits_.note(entry);
                },
                ours_win);
        } else if (commit.type == kEntryMeta) {
            // Applied first, so a change that fails to apply never reaches the local log.
            ok = meta_.apply_changeset(commit.bytes.data(), size);
            recorded = ok && meta_.append_local_entry(kEntryMeta, commit.bytes.data(), size, entry);
            if (recorded)
                local_commits_.note(entry);
        }
        // An entry of any other type leaves both values false and is reported here as well.
        if (!ok || !recorded) {
            tul_log_error(kTag, "Could not re-apply the local commit %lli.%lli after the full database copy\n",
                          static_cast<long long>(commit.at.term), static_cast<long long>(commit.at.log_index));
            continue;
        }
        // Counted before announcing: a failed announcement leaves the commit applied, logged and
        // noted among the local commits.
        ++reapplied;
        if (links_.announce && !links_.announce(entry))
            tul_log_error(kTag, "Could not announce the re-applied commit %lli.%lli\n",
                          static_cast<long long>(entry.at.term), static_cast<long long>(entry.at.log_index));
    }
    tul_log_info(kTag, "Re-applied %zu of %zu local commits that %s did not confirm\n", reapplied, commits.size(),
                 winner.c_str());
}

} // namespace distridb
