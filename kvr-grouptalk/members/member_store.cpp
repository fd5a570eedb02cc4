// The group's members with how to reach each, kept in a JSON file and in
// memory with the state of each link.
#include "members/member_store.h"

#include "identity/identity.h"
#include "members/member_codes.h"
#include "store/store_file.h"

#include <libtul/json_access.hpp>
#include <libtul/log.h>

#include <algorithm>

namespace {

constexpr const char *kTag = "MEMBER-STORE";

std::string cut(std::string_view text, size_t most) { return std::string(text.substr(0, most)); }

json_object *new_string(std::string_view text) {
    return json_object_new_string_len(text.data(), static_cast<int>(text.size()));
}

// One element of the file; false with the reason logged.
bool read_member(json_object *element, int n, MemberRecord &record) {
    for (const char *key : {"hostname", "port", "connection_method", "resolve_mechanism"}) {
        if (tul::json::member(element, key) == nullptr) {
            tul_log_error(kTag, "Member %d has no '%s' parameter\n", n, key);
            return false;
        }
    }
    const int64_t port = json_object_get_int64(tul::json::member(element, "port"));
    if (port < 0 || port > 65535) {
        tul_log_error(kTag, "Port number of member %d is invalid, got %d and exected [0, 65535]\n", n,
                      static_cast<int>(std::clamp<int64_t>(port, INT32_MIN, INT32_MAX)));
        return false;
    }
    const char *method_text = json_object_get_string(tul::json::member(element, "connection_method"));
    std::optional<int> method = connection_method_from_name(method_text != nullptr ? method_text : "");
    if (!method) {
        tul_log_error(kTag, "Connection method (%s) of member %d is invalid\n", method_text, n);
        return false;
    }
    const char *mechanism_text = json_object_get_string(tul::json::member(element, "resolve_mechanism"));
    std::optional<int> mechanism = resolve_mechanism_from_name(mechanism_text != nullptr ? mechanism_text : "");
    if (!mechanism) {
        tul_log_error(kTag, "Resolve mechanism (%s) of member %d is invalid\n", mechanism_text, n);
        return false;
    }
    json_object *address = tul::json::member(element, "address");
    if (*mechanism == kResolveStatic && address == nullptr) {
        tul_log_error(kTag, "Member %d has no '%s' parameter\n", n, "address");
        return false;
    }
    record = member_record(tul::json::text_of(tul::json::member(element, "hostname")), static_cast<uint16_t>(port), *method,
                           *mechanism, address != nullptr ? tul::json::text_of(address) : std::string_view());
    return true;
}

} // namespace

bool member_record_read(json_object *object, int n, MemberRecord &record) {
    return json_object_is_type(object, json_type_object) && read_member(object, n, record);
}

// Shared by the file reader and add_record, so both apply the same length limits. Fields without a
// parameter, such as the state, keep the values of a new MemberRecord.
MemberRecord member_record(std::string_view hostname, uint16_t port, int method, int mechanism,
                           std::string_view address) {
    MemberRecord record;
    record.hostname = cut(hostname, kHostnameMax);
    record.port = port;
    record.connection_method = method;
    record.resolve_mechanism = mechanism;
    if (mechanism == kResolveStatic)
        record.address = cut(address, kMemberAddressMax);
    return record;
}

bool MemberStore::load(const std::string &path, const std::string &own_hostname) {
    bool ok = false;
    {
        std::lock_guard lock(mutex_);
        path_ = path;
        own_ = cut(own_hostname, kHostnameMax);
        ok = load_locked();
        load_removed_locked();
    }
    changed();
    return ok;
}

// A file that yields no document is replaced by an empty list; JSON of another type is refused and
// stays on disk. One bad element discards all records read so far.
bool MemberStore::load_locked() {
    members_.clear();
    tul::JsonPtr document(json_object_from_file(path_.c_str()));
    if (!document) {
        tul_log_info(kTag, "Corrupted member store on disk, resetting to empty store\n");
        return save_locked();
    }
    if (!json_object_is_type(document.get(), json_type_array)) {
        tul_log_error(kTag, "Bad member store format on disk\n");
        return false;
    }
    const size_t count = json_object_array_length(document.get());
    for (size_t i = 0; i < count; ++i) {
        MemberRecord record;
        if (!read_member(json_object_array_get_idx(document.get(), i), static_cast<int>(i + 1), record)) {
            members_.clear();
            return false;
        }
        // The state is not kept in the file, so the own record has to be marked connected on each
        // load.
        if (record.hostname == own_)
            record.state = kMemberConnected;
        members_.push_back(std::move(record));
        tul_log_debug(kTag, "Member '%s' loaded from disk\n", members_.back().hostname.c_str());
    }
    return true;
}

