// The daemon's reactions to what the database daemon pushes: row changes
// anywhere in the cluster, new event-log entries and cluster events.
#include "db_events.h"

#include "dblink/db_worker.h"
#include "dblink/members.h"
#include "dblink/reset_thread.h"

#include <libmdbp/uid.h>
#include <libtul/log.h>
#include <libtul/serv.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

namespace {

constexpr uint32_t kMethodCreate = 1;
constexpr uint32_t kMethodUpdate = 3;
constexpr uint32_t kMethodDelete = 4;
constexpr uint32_t kResultEvent = 255;
constexpr auto kRestoreWindow = std::chrono::seconds(5);

struct EntityText {
    const char *tag;
    const char *topic;
    const char *no_id[3]; // insert, update, delete
    const char *not_read;
};

const EntityText kText[DB_ENTITY_COUNT] = {
    {"PASSAGE",
     "/v1/passage",
     {"Could not get UID from new passage database event\n", "Could not get UID from new passage database event\n",
      "Could not get UID from new passage database event\n"},
     "Could not get passage from database\n"},
    {"ZONE",
     "/v1/zone",
     {"Could not get UID from new zone database event\n", "Could not get UID from new zone database event\n",
      "Could not get UID from new zone database event\n"},
     "Could not get zone from database\n"},
    {"I/O CONNECTION",
     "/v1/io_connection",
     {"Could not get UID from new I/O connection database event\n",
      "Could not get UID from new I/O connection database event\n",
      "Could not get UID from deleted reader database event\n"},
     "Could not get I/O connection from database\n"},
    {"READER",
     "/v1/reader",
     {"No UID from new reader\n", "No UID from updated reader\n", "No UID from deleted reader\n"},
     "Could not get reader from database\n"},
    {"USER",
     "/v1/user",
     {"Could not get UID from new user database event\n", "Could not get UID from new user database event\n",
      "Could not get UID from new user database event\n"},
     "Could not get user from database\n"},
    {"PRINTER",
     "/v1/printer",
     {"Could not get UID from new printer database event\n", "Could not get UID from updated printer database event\n",
      "Could not get UID from deleted printer database event\n"},
     "Could not get printer from database\n"},
    {"REM",
     "/v1/rem",
     {"No UID from new REM\n", "No UID from updated REM\n", "No UID from deleted REM\n"},
     "Could not get REM from database\n"},
    {"COUNTER",
     "/v1/counter",
     {"No UID from new counter\n", "No UID from updated counter\n", "No UID from deleted counter\n"},
     "Could not get counter from database\n"},
};

enum class Reaction { Ignore, Entity, Schedules };

struct Route {
    const char *name;
    bool prefix;
    Reaction reaction;
    db_entity entity;
};

// Exact names except where a family of tables shares a prefix: `user_config`
// and `ticket_template` are not `user` and `ticket`.
const Route kRoutes[] = {
    {"passage", false, Reaction::Entity, DB_ENTITY_PASSAGE},
    {"zone", false, Reaction::Entity, DB_ENTITY_ZONE},
    {"io_connection", false, Reaction::Entity, DB_ENTITY_IO_CONNECTION},
    {"reader", false, Reaction::Entity, DB_ENTITY_READER},
    {"grp", true, Reaction::Ignore, DB_ENTITY_COUNT},
    {"badge", false, Reaction::Ignore, DB_ENTITY_COUNT},
    {"schedule", false, Reaction::Schedules, DB_ENTITY_COUNT},
    {"user", false, Reaction::Entity, DB_ENTITY_USER},
    {"scenario", true, Reaction::Ignore, DB_ENTITY_COUNT},
    {"printer", false, Reaction::Entity, DB_ENTITY_PRINTER},
    {"global_apb", false, Reaction::Ignore, DB_ENTITY_COUNT},
    {"ticket", false, Reaction::Ignore, DB_ENTITY_COUNT},
    {"rem", false, Reaction::Entity, DB_ENTITY_REM},
    {"counter", false, Reaction::Entity, DB_ENTITY_COUNTER},
};

const Route *route_for(const char *table) {
    if (table == nullptr)
        return nullptr;
    const std::string_view name(table);
    for (const Route &route : kRoutes) {
        if (route.prefix ? name.starts_with(route.name) : name == route.name)
            return &route;
    }
    return nullptr;
}

std::chrono::steady_clock::time_point steady_now() { return std::chrono::steady_clock::now(); }

void default_broadcast(uint32_t method, uint32_t result, const char *topic, size_t topic_len, json_object *json) {
    tul_serv_ws_broadcast_json(method, result, topic, topic_len, json);
}

struct State {
    std::mutex mutex;
    db_entity_hooks entities[DB_ENTITY_COUNT] = {};
    db_events_hooks hooks = {};
    db_broadcast_fn broadcast = default_broadcast;
    db_clock_fn now = steady_now;
    bool restore_seen = false;
    std::chrono::steady_clock::time_point restore_start{};
};

State &state() {
    static State instance;
    return instance;
}

db_entity_hooks entity_hooks(db_entity entity) {
    std::lock_guard lock(state().mutex);
    return state().entities[entity];
}

db_events_hooks hooks() {
    std::lock_guard lock(state().mutex);
    return state().hooks;
}

void broadcast(uint32_t method, const char *topic, json_object *json) {
    db_broadcast_fn send;
    {
        std::lock_guard lock(state().mutex);
        send = state().broadcast;
    }
    send(method, kResultEvent, topic, std::strlen(topic), json);
}

bool within_restore_window() {
    std::lock_guard lock(state().mutex);
    auto &s = state();
    return s.restore_seen && s.now() - s.restore_start <= kRestoreWindow;
}

// Only an integer counts as a row id.
bool row_id(const mdbp_operation &operation, int64_t *id) {
    const mdbp_value *value = mdbp_operation_get_column(&operation, operation.op != MDBP_OP_INSERT, 1);
    if (value == nullptr)
        return false;
    if (value->type == MDBP_TYPE_INT64)
        *id = value->value.int64;
    else if (value->type == MDBP_TYPE_INT)
        *id = value->value.int32;
    else
        return false;
    return true;
}

uint32_t method_of(int32_t op) {
    return op == MDBP_OP_INSERT ? kMethodCreate : op == MDBP_OP_UPDATE ? kMethodUpdate : kMethodDelete;
}

void broadcast_deleted(db_entity entity, int64_t id) {
    json_object *body = json_object_new_object();
    if (body == nullptr) {
        tul_log_error(kText[entity].tag, "No memory for the deleted object (%d): %s\n", ENOMEM, std::strerror(ENOMEM));
        return;
    }
    json_object_object_add(body, "id", mdbp_uid_to_json_obj(id));
    broadcast(kMethodDelete, kText[entity].topic, body);
}

// Insert and update: the row as it is now; null (logged) when it is gone.
json_object *reread(db_entity entity, const db_entity_hooks &h, int64_t id) {
    json_object *json = h.read_json != nullptr ? h.read_json(id) : nullptr;
    if (json == nullptr)
        tul_log_error(kText[entity].tag, "%s", kText[entity].not_read);
    return json;
}

void react_plain(db_entity entity, int32_t op, int64_t id) {
    if (op == MDBP_OP_DELETE) {
        broadcast_deleted(entity, id);
        return;
    }
    json_object *json = reread(entity, entity_hooks(entity), id);
    if (json == nullptr)
        return;
    broadcast(method_of(op), kText[entity].topic, json);
    if (entity == DB_ENTITY_USER && op == MDBP_OP_UPDATE) {
        auto apb = hooks().apb_global_json;
        if (json_object *counters = apb != nullptr ? apb() : nullptr)
            broadcast(kMethodUpdate, "/v1/apb/global", counters);
    }
}

void react_io_connection(int32_t op, int64_t id) {
    if (op == MDBP_OP_DELETE) {
        broadcast_deleted(DB_ENTITY_IO_CONNECTION, id);
        return;
    }
    const db_entity_hooks h = entity_hooks(DB_ENTITY_IO_CONNECTION);
    json_object *json = reread(DB_ENTITY_IO_CONNECTION, h, id);
    if (json == nullptr)
        return;
    if (h.init != nullptr)
        h.init(id);
    broadcast(method_of(op), kText[DB_ENTITY_IO_CONNECTION].topic, json);
}

void react_reader(int32_t op, int64_t id) {
    const db_entity_hooks h = entity_hooks(DB_ENTITY_READER);
    if (op == MDBP_OP_DELETE) {
        if (h.deinit != nullptr)
            h.deinit(id);
        broadcast_deleted(DB_ENTITY_READER, id);
        return;
    }
    json_object *json = reread(DB_ENTITY_READER, h, id);
    if (json == nullptr)
        return;
    if (op == MDBP_OP_INSERT) {
        if (h.init != nullptr && !h.init(id))
            tul_log_error("READER", "Could not initialize new reader\n");
    } else {
        if (h.deinit != nullptr && !h.deinit(id))
            tul_log_error("READER", "Could not de-initialize updated reader\n");
        if (h.init != nullptr && !h.init(id))
            tul_log_error("READER", "Could not initialize updated reader\n");
    }
    broadcast(method_of(op), kText[DB_ENTITY_READER].topic, json);
}

void react_rem(int32_t op, int64_t id) {
    if (op == MDBP_OP_DELETE) {
        broadcast_deleted(DB_ENTITY_REM, id);
        return;
    }
    const db_entity_hooks h = entity_hooks(DB_ENTITY_REM);
    json_object *json = reread(DB_ENTITY_REM, h, id);
    if (json == nullptr)
        return;
    if (op == MDBP_OP_INSERT && h.init != nullptr && !h.init(id))
        tul_log_error("REM", "Could not initialize the REM module\n");
    broadcast(method_of(op), kText[DB_ENTITY_REM].topic, json);
}

// Devices are brought up and down by the worker; every change of such an
// entity goes there so that its broadcasts keep their order.
void react_entity(db_entity entity, int32_t op, int64_t id) {
    switch (entity) {
    case DB_ENTITY_IO_CONNECTION:
        db_worker_post([op, id] { react_io_connection(op, id); });
        return;
    case DB_ENTITY_READER:
        db_worker_post([op, id] { react_reader(op, id); });
        return;
    case DB_ENTITY_REM:
        db_worker_post([op, id] { react_rem(op, id); });
        return;
    default:
        react_plain(entity, op, id);
        return;
    }
}

void react_schedules() {
    if (within_restore_window())
        return;
    auto reload = hooks().schedules_reload;
    if (reload != nullptr)
        db_worker_post([reload] { reload(); });
}

void resync(const db_events_hooks &h) {
    struct Step {
        bool (*run)();
        const char *failure;
    };
    const Step steps[] = {
        {h.readers_deinit_all, "Error de-initializing readers\n"},
        {h.readers_init_local, "Error initializing readers\n"},
        {h.passages_init_local, "Error initializing passages\n"},
        {h.schedules_restart, "Error reloading schedules\n"},
        {h.rems_reinit, "Error reloading REM modules\n"},
    };
    for (const Step &step : steps) {
        if (step.run != nullptr && !step.run())
            tul_log_error("DB", "%s", step.failure);
    }
}

} // namespace

