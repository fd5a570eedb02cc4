#include "dbtalk/replication.hpp"

#include "core/json_fields.hpp"
#include "db/base64.hpp"
#include "db/meta_db.hpp"
#include "db/sql_db.hpp"

#include <libtul/log.h>

namespace distridb {

namespace {

constexpr const char *kTag = "DBTALK-RAFT";
constexpr const char *kSyncTag = "DBTALK-SYNC";

using Clock = std::chrono::steady_clock;

} // namespace

tul::JsonPtr position_event(const std::string &hostname, Position position) {
    tul::JsonPtr event(json_object_new_object());
    json_put(event.get(), "type", json_object_new_int(0));
    json_put(event.get(), "hostname", json_object_new_string(hostname.c_str()));
    json_put(event.get(), "term", json_object_new_int64(position.term));
    json_put(event.get(), "log_index", json_object_new_int64(position.log_index));
    return event;
}

Replication::Replication(SqlDb &sql, MetaDb &meta, ReplicationLinks links)
    : sql_(sql), meta_(meta), links_(std::move(links)) {}

Replication::~Replication() { stop_heartbeat(); }

std::string Replication::topic(const char *suffix) const {
    return "/" + links_.grouptalk_namespace + "/" + links_.sync_group + "/" + suffix;
}

bool Replication::publish_append(Position leader, Position prev, json_object *entries) {
    tul::JsonPtr message(json_object_new_object());
    json_put(message.get(), "sender", json_object_new_string(links_.local_hostname().c_str()));
    json_put(message.get(), "sender_serialno", json_object_new_string(links_.local_serialno().c_str()));
    json_put(message.get(), "leader_term", json_object_new_int64(leader.term));
    json_put(message.get(), "leader_commit_index", json_object_new_int64(leader.log_index));
    json_put(message.get(), "prev_log_term", json_object_new_int64(prev.term));
    json_put(message.get(), "prev_log_index", json_object_new_int64(prev.log_index));
    json_put(message.get(), "entries", entries ? json_object_get(entries) : json_object_new_array());
    return links_.publish(topic("raft-append-entries"), message.get());
}

bool Replication::broadcast_position(const std::string &hostname, Position position) {
    tul::JsonPtr event = position_event(hostname, position);
    return links_.broadcast_meta(event.get());
}

bool Replication::announce(const Entry &entry) {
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
    json_put(item, "term", json_object_new_int64(entry.at.term));
    json_put(item, "index", json_object_new_int64(entry.at.log_index));
    json_put(item, "type", json_object_new_int(entry.type));
    json_put(item, "data", json_object_new_string_len(data.data(), static_cast<int>(data.size())));
    json_object_array_add(entries.get(), item);
    bool ok = publish_append(entry.at, entry.prev, entries.get());
    {
        std::lock_guard lock(last_mutex_);
        last_append_ = Clock::now();
    }
    if (!broadcast_position(links_.local_hostname(), entry.at))
        tul_log_error(kTag, "Could not broadcast META event\n");
    return ok;
}

bool Replication::apply_entries(json_object *entries) {
    const std::size_t count = json_object_array_length(entries);
    for (std::size_t i = 0; i < count; ++i) {
        json_object *item = json_object_array_get_idx(entries, i);
        std::int64_t type = -1;
        Position at;
        std::string data;
        if (!json_int64(item, "term", at.term) || !json_int64(item, "index", at.log_index) ||
            !json_int64(item, "type", type) || !json_text(item, "data", data)) {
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
            ok = sql_.apply_changeset(bytes.data(), size, [&](const void *applied, int applied_size) {
                recorded = meta_.append_entry(at, kEntrySql, applied, applied_size);
            });
            if (!ok)
                tul_log_error(kTag, "Could not commit the entry in the SQL database\n");
            else if (!recorded)
                tul_log_error(kTag, "Could not commit the entry in the local log\n");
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

bool Replication::on_append_entries(json_object *message) {
    std::string sender, serialno;
    Position leader, prev;
    json_object *entries = json_member(message, "entries");
    if (!json_text(message, "sender", sender) || !json_int64(message, "leader_term", leader.term) ||
        !json_int64(message, "leader_commit_index", leader.log_index) ||
        !json_int64(message, "prev_log_term", prev.term) || !json_int64(message, "prev_log_index", prev.log_index) ||
        !json_object_is_type(entries, json_type_array)) {
        tul_log_error(kTag, "Missing parameter incoming append entries packet\n");
        return false;
    }
    json_text(message, "sender_serialno", serialno);
    const std::string self = links_.local_hostname();
    if (sender == self)
        return true;
    Position local;
    if (!meta_.local_position(local)) {
        tul_log_error(kTag, "Could not get the local log state\n");
        return false;
    }
    if (json_object_array_length(entries) > 0) {
        tul_log_debug(kTag, "local (%lli.%lli), remote start (%lli.%lli), remote end (%lli.%lli)\n",
                      static_cast<long long>(local.term), static_cast<long long>(local.log_index),
                      static_cast<long long>(prev.term), static_cast<long long>(prev.log_index),
                      static_cast<long long>(leader.term), static_cast<long long>(leader.log_index));
        if (prev != local) {
            tul_log_debug(kTag, "Not processing entries with wrong starting version\n");
            return true;
        }
        if (!apply_entries(entries))
            return false;
        if (!publish_append(leader, local, nullptr))
            tul_log_error(kTag, "Could not send the append entries confirmation message\n");
        tul_log_info(kTag, "Processed new entries from '%s', local version: %lli.%lli\n", sender.c_str(),
                     static_cast<long long>(leader.term), static_cast<long long>(leader.log_index));
        local = leader;
        if (!broadcast_position(self, local))
            tul_log_error(kTag, "Could not broadcast META event\n");
    }
    bool changed = false;
    if (!meta_.update_peer(sender, leader, serialno, changed)) {
        tul_log_error(kTag, "Could not update the state of the sending member in the local database\n");
    } else if (changed && !broadcast_position(sender, leader)) {
        tul_log_error(kTag, "Could not broadcast META event\n");
    }
    if (!full_sync_in_progress && local < leader) {
        tul_log_debug(kSyncTag, "Local database is not in sync with database from %s\n", sender.c_str());
        tul::JsonPtr request(json_object_new_object());
        json_put(request.get(), "hostname", json_object_new_string(sender.c_str()));
        links_.publish(topic("sync-request-fulldb"), request.get());
    }
    return true;
}

bool Replication::start_heartbeat() {
    try {
        heartbeat_ = std::thread([this] { heartbeat_loop(); });
    } catch (const std::system_error &error) {
        tul_log_error(kTag, "Could not start the heartbeat thread (%d): %s\n", error.code().value(), error.what());
        return false;
    }
    return true;
}

void Replication::stop_heartbeat() {
    {
        std::lock_guard lock(stop_mutex_);
        stopping_ = true;
    }
    stop_changed_.notify_all();
    if (heartbeat_.joinable())
        heartbeat_.join();
}

void Replication::heartbeat_loop() {
    std::unique_lock stop_lock(stop_mutex_);
    auto pause = [&](std::chrono::steady_clock::duration how_long) {
        return !stop_changed_.wait_for(stop_lock, how_long, [this] { return stopping_; });
    };
    for (;;) {
        Clock::time_point last;
        {
            std::lock_guard lock(last_mutex_);
            last = last_append_;
        }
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
        if (!publish_append(local, local, nullptr)) {
            tul_log_error(kTag, "Could not send the append entries heartbeat message\n");
            return;
        }
        if (!pause(links_.heartbeat_period))
            return;
    }
}

} // namespace distridb
