// The update daemon's state file, the history of its changes and the
// remote-access connector's status file.
#include "update_status.h"

#include <libtul/handles.hpp>
#include <libtul/log.h>
#include <libtul/system.h>

#include <json-c/json.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <mutex>

namespace {

constexpr const char *kTag = "OTA";
constexpr int kUnknownState = 500;
// Both files hold one small object; anything larger is not ours.
constexpr std::size_t kMaxStatusFile = 4096;
constexpr std::size_t kMaxHistoryFile = 16384;

// false when the file cannot be opened or read, or is larger than limit.
bool read_small_file(const std::string &path, std::size_t limit, std::string &text) {
    tul::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return false;
    std::string buffer(limit + 1, '\0');
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        const ssize_t got = ::read(fd.get(), buffer.data() + filled, buffer.size() - filled);
        if (got < 0)
            return false;
        if (got == 0)
            break;
        filled += static_cast<std::size_t>(got);
    }
    if (filled > limit)
        return false;
    buffer.resize(filled);
    text = std::move(buffer);
    return true;
}

bool member_int(json_object *object, const char *key, int64_t &value) {
    json_object *member = nullptr;
    if (!json_object_object_get_ex(object, key, &member) || !json_object_is_type(member, json_type_int))
        return false;
    value = json_object_get_int64(member);
    return true;
}

int known_state(int64_t state) {
    return (state >= 0 && state <= 10) || state == kUnknownState ? static_cast<int>(state) : kUnknownState;
}

struct History {
    std::mutex mutex;
    std::string file; // the file the entries were loaded from
    std::deque<update_history_entry> entries;
};
History &history() {
    static History h;
    return h;
}

void load(History &h, const std::string &file) {
    h.file = file;
    h.entries.clear();
    std::string text;
    if (!read_small_file(file, kMaxHistoryFile, text))
        return;
    tul::JsonPtr root(json_tokener_parse(text.c_str()));
    if (!root || !json_object_is_type(root.get(), json_type_array)) {
        tul_log_warning(kTag, "The update history '%s' is not readable, starting a new one\n", file.c_str());
        return;
    }
    const size_t count = json_object_array_length(root.get());
    for (size_t i = 0; i < count; ++i) {
        json_object *item = json_object_array_get_idx(root.get(), i);
        update_history_entry entry;
        int64_t state = 0;
        if (!json_object_is_type(item, json_type_object) || !member_int(item, "time", entry.time) ||
            !member_int(item, "state", state) || !member_int(item, "current_version", entry.current_version) ||
            !member_int(item, "target_version", entry.target_version))
            continue;
        entry.state = known_state(state);
        h.entries.push_back(entry);
        if (h.entries.size() > kUpdateHistoryMax)
            h.entries.pop_front();
    }
}

void save(const History &h) {
    tul::JsonPtr root(json_object_new_array());
    if (!root)
        return;
    for (const update_history_entry &e : h.entries) {
        json_object *item = json_object_new_object();
        json_object_object_add(item, "time", json_object_new_int64(e.time));
        json_object_object_add(item, "state", json_object_new_int(e.state));
        json_object_object_add(item, "current_version", json_object_new_int64(e.current_version));
        json_object_object_add(item, "target_version", json_object_new_int64(e.target_version));
        json_object_array_add(root.get(), item);
    }
    const char *text = json_object_to_json_string_ext(root.get(), JSON_C_TO_STRING_PLAIN);
    if (!tul_system_write_file_atomic(h.file.c_str(), text, std::strlen(text)))
        tul_log_error(kTag, "Could not write the update history '%s'\n", h.file.c_str());
}

} // namespace

update_read_result update_status_read(const std::string &path, update_status &status) {
    std::string text;
    if (path.empty() || !read_small_file(path, kMaxStatusFile, text))
        return update_read_result::missing;
    tul::JsonPtr object(json_tokener_parse(text.c_str()));
    update_status read;
    int64_t state = 0;
    if (!object || !json_object_is_type(object.get(), json_type_object) ||
        !member_int(object.get(), "state", state) || !member_int(object.get(), "current_version", read.current_version) ||
        !member_int(object.get(), "target_version", read.target_version) ||
        !member_int(object.get(), "steps", read.steps))
        return update_read_result::malformed;
    read.state = known_state(state);
    status = read;
    return update_read_result::ok;
}

const char *update_state_name(int state) {
    static const char *const kNames[] = {"INITIALIZING", "UP-TO-DATE", "AVAILABLE",  "DOWNLOADING",
                                         "DOWNLOADED",   "UNPACKING",  "UNPACKED",   "VERIFIING",
                                         "VERIFIED",     "INSTALLING", "INSTALLED"};
    if (state >= 0 && state <= 10)
        return kNames[state];
    return state == kUnknownState ? "ERROR" : "UNKNOWN";
}

void update_history_observe(const std::string &file, const update_status &status, int64_t now_s) {
    History &h = history();
    std::lock_guard lock(h.mutex);
    if (h.file != file)
        load(h, file);
    if (!h.entries.empty()) {
        const update_history_entry &last = h.entries.back();
        if (last.state == status.state && last.current_version == status.current_version &&
            last.target_version == status.target_version)
            return;
    }
    h.entries.push_back({now_s, status.state, status.current_version, status.target_version});
    if (h.entries.size() > kUpdateHistoryMax)
        h.entries.pop_front();
    if (!file.empty())
        save(h);
}

std::vector<update_history_entry> update_history_entries(const std::string &file) {
    History &h = history();
    std::lock_guard lock(h.mutex);
    if (h.file != file)
        load(h, file);
    return {h.entries.begin(), h.entries.end()};
}

int remote_access_read_status(const std::string &path) {
    std::string text;
    if (!read_small_file(path, kMaxStatusFile, text))
        return -1;
    if (text.empty() || text[0] < '0' || text[0] > '5')
        return -2;
    return text[0] - '0';
}