void db_events_register_entity(db_entity entity, const db_entity_hooks &hooks) {
    if (entity < 0 || entity >= DB_ENTITY_COUNT)
        return;
    std::lock_guard lock(state().mutex);
    state().entities[entity] = hooks;
}

void db_events_set_hooks(const db_events_hooks &hooks) {
    std::lock_guard lock(state().mutex);
    state().hooks = hooks;
}

void db_events_set_broadcast(db_broadcast_fn broadcast) {
    std::lock_guard lock(state().mutex);
    state().broadcast = broadcast != nullptr ? broadcast : default_broadcast;
}

void db_events_restore_started() {
    std::lock_guard lock(state().mutex);
    state().restore_seen = true;
    state().restore_start = state().now();
}

void db_events_set_clock(db_clock_fn now) {
    std::lock_guard lock(state().mutex);
    state().now = now != nullptr ? now : steady_now;
}

void db_events_on_sql(const mdbp_sql_event *event, void * /*arg*/) {
    if (event == nullptr)
        return;
    for (uint32_t i = 0; i < event->operation_count; ++i) {
        const mdbp_operation &operation = event->operations[i];
        if (operation.op < MDBP_OP_INSERT || operation.op > MDBP_OP_DELETE)
            continue;
        const Route *route = route_for(operation.table);
        if (route == nullptr || route->reaction == Reaction::Ignore)
            continue;
        if (route->reaction == Reaction::Schedules) {
            react_schedules();
            continue;
        }
        int64_t id = 0;
        if (!row_id(operation, &id)) {
            tul_log_error(kText[route->entity].tag, "%s", kText[route->entity].no_id[operation.op]);
            continue;
        }
        react_entity(route->entity, operation.op, id);
    }
}

