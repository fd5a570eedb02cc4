// The system endpoints over REST.
#include "system_routes.h"

#include "manual_ota.h"
#include "system_clock.h"
#include "system_paths.h"
#include "update_status.h"
#include <libtul/uci_store.h>

#include "api/api_error.h"
#include "api/api_fields.h"
#include "api/route_registry.h"
#include "db/entity_common.h"
#include "db/statement.h"
#include "hal/board_support.h"
#include "hal/hal.h"

#include <libkvr-schedule/timer.h>
#include <libmdbp/backup.h>
#include <libtul/config.h>
#include <libtul/handles.hpp>
#include <libtul/json_access.hpp>
#include <libtul/log.h>
#include <libtul/system.h>
#include <libtul/types.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace {

constexpr const char *kTag = "SYSTEM";
constexpr const char *kAcsVersion = "1.0.97-sdpatch2";
constexpr std::size_t kTimezoneLimit = 64;
constexpr std::size_t kZonenameLimit = 256;
// Uploads are held in memory whole; a package or a backup of a module is
// well below this.
constexpr std::uint64_t kMaxUpload = 64ull * 1024 * 1024;
constexpr int64_t kCommandTimeoutMs = 10 * 60 * 1000;
// How often the update daemon's state file is looked at for the history;
// its slowest states last seconds, a download or an install minutes.
constexpr uint64_t kUpdateWatchMs = 2000;

system_hooks &hooks() {
    static system_hooks h;
    return h;
}
system_settings &settings() {
    static system_settings s;
    return s;
}
std::atomic<int64_t> restart_delay_ms{500};

// Backup and restore share their work files.
std::mutex &backup_mutex() {
    static std::mutex mutex;
    return mutex;
}

void set_json(tul_serv_res *res, json_object *object) {
    json_object_put(res->json);
    res->json = object;
}

ManualOtaSettings ota_settings() {
    ManualOtaSettings s;
    s.state_file = settings().ota_state_file;
    s.version_file = settings().ota_version_file;
    const char *key = hooks().firmware_key ? hooks().firmware_key() : nullptr;
    const char *type = hooks().device_type ? hooks().device_type() : nullptr;
    s.public_key = key ? key : "";
    s.device_type = type ? type : "";
    return s;
}

// exclude_logs: a value of four characters starting with "t" ("true").
bool exclude_logs(tul_serv_req *req) {
    tul_str value{};
    if (tul_type_kv_pair_get_string(&value, &req->query, "exclude_logs") == nullptr)
        return false;
    return value.len == 4 && value.ptr != nullptr && value.ptr[0] == 't';
}

bool run(std::initializer_list<const char *> args) {
    std::vector<const char *> argv(args);
    argv.push_back(nullptr);
    return tul_system_run(argv.data(), nullptr, 0, kCommandTimeoutMs, nullptr);
}

void overview(tul_serv_req *, tul_serv_res *res) {
    static const std::pair<const char *, const char *> kCounts[] = {
        {"passage_count", "SELECT COUNT(*) FROM passage"},
        {"io_connection_count", "SELECT COUNT(*) FROM io_connection"},
        {"zone_count", "SELECT COUNT(*) FROM zone"},
        {"reader_count", "SELECT COUNT(*) FROM reader"},
        {"group_count", "SELECT COUNT(*) FROM grp"},
        {"user_count", "SELECT COUNT(*) FROM user"},
        {"badge_count", "SELECT COUNT(*) FROM badge"},
        {"schedule_count", "SELECT COUNT(*) FROM schedule"},
        {"scenario_count", "SELECT COUNT(*) FROM scenario"},
        {"printer_count", "SELECT COUNT(*) FROM printer"},
        {"acs_count", nullptr},
        {"rem_count", "SELECT COUNT(*) FROM rem"},
        {"camera_count", "SELECT COUNT(*) FROM camera"},
        {"counter_count", "SELECT COUNT(*) FROM counter"},
        {"ticket_template_count", "SELECT COUNT(*) FROM ticket_template"},
        {"ticket_count", "SELECT COUNT(*) FROM ticket"},
    };
    tul::JsonPtr object(json_object_new_object());
    if (!object) {
        api_set_error(res, API_ERR_SYSTEM);
        return;
    }
    for (const auto &[key, sql] : kCounts) {
        int64_t count = 0;
        bool ok;
        if (sql != nullptr) {
            ok = db_count(sql, count);
        } else {
            int controllers = 0;
            ok = hooks().controller_count && hooks().controller_count(&controllers);
            count = controllers;
        }
        if (!ok) {
            api_set_error(res, API_ERR_DATABASE);
            return;
        }
        tul::json::add_int(object.get(), key, count);
    }
    set_json(res, object.release());
}

