// The people routes on a real server of the test process, over a
// database of the test's own.
#include "people_server.hpp"

#include "dblink/db_events.h"
#include "people/people.h"
#include "people/user_qr.h"

#include <libmdbp/client.h>
#include <libmdbp/uid.h>
#include <libtul/serv.h>

// The family client's requests go to this server.
uint16_t family_server_port() {
    static const uint16_t port = [] {
        people_register_routes();
        people_register_events();
        return tul_serv_start(0, true) ? tul_serv_port() : uint16_t{0};
    }();
    return port;
}

namespace people_test {

void PeopleTest::SetUp() {
    AccessDbTest::SetUp();
    if (HasFatalFailure())
        return;
    // As the database link does once it is connected.
    mdbp_client_set_sql_event_handler(db_events_on_sql, nullptr);
    ASSERT_NE(family_server_port(), 0);
    // The daemon makes the installation secret at start; each test has a
    // database of its own.
    std::string secret;
    ASSERT_TRUE(user_qr_secret(secret));
}

std::string PeopleTest::id_of(const HttpAnswer &answer) {
    json_object *id = nullptr;
    if (!answer.json || !json_object_object_get_ex(answer.json.get(), "id", &id))
        return "0";
    return json_object_get_string(id);
}

std::string PeopleTest::user_body(const std::string &firstname, const std::string &extra, const std::string &groups,
                                  const std::string &badges, const std::string &pin) {
    return R"({"title": 1, "firstname": ")" + firstname +
           R"(", "lastname": "Lane", "company": "Acme", "notes": "n", "pin": ")" + pin +
           R"(", "telno": "555", "email": "", "cur_position": 0, "temp_start": 0, "temp_stop": 0, "badges": )" +
           badges + R"(, "groups": )" + groups + extra + "}";
}

std::string PeopleTest::group_body(const std::string &name, int max_members, const std::string &users) {
    return R"({"name": ")" + name +
           R"(", "apb_type": 0, "apb_enabled": false, "apb_retries": 0, "apb_retry_time": 0, "apb_blanking_time": 0,
              "apb_reset_time": 0, "apb_strict_zone_check": false, "max_members": )" +
           std::to_string(max_members) + R"(, "portal_access": true, "users": )" + users +
           R"(, "zones": [], "schedules": []})";
}

} // namespace people_test

// The database client's receiving thread lives until the process ends and
// keeps OpenSSL's per-thread state (error queue, random generator) that the
// user QR codes of its broadcasts touch; the leak checker does not see
// where a live thread keeps it.
extern "C" const char *__lsan_default_suppressions() { return "leak:libcrypto.so\n"; }
