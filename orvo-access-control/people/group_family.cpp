/*
 * Provides the access group operations of the standard family, from JSON body to database and
 * back. Create and update share prepare, which parses the body and checks the member limit before
 * anything is written. The reads stream records through people::read_array, and the table at the
 * end passes all handlers to the shared family code.
 */
#include "group_family.h"

#include "family_util.h"
#include "people_json.h"

#include "db/group_db.h"

#include <libtul/log.h>

#include <algorithm>

namespace {

int group_all(tul::JsonPtr &array) {
    return people::read_array<GroupRecord>(array, people_group_json, [](const DbSink<GroupRecord> &s) {
        return people::db_code(db_group_get_all(s));
    });
}

int group_get(int64_t id, tul::JsonPtr &object) {
    GroupRecord group;
    if (!db_group_get(id, group))
        return API_ERR_DATABASE;
    object.reset(people_group_json(group));
    return object ? API_OK : API_ERR_SYSTEM;
}

int prepare(json_object *body, bool with_id, GroupRecord &group) {
    int code = people_parse_group(body, with_id, group);
    if (code != API_OK)
        return code;
    // A negative limit is raised to 0 first, since the cast to an unsigned type would turn -1 into
    // a huge number and let any list pass. With max_members 2, three users are refused and two are
    // accepted; with 0 or less only an empty list passes.
    if (static_cast<std::size_t>(std::max(group.max_members, 0)) < group.users.size()) {
        tul_log_warning("GROUP", "Too many members in the group\n");
        return API_ERR_LIMITS_REACHED;
    }
    return API_OK;
}

int group_create(json_object *body, int64_t &id) {
    GroupRecord group;
    int code = prepare(body, false, group);
    if (code != API_OK)
        return code;
    if (!db_group_create(group))
        return API_ERR_DATABASE;
    id = group.id;
    return API_OK;
}

int group_update(json_object *body) {
    GroupRecord group;
    int code = prepare(body, true, group);
    if (code != API_OK)
        return code;
    return people::db_code(db_group_update(group));
}

int group_remove(int64_t id) { return people::db_code(db_group_delete(id)); }
int group_remove_list(const std::vector<int64_t> &ids) { return people::db_code(db_group_delete_list(ids)); }

int group_search(const std::string &text, tul::JsonPtr &array) {
    return people::read_array<GroupRecord>(array, people_group_json, [&](const DbSink<GroupRecord> &s) {
        return people::db_code(db_group_search(text, s));
    });
}

// The lambda may capture by reference because read_array runs it before returning. The page count
// goes straight from the database call to the caller's variable.
int group_page(const PageRequest &request, tul::JsonPtr &array, int64_t &page_count) {
    return people::read_array<GroupRecord>(array, people_group_json, [&](const DbSink<GroupRecord> &s) {
        return people::page_code(db_group_page(request, s, page_count));
    });
}

// The same keys that people_parse_group demands, ended by a null pointer; a key added to one list
// belongs in the other too.
constexpr const char *kCreateRequired[] = {"name",           "apb_type",       "apb_enabled",       "apb_retries",
                                           "apb_retry_time", "apb_blanking_time", "apb_reset_time", "apb_strict_zone_check",
                                           "max_members",    "portal_access",  "users",             "zones",
                                           "schedules",      nullptr};

} // namespace

const EntityFamily people_group_family{
    "group",     "/v1/group",  "GROUP",      false,        true,          false,        kCreateRequired, group_all,
    group_get,   group_create, group_update, group_remove, group_remove_list, group_search, group_page,
};