void versions(tul_serv_req *, tul_serv_res *res) {
    json_object *object = json_object_new_object();
    tul::json::add_text(object, "distri_db_version", "1.0.2");
    tul::json::add_text(object, "acs_version", kAcsVersion);
    tul::json::add_text(object, "network_version", "1.0.1");
    set_json(res, object);
}

void backup(tul_serv_req *req, tul_serv_res *res) {
    std::lock_guard lock(backup_mutex());
    const std::string work = system_path("/tmp/backup");
    const std::string file = system_path("/tmp/px301.bak");
    if (!mdbp_backup_create(work.c_str(), file.c_str(), !exclude_logs(req), true, kAcsVersion)) {
        tul_log_error(kTag, "Could not create the backup\n");
        api_set_error(res, API_ERR_DATABASE);
        return;
    }
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    const bool read = in.good() || in.eof();
    in.close();
    std::remove(file.c_str());
    const std::string data = bytes.str();
    if (!read || data.empty()) {
        api_set_error(res, API_ERR_NO_FILE_ACCESS);
        return;
    }
    char *body = data.size() <= INT32_MAX ? static_cast<char *>(std::malloc(data.size())) : nullptr;
    if (body == nullptr) {
        api_set_error(res, API_ERR_SYSTEM);
        return;
    }
    std::memcpy(body, data.data(), data.size());
    json_object_put(res->json);
    res->json = nullptr;
    res->body = tul_str{body, static_cast<int32_t>(data.size())};
    tul_serv_res_add_header(res, tul_str{"Content-Type", 12}, tul_str{"application/x-tar", 17});
    static const char kDisposition[] = "attachment; filename=\"px301.bak\"";
    tul_serv_res_add_header(res, tul_str{"Content-Disposition", 19},
                            tul_str{kDisposition, static_cast<int32_t>(sizeof kDisposition - 1)});
}

void restore(tul_serv_req *req, tul_serv_res *res) {
    std::lock_guard lock(backup_mutex());
    const std::string work = system_path("/tmp/backup");
    const std::string dir = system_path("/tmp");
    const std::string file = dir + "/px301.bak";
    const size_t size = req->body.len > 0 ? static_cast<size_t>(req->body.len) : 0;
    if (!tul_system_write_binfile(dir.c_str(), "px301.bak", req->body.ptr, size, true)) {
        api_set_error(res, API_ERR_NO_FILE_ACCESS);
        return;
    }
    if (!mdbp_backup_unpack(file.c_str(), work.c_str(), nullptr, nullptr)) {
        std::remove(file.c_str());
        tul_log_error(kTag, "Could not unpack the backup\n");
        api_set_error(res, API_ERR_DATABASE);
        return;
    }
    if (hooks().restore_started)
        hooks().restore_started();
    if (!mdbp_backup_restore(work.c_str(), !exclude_logs(req), true)) {
        tul_log_error(kTag, "Could not restore the backup\n");
        api_set_error(res, API_ERR_DATABASE);
        return;
    }
    if (hooks().schedules_reload)
        hooks().schedules_reload();
    int controllers = 0;
    if (!hooks().controller_count || !hooks().controller_count(&controllers)) {
        api_set_error(res, API_ERR_DATABASE);
        return;
    }
    if (controllers == 1 && hooks().local_module_id && hooks().adopt_module_ids &&
        !hooks().adopt_module_ids(hooks().local_module_id())) {
        tul_log_error(kTag, "Could not override the backup with the current module id\n");
        api_set_error(res, API_ERR_DATABASE);
    }
}

