#pragma once

// The members of this module's group, itself included, with what is needed
// to reach each one; kept in a JSON file and in memory, where every member
// also carries the state of its link.

#include <libtul/handles.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

constexpr size_t kMemberAddressMax = 45;

enum MemberLinkState : int {
    kMemberDisconnected = 0,
    kMemberConnecting = 1,
    kMemberConnected = 2,
    kMemberRemoving = 3,
};

struct MemberRecord {
    std::string hostname; // at most 63 characters
    uint16_t port = 0;
    int connection_method = -1;
    int resolve_mechanism = 0;
    std::string address; // static address, or the last one the member reported

    // Link to the member.
    int state = kMemberDisconnected;
    std::optional<std::chrono::steady_clock::time_point> last_seen;
    uint64_t ping_ms = 0;
};

// Cuts the texts to their sizes; the address is kept only for STATIC members.
MemberRecord member_record(std::string_view hostname, uint16_t port, int method, int mechanism,
                           std::string_view address);

class MemberStore {
  public:
    using Visitor = std::function<void(MemberRecord &)>;

    // Reads the file at `path`, which later changes are saved to; the
    // record named `own_hostname` is this module.
    bool load(const std::string &path, const std::string &own_hostname);
    bool add(const MemberRecord &record);
    // Drops the record; with `taken` it is handed over instead of destroyed.
    bool remove(std::string_view hostname, MemberRecord *taken = nullptr);
    // A member the group removed: dropped like remove(), and remembered so
    // that a member list from a peer that missed the removal does not bring
    // it back. Adding the host name again forgets that.
    bool forget(std::string_view hostname);
    bool was_removed(std::string_view hostname);
    // Drops every record but the one named `keep`, and what forget()
    // remembered.
    bool reset(std::optional<std::string_view> keep);
    bool replace(json_object *members);
    bool exists(std::string_view hostname);
    // The visitor must not call back into the store.
    bool find(std::string_view hostname, const Visitor &visitor);
    bool iterate(const Visitor &visitor);
    // The store objects as saved, for the provisioning of new members.
    tul::JsonPtr export_array();
    // Forgets the records in memory only (the file stays).
    void clear();
    size_t size();
    bool is_own(std::string_view hostname) const { return hostname == own_; }
    const std::string &own_hostname() const { return own_; }
    // Called after every change of the set of records (never with the
    // mutex held), so that links follow the store.
    void set_listener(std::function<void()> listener);

  private:
    void changed();
    bool add_record(const MemberRecord &record);
    bool remove_record(std::string_view hostname, MemberRecord *taken);
    bool replace_records(json_object *members);
    bool load_locked();
    bool save_locked();
    tul::JsonPtr export_locked();
    void load_removed_locked();
    bool save_removed_locked();

    std::mutex mutex_;
    std::string path_;
    std::string own_;
    std::vector<MemberRecord> members_;
    // Oldest first; kept beside the store file.
    std::vector<std::string> removed_;
    std::function<void()> listener_;
};

// The object of one record in the file and in provisioning packets.
tul::JsonPtr member_record_object(const MemberRecord &record);
// Such an object read back (the n-th of its array, for the log lines);
// false with the reason logged.
bool member_record_read(json_object *object, int n, MemberRecord &record);
// How many removed host names the store remembers.
constexpr size_t kMemberRemovedMax = 256;

MemberStore &member_store();
// Start-up step: load the store from the configured file.
bool member_store_start(const std::string &path);
