// The database link and its reactions in a process of their own, for the
// test against the real database daemons. Arguments: sql directory, log
// directory, port. Zone rows are read back from the local database; a new
// reader writes a zone through the daemon from its reaction, which only
// works off the receive thread. Every broadcast is printed; the probe ends
// when it is signalled.
#include "dblink/db_events.h"
#include "dblink/db_link.h"

#include <libmdbp/sql.h>
#include <libmdbp/status.h>
#include <libtul/log.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

void print_broadcast(uint32_t method, uint32_t result, const char *topic, size_t topic_len, json_object *json) {
    std::printf("PROBE broadcast %u %u %.*s %s\n", method, result, static_cast<int>(topic_len), topic,
                json_object_to_json_string_ext(json, JSON_C_TO_STRING_PLAIN));
    std::fflush(stdout);
    json_object_put(json);
}

// Zone reactions run where the events arrive.
std::atomic<std::thread::id> g_receive_thread;

json_object *read_zone(int64_t id) {
    g_receive_thread = std::this_thread::get_id();
    mdbp_statement statement{};
    mdbp_sql_prepare_statement(&statement, "SELECT id, name FROM zone WHERE id = ?");
    mdbp_sql_bind_int64(&statement, 1, id);
    json_object *json = nullptr;
    auto row = [](mdbp_row *r, void *arg) -> int {
        auto *out = static_cast<json_object **>(arg);
        *out = json_object_new_object();
        json_object_object_add(*out, "id", json_object_new_string(std::to_string(mdbp_sql_column_int64(r, 0)).c_str()));
        json_object_object_add(*out, "name", json_object_new_string(mdbp_sql_column_text(r, 1)));
        return 1;
    };
    mdbp_sql_local_run_prepared_statement(&statement, row, &json);
    mdbp_free_statement(&statement);
    return json;
}

json_object *read_reader(int64_t id) {
    json_object *json = json_object_new_object();
    json_object_object_add(json, "id", json_object_new_string(std::to_string(id).c_str()));
    return json;
}

bool init_reader(int64_t id) {
    mdbp_statement statement{};
    mdbp_sql_prepare_statement(&statement, "INSERT INTO zone(id, name) VALUES (?, 'made by reader')");
    mdbp_sql_bind_int64(&statement, 1, id + 1);
    const auto start = std::chrono::steady_clock::now();
    const int ok = mdbp_sql_run_statement(&statement);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // The row id is known only from the daemon's answer.
    std::printf("PROBE reader init %lld ok=%d status=%d rowid=%lld receive_thread=%d ms=%lld\n",
                static_cast<long long>(id), ok, mdbp_status(), static_cast<long long>(mdbp_status_last_rowid()),
                g_receive_thread.load() == std::this_thread::get_id() ? 1 : 0, static_cast<long long>(ms));
    std::fflush(stdout);
    mdbp_free_statement(&statement);
    return ok == 1;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <sql dir> <log dir> <port>\n", argv[0]);
        return 2;
    }
    tul_log_setup("D", "stdout");
    db_events_set_broadcast(print_broadcast);
    db_events_register_entity(DB_ENTITY_ZONE, {read_zone, nullptr, nullptr});
    db_events_register_entity(DB_ENTITY_READER, {read_reader, init_reader, nullptr});
    db_link_set_handlers({db_events_on_sql, db_events_on_log_insert, db_events_on_meta});
    const auto port = static_cast<uint16_t>(std::strtoul(argv[3], nullptr, 10));
    if (!db_link_connect_to(argv[1], argv[2], port, std::chrono::milliseconds(500)))
        return 1;
    std::printf("PROBE connected\n");
    std::fflush(stdout);
    for (;;)
        pause();
}