void ota_upload(tul_serv_req *req, tul_serv_res *res) {
    ManualOtaLoaded loaded;
    const size_t size = req->body.len > 0 ? static_cast<size_t>(req->body.len) : 0;
    if (const int code = manual_ota_upload(ota_settings(), req->body.ptr, size, loaded); code != API_OK) {
        api_set_error(res, code);
        return;
    }
    json_object *object = json_object_new_object();
    tul::json::add_int(object, "ota_version", loaded.version);
    tul::json::add_bool(object, "reboot_required", loaded.reboot);
    set_json(res, object);
}

void ota_install(tul_serv_req *req, tul_serv_res *res) {
    int64_t version = 0;
    if (!tul::json::read_int64(req->json, "ota_version", version)) {
        api_set_error(res, API_ERR_MISSING_PARAMETER);
        return;
    }
    if (const int code = manual_ota_install(ota_settings(), version); code != API_OK)
        api_set_error(res, code);
}

void ota_state_answer(tul_serv_res *res, int64_t state, int64_t version) {
    json_object *object = json_object_new_object();
    tul::json::add_int(object, "ota_state", state);
    tul::json::add_int(object, "loaded_version", version);
    set_json(res, object);
}

void ota_get(tul_serv_req *, tul_serv_res *res) {
    int64_t version = 0, state = 0;
    manual_ota_read_state(settings().ota_state_file, version, state);
    ota_state_answer(res, state, version);
}

void ota_delete(tul_serv_req *, tul_serv_res *res) {
    if (const int code = manual_ota_discard(ota_settings()); code != API_OK) {
        api_set_error(res, code);
        return;
    }
    ota_state_answer(res, 0, 0);
}

void ota_config_get(tul_serv_req *, tul_serv_res *res) {
    tul::JsonPtr object(json_object_new_object());
    DbStatement statement("SELECT enabled, install_window_start, install_window_end, force_install "
                          "FROM ota_config WHERE id = 1");
    const bool ok = statement.read([&](mdbp_row *row) {
        tul::json::add_bool(object.get(), "enabled", mdbp_sql_column_int(row, 0) != 0);
        tul::json::add_int(object.get(), "install_window_start", mdbp_sql_column_int64(row, 1));
        tul::json::add_int(object.get(), "install_window_end", mdbp_sql_column_int64(row, 2));
        tul::json::add_bool(object.get(), "force_install", mdbp_sql_column_int(row, 3) != 0);
        return true;
    });
    if (!ok) {
        api_set_error(res, API_ERR_DATABASE);
        return;
    }
    set_json(res, object.release());
}

void ota_config_put(tul_serv_req *req, tul_serv_res *res) {
    bool enabled = false, force = false;
    int64_t start = 0, end = 0;
    if (!tul::json::read_bool(req->json, "enabled", enabled) ||
        !tul::json::read_int64(req->json, "install_window_start", start) ||
        !tul::json::read_int64(req->json, "install_window_end", end) ||
        !tul::json::read_bool(req->json, "force_install", force)) {
        tul_log_warning("OTA", "Missing parameter in OTA configuration object\n");
        api_set_error(res, API_ERR_MISSING_PARAMETER);
        return;
    }
    DbStatement statement("UPDATE ota_config SET enabled = ?, install_window_start = ?, install_window_end = ?, "
                          "force_install = ? WHERE id = 1");
    statement.bind_int(1, enabled ? 1 : 0).bind_int64(2, start).bind_int64(3, end).bind_int(4, force ? 1 : 0);
    if (!statement.run()) {
        api_set_error(res, API_ERR_DATABASE);
        return;
    }
    json_object *object = json_object_new_object();
    tul::json::add_bool(object, "enabled", enabled);
    tul::json::add_int(object, "install_window_start", start);
    tul::json::add_int(object, "install_window_end", end);
    tul::json::add_bool(object, "force_install", force);
    set_json(res, object);
}