// Writes the codes as the names read_member accepts, and the address just in the case where it
// demands one. State, last ping and ping time are left out, as they only hold for the running
// process.
tul::JsonPtr member_record_object(const MemberRecord &record) {
    tul::JsonPtr object(json_object_new_object());
    json_object_object_add(object.get(), "hostname", new_string(record.hostname));
    json_object_object_add(object.get(), "port", json_object_new_int(record.port));
    json_object_object_add(object.get(), "connection_method",
                           json_object_new_string(connection_method_name(record.connection_method)));
    json_object_object_add(object.get(), "resolve_mechanism",
                           json_object_new_string(resolve_mechanism_name(record.resolve_mechanism)));
    if (record.resolve_mechanism == kResolveStatic)
        json_object_object_add(object.get(), "address", new_string(record.address));
    return object;
}

tul::JsonPtr MemberStore::export_locked() {
    tul::JsonPtr array(json_object_new_array());
    // release() hands the object to the array. If the JsonPtr kept it too, it would be freed
    // twice.
    for (const MemberRecord &record : members_)
        json_object_array_add(array.get(), member_record_object(record).release());
    return array;
}

void MemberStore::set_listener(std::function<void()> listener) {
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
}

// Copies the listener under the lock but calls it without, so it may use the store again. Called
// under mutex_, such a listener would block on itself, and so would changed() if its caller held
// the lock.
void MemberStore::changed() {
    std::function<void()> listener;
    {
        std::lock_guard lock(mutex_);
        listener = listener_;
    }
    if (listener)
        listener();
}

// The removed host names live in a file of their own, so that the store
// file keeps its format.
void MemberStore::load_removed_locked() {
    removed_.clear();
    tul::JsonPtr document(json_object_from_file((path_ + ".removed").c_str()));
    if (!document || !json_object_is_type(document.get(), json_type_array))
        return;
    const size_t count = json_object_array_length(document.get());
    for (size_t i = 0; i < count && removed_.size() < kMemberRemovedMax; ++i) {
        json_object *name = json_object_array_get_idx(document.get(), i);
        if (json_object_is_type(name, json_type_string))
            removed_.push_back(cut(tul::json::text_of(name), kHostnameMax));
    }
}

bool MemberStore::save_removed_locked() {
    tul::JsonPtr array(json_object_new_array());
    for (const std::string &name : removed_)
        json_object_array_add(array.get(), new_string(name));
    if (!store_file_write_json(kTag, (path_ + ".removed").c_str(), array.get())) {
        tul_log_error(kTag, "Could not persist the removed members to disk\n");
        return false;
    }
    return true;
}

bool MemberStore::save_locked() {
    tul::JsonPtr array = export_locked();
    if (!store_file_write_json(kTag, path_.c_str(), array.get())) {
        tul_log_error(kTag, "Could not persist the member store to disk\n");
        return false;
    }
    return true;
}

// The listener hears only of an addition that was also saved.
bool MemberStore::add(const MemberRecord &record) {
    if (!add_record(record))
        return false;
    changed();
    return true;
}

bool MemberStore::add_record(const MemberRecord &record) {
    std::lock_guard lock(mutex_);
    MemberRecord added = member_record(record.hostname, record.port, record.connection_method,
                                       record.resolve_mechanism, record.address);
    if (added.hostname == own_)
        added.state = kMemberConnected;
    const std::string name = added.hostname;
    members_.push_back(std::move(added));
    if (!save_locked()) {
        members_.pop_back();
        return false;
    }
    if (std::erase(removed_, name) > 0)
        save_removed_locked();
    return true;
}

bool MemberStore::forget(std::string_view hostname) {
    bool ok = remove_record(hostname, nullptr);
    {
        std::lock_guard lock(mutex_);
        const std::string name = cut(hostname, kHostnameMax);
        std::erase(removed_, name);
        if (removed_.size() >= kMemberRemovedMax)
            removed_.erase(removed_.begin());
        removed_.push_back(name);
        ok = save_removed_locked() && ok;
    }
    changed();
    return ok;
}