json_object *db_events_log_json(const mdbp_log *entry) {
    json_object *json = json_object_new_object();
    if (json == nullptr)
        return nullptr;
    const std::string time = std::to_string(entry->time);
    const std::string id = std::to_string(entry->id);
    json_object_object_add(json, "time", json_object_new_string(time.c_str()));
    json_object_object_add(json, "id", json_object_new_string(id.c_str()));
    json_object_object_add(json, "level", json_object_new_int(entry->level));
    json_object_object_add(json, "origin", json_object_new_int(entry->origin));
    json_object_object_add(json, "type", json_object_new_int(entry->type));
    json_object *data = entry->data != nullptr ? json_object_get(entry->data) : json_object_new_object();
    json_object_object_add(json, "data", data);
    return json;
}

void db_events_on_log_insert(const mdbp_log *entry, void * /*arg*/) {
    if (entry == nullptr)
        return;
    auto build = hooks().log_json;
    json_object *json = build != nullptr ? build(entry) : db_events_log_json(entry);
    if (json == nullptr) {
        tul_log_error("DB", "No memory for the log entry object (%d): %s\n", ENOMEM, std::strerror(ENOMEM));
        return;
    }
    broadcast(kMethodCreate, "/v1/log", json);
}

void db_events_on_meta(const mdbp_meta_event *event, void * /*arg*/) {
    if (event == nullptr)
        return;
    switch (event->type) {
    case MDBP_META_POSITION: {
        tul_log_info("DB", "Member %.127s changed db version to %lli.%lli\n", event->hostname,
                     static_cast<long long>(event->term), static_cast<long long>(event->log_index));
        json_object *body = json_object_new_object();
        if (body == nullptr)
            return;
        const int length = static_cast<int>(strnlen(event->hostname, sizeof event->hostname - 1));
        json_object_object_add(body, "hostname", json_object_new_string_len(event->hostname, length));
        json_object_object_add(body, "term", json_object_new_int64(event->term));
        json_object_object_add(body, "log_index", json_object_new_int64(event->log_index));
        broadcast(kMethodUpdate, "/v1/module/dbvers", body);
        return;
    }
    case MDBP_META_MEMBER_ADDED:
        // A member added through any module changes the count.
        members_controller_count_drop();
        if (event->status == 0)
            tul_log_debug("DB", "Member %.127s added\n", event->hostname);
        else
            tul_log_error("DB", "Error adding member to the database\n");
        return;
    case MDBP_META_MEMBER_REMOVED: {
        members_controller_count_drop();
        tul_log_debug("DB", "Member %.127s deleted\n", event->hostname);
        if (!event->is_self)
            return;
        auto start = hooks().start_reset;
        if (!(start != nullptr ? start() : reset_thread_start()))
            tul_log_error("DB", "Could not start the reset thread\n");
        return;
    }
    case MDBP_META_DATABASE_INSTALLED: {
        tul_log_debug("DB", "Synced to version %lli.%lli\n", static_cast<long long>(event->term),
                      static_cast<long long>(event->log_index));
        const db_events_hooks h = hooks();
        db_worker_post([h] { resync(h); });
        return;
    }
    default:
        return;
    }
}