// The history lives beside the controller's own update state file, so that
// it outlasts the reboot an install ends with.
std::string update_history_file() {
    const std::string &state = settings().ota_state_file;
    if (state.empty())
        return {};
    const size_t slash = state.rfind('/');
    return (slash == std::string::npos ? std::string() : state.substr(0, slash + 1)) + "orvo-ota-history.json";
}

// Reads the update daemon's state file and records a change in the history;
// false with the error code when the file is not set up or not readable.
// The watch is quiet: a broken file would otherwise log every two seconds.
bool observe_update(update_status &status, int &error, bool quiet = false) {
    const char *path = tul_config_get_string("ota_ipc_file");
    if (path == nullptr || *path == '\0') {
        if (!quiet)
            tul_log_warning("OTA", "OTA IPC file is not set up\n");
        error = API_ERR_SYSTEM;
        return false;
    }
    switch (update_status_read(path, status)) {
    case update_read_result::ok:
        update_history_observe(update_history_file(), status, system_clock_now_s());
        return true;
    case update_read_result::missing:
        if (!quiet)
            tul_log_debug("OTA", "Could not read the OTA daemon status '%s'\n", path);
        error = API_ERR_NO_FILE_ACCESS;
        return false;
    case update_read_result::malformed:
        break;
    }
    if (!quiet)
        tul_log_warning("OTA", "The OTA daemon status '%s' is not a state object\n", path);
    error = API_ERR_SYSTEM;
    return false;
}

void watch_update(int phase, void *) {
    if (phase != KVRSCH_TIMER_EXPIRED)
        return;
    update_status status;
    int error = 0;
    observe_update(status, error, true);
}

// Without the timer service (tests) the history follows the reads alone.
void start_update_watch() {
    static kvrsch_timer timer{};
    static bool tried = false;
    if (tried)
        return;
    tried = true;
    if (!timer_init(&timer, "update-watch", kUpdateWatchMs, watch_update, nullptr) ||
        !timer_repeat_start(&timer, kUpdateWatchMs)) {
        tul_log_debug("OTA", "The update history follows the status reads only\n");
    }
}

void update_status_get(tul_serv_req *, tul_serv_res *res) {
    update_status status;
    int error = 0;
    if (!observe_update(status, error)) {
        api_set_error(res, error);
        return;
    }
    tul::JsonPtr object(json_object_new_object());
    json_object *entries = json_object_new_array();
    if (!object || !entries) {
        json_object_put(entries);
        api_set_error(res, API_ERR_SYSTEM);
        return;
    }
    tul::json::add_int(object.get(), "state", status.state);
    tul::json::add_text(object.get(), "state_name", update_state_name(status.state));
    tul::json::add_int(object.get(), "current_version", status.current_version);
    tul::json::add_int(object.get(), "target_version", status.target_version);
    tul::json::add_int(object.get(), "steps", status.steps);
    for (const update_history_entry &e : update_history_entries(update_history_file())) {
        json_object *item = json_object_new_object();
        tul::json::add_int(item, "time", e.time);
        tul::json::add_int(item, "state", e.state);
        tul::json::add_text(item, "state_name", update_state_name(e.state));
        tul::json::add_int(item, "current_version", e.current_version);
        tul::json::add_int(item, "target_version", e.target_version);
        json_object_array_add(entries, item);
    }
    json_object_object_add(object.get(), "history", entries);
    set_json(res, object.release());
}