bool MemberStore::was_removed(std::string_view hostname) {
    std::lock_guard lock(mutex_);
    const std::string name = cut(hostname, kHostnameMax);
    return std::find(removed_.begin(), removed_.end(), name) != removed_.end();
}

// The listener is called whatever the result, because a false return can also mean that the record
// left the list but the save failed.
bool MemberStore::remove(std::string_view hostname, MemberRecord *taken) {
    const bool ok = remove_record(hostname, taken);
    changed();
    return ok;
}

bool MemberStore::remove_record(std::string_view hostname, MemberRecord *taken) {
    std::lock_guard lock(mutex_);
    const std::string name = cut(hostname, kHostnameMax);
    auto found = std::find_if(members_.begin(), members_.end(),
                              [&](const MemberRecord &record) { return record.hostname == name; });
    if (found == members_.end())
        return false;
    if (taken != nullptr)
        *taken = std::move(*found);
    members_.erase(found);
    return save_locked();
}

bool MemberStore::reset(std::optional<std::string_view> keep) {
    bool ok = false;
    {
        std::lock_guard lock(mutex_);
        const std::optional<std::string> kept = keep ? std::optional(cut(*keep, kHostnameMax)) : std::nullopt;
        std::erase_if(members_, [&](const MemberRecord &record) { return !kept || record.hostname != *kept; });
        ok = save_locked();
        if (!removed_.empty()) {
            removed_.clear();
            ok = save_removed_locked() && ok;
        }
    }
    changed();
    return ok;
}

bool MemberStore::replace(json_object *members) {
    const bool ok = replace_records(members);
    changed();
    return ok;
}

bool MemberStore::replace_records(json_object *members) {
    std::lock_guard lock(mutex_);
    members_.clear();
    if (!save_locked())
        return false;
    // A new group: what the old one removed does not matter any more.
    if (!removed_.empty()) {
        removed_.clear();
        save_removed_locked();
    }
    if (!store_file_write_json(kTag, path_.c_str(), members)) {
        tul_log_error(kTag, "Could not persist the new member store to  disk\n");
        return false;
    }
    if (!load_locked()) {
        tul_log_error(kTag, "Could not reset the member store to an empty state\n");
        return false;
    }
    return true;
}

bool MemberStore::exists(std::string_view hostname) {
    std::lock_guard lock(mutex_);
    const std::string name = cut(hostname, kHostnameMax);
    return std::any_of(members_.begin(), members_.end(),
                       [&](const MemberRecord &record) { return record.hostname == name; });
}

// Visits the first match under mutex_. The visitor may change the record in place, but that is
// neither saved nor reported to the listener, and it must not call store methods that lock. The
// reference should not be kept, as later changes to the list can move or destroy the record.
bool MemberStore::find(std::string_view hostname, const Visitor &visitor) {
    if (!visitor) {
        tul_log_error(kTag, "No handler was passed to the 'get by hostname' function\n");
        return false;
    }
    std::lock_guard lock(mutex_);
    const std::string name = cut(hostname, kHostnameMax);
    for (MemberRecord &record : members_) {
        if (record.hostname == name) {
            visitor(record);
            return true;
        }
    }
    return false;
}

// The visitor is bound by the same rules as in find(). The result is true even for an empty list;
// false only means that no visitor was given.
bool MemberStore::iterate(const Visitor &visitor) {
    if (!visitor) {
        tul_log_error(kTag, "No handler was passed to the iterate function\n");
        return false;
    }
    std::lock_guard lock(mutex_);
    for (MemberRecord &record : members_)
        visitor(record);
    return true;
}

tul::JsonPtr MemberStore::export_array() {
    std::lock_guard lock(mutex_);
    return export_locked();
}

// Neither writes the file nor calls the listener, so a later load brings the saved records back.
void MemberStore::clear() {
    std::lock_guard lock(mutex_);
    members_.clear();
}

size_t MemberStore::size() {
    std::lock_guard lock(mutex_);
    return members_.size();
}

MemberStore &member_store() {
    static MemberStore store;
    return store;
}

// The host name must be known by now, because it decides which record counts as this module.
bool member_store_start(const std::string &path) { return member_store().load(path, identity().hostname); }
