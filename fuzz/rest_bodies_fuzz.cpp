// Request bodies after JSON parsing: the entity fields of every family,
// the id and id-list forms, login, the first user and the module bodies.
// The first byte picks the reader; the rest is the JSON text. Whatever a
// reader accepts stays within the limits of its columns and is whole UTF-8
// (cutting it again at its own length leaves it as it is).
#include "access/access_requests.h"
#include "access/passages_json.h"
#include "api/family_body.h"
#include "auth/auth_handlers.h"
#include "db/records.h"
#include "core/module_routes.h"
#include "people/people_json.h"
#include "places/place_requests.h"

#include <libtul/handles.hpp>
#include <libtul/log.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

void within(const std::string &text, std::size_t limit) {
    if (text.size() > limit || db_fitted_text(text, text.size()) != text)
        std::abort();
}

void stream_within(const CameraStream &s) {
    within(s.alias, kDbStreamAliasMax);
    within(s.url, kDbStreamUrlMax);
    within(s.username, kDbStreamCredentialMax);
    within(s.password, kDbStreamCredentialMax);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    tul_log_setup("NONE", "/dev/null");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 1 || size > 65536)
        return 0;
    const std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
    tul::JsonPtr parsed(json_tokener_parse(text.c_str()));
    json_object *body = parsed.get();
    try {
        switch (data[0] % 20) {
        case 0: {
            ZoneRecord zone;
            if (zone_from_request(body, zone) == 0)
                within(zone.name, kDbNameMax);
            break;
        }
        case 1: {
            CounterRecord counter;
            if (counter_from_request(body, counter) == 0)
                within(counter.name, kDbNameMax);
            break;
        }
        case 2: {
            ScheduleRecord schedule;
            if (schedule_from_request(body, schedule) == 0)
                within(schedule.name, kDbNameMax);
            break;
        }
        case 3: {
            // An update starts from the stored row and keeps absent passwords.
            CameraRecord camera;
            camera.video.password = "stored";
            if (camera_from_request(body, camera, data[0] & 0x80) == 0) {
                within(camera.name, kDbNameMax);
                stream_within(camera.video);
                stream_within(camera.still);
            }
            break;
        }
        case 4: {
            UserRecord user;
            std::string password;
            people_parse_user(body, data[0] & 0x80, user, password);
            break;
        }
        case 5: {
            BadgeRecord badge;
            if (people_parse_badge(body, data[0] & 0x80, badge) == 0)
                within(badge.code, kDbBadgeCodeMax);
            break;
        }
        case 6: {
            GroupRecord group;
            people_parse_group(body, data[0] & 0x80, group);
            break;
        }
        case 7: {
            UserConfigRecord config;
            people_parse_user_config(body, config);
            break;
        }
        case 8: {
            ReaderRecord reader;
            if (reader_from_request(body, reader) == 0) {
                within(reader.name, kDbNameMax);
                within(reader.moduleid, kDbModuleIdMax);
                within(reader.address, kDbReaderAddressMax);
            }
            break;
        }
        case 9: {
            PassageRecord passage;
            if (passage_from_request(body, passage) == 0)
                within(passage.name, kDbNameMax);
            break;
        }
        case 10: {
            IoConnectionRecord connection;
            if (io_connection_from_request(body, connection) == 0) {
                within(connection.name, kDbNameMax);
                within(connection.moduleid, kDbModuleIdMax);
            }
            break;
        }
        case 11: {
            GlobalApbRecord apb;
            if (apb_global_from_request(body, apb) && apb.reset_position_set != 0 && apb.reset_position_set != 1)
                std::abort();
            break;
        }
        case 12: {
            std::int64_t id = 0;
            api_family::parse_id(body, id);
            std::vector<std::int64_t> ids;
            api_family::parse_id_list(body, ids);
            break;
        }
        case 13: {
            const char *username = nullptr, *password = nullptr;
            if (auth_login_from_request(body, username, password) == 0 && (username == nullptr || password == nullptr))
                std::abort();
            break;
        }
        case 14: {
            UserRecord user;
            const char *password = nullptr;
            if (auth_init_from_request(body, user, password) == 0) {
                within(user.email, 255);
                within(user.firstname, 127);
                if (password == nullptr || std::string(password).find('\n') != std::string::npos)
                    std::abort();
            }
            break;
        }
        case 15: {
            ModuleNewRequest m;
            if (module_new_from_request(body, m) == 0 && (m.hostname.empty() || m.port < 0 || m.port > 65535))
                std::abort();
            break;
        }
        case 16: {
            std::string hostname, name;
            module_update_from_request(body, hostname, name);
            break;
        }
        case 17: {
            std::string old_module, new_module;
            if (module_replace_from_request(body, old_module, new_module) == 0 &&
                (old_module.size() != 16 || new_module.size() != 16))
                std::abort();
            break;
        }
        case 18: {
            std::string hostname;
            module_delete_from_request(body, hostname);
            break;
        }
        default: {
            std::string searchstring;
            api_family::parse_searchstring(body, searchstring);
            break;
        }
        }
    } catch (const std::bad_alloc &) {
    }
    return 0;
}