void remote_access_get(tul_serv_req *, tul_serv_res *res) {
    const std::string path = hal_board_path("/var/run/kvr-connector.ipc");
    const int status = remote_access_read_status(path);
    if (status < 0) {
        tul_log_debug(kTag, "Could not read the remote access status '%s'\n", path.c_str());
        api_set_error(res, status == -1 ? API_ERR_NO_FILE_ACCESS : API_ERR_SYSTEM);
        return;
    }
    json_object *object = json_object_new_object();
    tul::json::add_int(object, "status", status);
    tul::json::add_bool(object, "connected", hal_nimbra_is_connected());
    set_json(res, object);
}

bool sd_mounted() {
    std::ifstream mounts(system_path("/proc/mounts"));
    for (std::string line; std::getline(mounts, line);)
        if (line.find(" /mnt/sdcard ") != std::string::npos)
            return true;
    return false;
}

void storage(tul_serv_req *, tul_serv_res *res) {
    struct stat st {};
    json_object *object = json_object_new_object();
    tul::json::add_bool(object, "sd_detected", ::stat(system_path("/dev/mmcblk0p1").c_str(), &st) == 0);
    tul::json::add_bool(object, "sd_active", sd_mounted());
    set_json(res, object);
}

void storage_format(tul_serv_req *, tul_serv_res *res) {
    const std::string device = system_path("/dev/mmcblk0p1");
    struct stat st {};
    if (::stat(device.c_str(), &st) != 0) {
        api_set_error(res, API_ERR_NOT_FOUND);
        return;
    }
    const std::string mount_point = system_path("/mnt/sdcard");
    if (sd_mounted() && !run({"umount", mount_point.c_str()})) {
        tul_log_error(kTag, "Failed to unmount SD card before format\n");
        api_set_error(res, API_ERR_SYSTEM);
        return;
    }
    if (!run({"mkfs.ext4", "-F", device.c_str()})) {
        tul_log_error(kTag, "Failed to format SD card\n");
        api_set_error(res, API_ERR_SYSTEM);
        return;
    }
    tul_log_info(kTag, "SD card formatted successfully\n");
}

void later(void (*action)()) {
    if (action == nullptr)
        return;
    const int64_t delay = restart_delay_ms.load();
    try {
        std::thread([action, delay] {
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            action();
        }).detach();
    } catch (const std::exception &) {
        tul_log_error(kTag, "Could not start the restart thread\n");
    }
}

void restart_board(tul_serv_req *, tul_serv_res *) { later(hooks().restart_board); }
void restart_daemon(tul_serv_req *, tul_serv_res *) { later(hooks().restart_daemon); }

bool read_timezone(std::string &timezone, std::string &zonename) {
    return uci_store_get("system", "@system[0]", "timezone", kTimezoneLimit, &timezone) &&
           uci_store_get("system", "@system[0]", "zonename", kZonenameLimit, &zonename);
}

