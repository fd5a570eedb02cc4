// The controller modules among the members of the database cluster, and
// which one of them runs the cluster-wide purges.
#include "members.h"

#include <libmdbp/status.h>
#include <libtul/log.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>

namespace {

constexpr size_t kModuleIdLength = 16;
constexpr size_t kDeviceIdLength = 8;
constexpr size_t kBoardTypeLength = 8;

std::mutex g_mutex;
members_status_fn g_status = mdbp_meta_get_member_status;
bool g_count_known = false;
int g_count = 0;
// Bumped by every drop, so that a count read across a change is not kept.
unsigned g_generation = 0;
std::atomic<bool> g_none_elected{false};

members_status_fn status_source() {
    std::lock_guard lock(g_mutex);
    return g_status;
}

} // namespace

bool members_read(std::vector<mdbp_member> *members) {
    auto collect = [](const mdbp_member *member, void *arg) -> int {
        try {
            static_cast<std::vector<mdbp_member> *>(arg)->push_back(*member);
        } catch (const std::bad_alloc &) {
            return 0;
        }
        return 1;
    };
    if (!status_source()(collect, members)) {
        tul_log_error("DB", "Error retrieving MDBP member status (%d): %s\n", mdbp_status(), mdbp_status_msg());
        return false;
    }
    return true;
}

bool member_is_controller(const char *hostname) {
    if (hostname == nullptr)
        return false;
    const std::string_view name(hostname, strnlen(hostname, sizeof(mdbp_member::hostname)));
    if (name.find("orvhw001") == std::string_view::npos && name.find("orvhw002") == std::string_view::npos)
        return false;
    const size_t second_dot = kDeviceIdLength + 1 + kBoardTypeLength;
    return name.size() > kModuleIdLength && name.size() > second_dot && name[kDeviceIdLength] == '.' &&
           name[second_dot] == '.';
}

bool member_module_id(const char *hostname, std::string *out) {
    if (!member_is_controller(hostname))
        return false;
    const std::string_view name(hostname, strnlen(hostname, sizeof(mdbp_member::hostname)));
    std::string id(name.substr(0, kDeviceIdLength));
    id += name.substr(kDeviceIdLength + 1, kBoardTypeLength);
    *out = std::move(id);
    return true;
}

void members_set_status_source(members_status_fn source) {
    std::lock_guard lock(g_mutex);
    g_status = source != nullptr ? source : mdbp_meta_get_member_status;
}

std::string members_elect_first_online(const std::vector<mdbp_member> &members, const char *local_module_id) {
    std::string first;
    bool any_controller = false;
    for (const mdbp_member &member : members) {
        std::string id;
        if (!member_module_id(member.hostname, &id))
            continue;
        any_controller = true;
        if (!member.online)
            continue;
        // std::string compares as unsigned bytes.
        if (first.empty() || id < first)
            first = std::move(id);
    }
    if (!any_controller && local_module_id != nullptr && std::strlen(local_module_id) == kModuleIdLength)
        return local_module_id;
    return first;
}

bool members_first_online_module(const char *local_module_id, std::string *first) {
    std::vector<mdbp_member> members;
    if (!members_read(&members))
        return false;
    *first = members_elect_first_online(members, local_module_id);
    // Said once per stretch without an elected module, not on every pass.
    if (first->empty()) {
        if (!g_none_elected.exchange(true))
            tul_log_warning("MODULE", "No online module of the site is elected to run the purges and schedule "
                                      "scenarios\n");
    } else {
        g_none_elected = false;
    }
    return true;
}

bool members_autopurge_here(members_purge purge, const char *local_module_id) {
    std::string first;
    if (!members_first_online_module(local_module_id, &first))
        return false;
    if (!first.empty() && local_module_id != nullptr && first == local_module_id)
        return true;
    if (first.empty())
        return false;
    if (purge == MEMBERS_PURGE_USERS)
        tul_log_debug("USER", "Not autopurging expired users as module '%s' will run it\n", first.c_str());
    else
        tul_log_debug("TICKET", "Not autopurging expired tickets as module '%s' will run it\n", first.c_str());
    return false;
}

bool members_controller_count(int *count) {
    unsigned generation;
    {
        std::lock_guard lock(g_mutex);
        if (g_count_known) {
            *count = g_count;
            return true;
        }
        generation = g_generation;
    }
    std::vector<mdbp_member> members;
    if (!members_read(&members))
        return false;
    const int counted = static_cast<int>(std::count_if(
        members.begin(), members.end(), [](const mdbp_member &m) { return member_is_controller(m.hostname); }));
    std::lock_guard lock(g_mutex);
    if (generation == g_generation) {
        g_count_known = true;
        g_count = counted;
    }
    *count = counted;
    return true;
}

void members_controller_count_drop() {
    std::lock_guard lock(g_mutex);
    g_count_known = false;
    ++g_generation;
}
