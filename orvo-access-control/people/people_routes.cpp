// The REST and WebSocket routes of users, badges and groups, and the
// reaction to user rows changed anywhere in the cluster.
#include "people.h"

#include "badge_family.h"
#include "group_family.h"
#include "user_family.h"
#include "user_qr.h"

#include "dblink/db_events.h"

#include <string>

void people_register_routes() {
    api_family_register_rest<people_badge_family>();
    api_family_register_rest<people_group_family>();
    api_family_register_rest<people_user_family>();
    people_badge_register_rest_extras();
    people_user_register_rest_extras();
    api_family_register_ws<people_badge_family>();
    api_family_register_ws<people_group_family>();
    api_family_register_ws<people_user_family>();
}

void people_register_events() {
    db_entity_hooks hooks{};
    // The database client's own thread: reads only.
    hooks.read_json = [](int64_t id) { return people_user_read_json(id, false); };
    db_events_register_entity(DB_ENTITY_USER, hooks);
    // Made now, on the start-up thread, so that the broadcasts (which may
    // not write) find it; a failure is logged and retried by the next
    // user answer of a request.
    std::string secret;
    user_qr_secret(secret);
}