void datetime_now(tul_serv_req *, tul_serv_res *res) {
    std::string timezone, zonename;
    if (!read_timezone(timezone, zonename)) {
        api_set_error(res, API_ERR_SYSTEM);
        return;
    }
    const int64_t now = system_clock_now_s();
    const time_t when = static_cast<time_t>(now);
    tm local{};
    localtime_r(&when, &local);
    char text[64];
    std::snprintf(text, sizeof text, "%02d/%02d/%04d %02d:%02d:%02d", local.tm_mday, local.tm_mon + 1,
                  local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
    json_object *object = json_object_new_object();
    tul::json::add_int(object, "utc_time", now);
    tul::json::add_int(object, "local_time", now + local.tm_gmtoff);
    tul::json::add_text(object, "timezone", timezone);
    tul::json::add_text(object, "zonename", zonename);
    tul::json::add_text(object, "local_time_string", text);
    set_json(res, object);
}

void timezone_get(tul_serv_req *, tul_serv_res *res) {
    std::string timezone, zonename;
    if (!read_timezone(timezone, zonename)) {
        api_set_error(res, API_ERR_SYSTEM);
        return;
    }
    json_object *object = json_object_new_object();
    tul::json::add_text(object, "timezone", timezone);
    tul::json::add_text(object, "zonename", zonename);
    set_json(res, object);
}

void timezone_post(tul_serv_req *req, tul_serv_res *res) {
    std::string timezone, zonename;
    if (!api_fields::read_text(req->json, "timezone", kTimezoneLimit, timezone) ||
        !api_fields::read_text(req->json, "zonename", kZonenameLimit, zonename)) {
        api_set_error(res, API_ERR_MISSING_PARAMETER);
        return;
    }
    if (hooks().send_timezone)
        hooks().send_timezone(timezone.c_str(), zonename.c_str());
}

void datetime_post(tul_serv_req *req, tul_serv_res *res) {
    int64_t seconds = 0;
    if (!tul::json::read_int64(req->json, "datetime", seconds)) {
        api_set_error(res, API_ERR_MISSING_PARAMETER);
        return;
    }
    if (hooks().send_datetime)
        hooks().send_datetime(seconds);
}

} // namespace

void system_set_hooks(const system_hooks &h) { hooks() = h; }
void system_set_settings(const system_settings &s) { settings() = s; }
void system_set_restart_delay_ms(int64_t ms) { restart_delay_ms = ms; }

void system_register_routes() {
    api_add_rest_route(TUL_SERV_GET, "/apiv1/ota/config", false, ota_config_get);
    api_add_rest_route(TUL_SERV_PUT, "/apiv1/ota/config", true, ota_config_put);
    api_add_rest_route(TUL_SERV_GET, "/apiv1/datetime/now", false, datetime_now);
    api_add_rest_route(TUL_SERV_GET, "/apiv1/datetime/timezone", false, timezone_get);
    api_add_rest_route(TUL_SERV_POST, "/apiv1/datetime/datetime", true, datetime_post);
    api_add_rest_route(TUL_SERV_POST, "/apiv1/datetime/timezone", true, timezone_post);
    api_add_rest_route(TUL_SERV_GET, "/apiv1/system/overview", false, overview);
    api_add_rest_route(TUL_SERV_GET, "/apiv1/system/versions", false, versions);
    api_add_rest_route(TUL_SERV_GET, "/apiv1/system/backup", false, backup);
    api_add_rest_route(TUL_SERV_GET, "/apiv1/system/ota", false, ota_get);
    api_add_rest_route(TUL_SERV_GET, "/apiv1/system/storage", false, storage);
    api_add_rest_route(TUL_SERV_GET, "/apiv1/system/update/status", false, update_status_get);
    api_add_rest_route(TUL_SERV_GET, "/apiv1/system/remote_access", false, remote_access_get);
    api_add_rest_route(TUL_SERV_POST, "/apiv1/system/storage/format", false, storage_format);
    api_add_rest_route(TUL_SERV_POST, "/apiv1/system/restart/board", false, restart_board);
    api_add_rest_route(TUL_SERV_POST, "/apiv1/system/restart/accesscontrol", false, restart_daemon);
    api_add_rest_route(TUL_SERV_POST, "/apiv1/system/restore", false, restore);
    api_add_rest_route(TUL_SERV_POST, "/apiv1/system/ota", false, ota_upload);
    api_add_rest_route(TUL_SERV_POST, "/apiv1/system/ota_install", true, ota_install);
    api_add_rest_route(TUL_SERV_DELETE, "/apiv1/system/ota", false, ota_delete);
    tul_serv_set_rest_route_max_body(TUL_SERV_POST, "/apiv1/system/restore", kMaxUpload);
    tul_serv_set_rest_route_max_body(TUL_SERV_POST, "/apiv1/system/ota", kMaxUpload);
    start_update_watch();
}
