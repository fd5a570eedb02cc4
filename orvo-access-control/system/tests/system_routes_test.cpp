// The system endpoints over the real HTTP server and database daemons, with
// curl as the client: the manual update with packages signed by the openssl
// command, the backup download, the SD card with recording stand-ins for
// umount and mkfs.ext4, date and time against the settings store and a
// clock of the test's own, the update daemon's state file written by the
// update daemon's own code. The only programs on PATH are stand-ins.
#include "db_test_support.hpp"
#include "olep_test_support.h"

#include "system/manual_ota.h"
#include "system/system_clock.h"
#include "system/system_routes.h"
#include "system/update_status.h"

#include "state/state_file.h"

#include <libtul/config.h>
#include <libtul/handles.hpp>
#include <libtul/serv.h>

#include <json-c/json.h>

#include <gtest/gtest.h>

#include <shell_command.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <tuple>

namespace fs = std::filesystem;
using olep_test::FakePrograms;
using olep_test::OnlyFakesOnPath;
using olep_test::read_text;

namespace {

// Sends requests with curl to one server that lives as long as the test process, and checks the
// answers together with the files, database rows and program calls they leave behind. The first
// call of server_port() installs the hooks, registers the routes and starts the server. The hooks
// read and write the g_ variables, so a test sets these before a request and looks at them after
// it. The fixture gives each test a new directory tree, settings, key pair and package files, and
// passes them on through environment variables, the configuration and system_set_settings().
// Installs and restarts finish after their answer, so tests poll for them.
constexpr const char *kDevice = "orvhw002";

using Shell = test_support::ShellResult;
using test_support::shell;

// The hook hands out a pointer into this string, so it must not change while a request is using
// the key. SetUp replaces it between tests.
std::string g_public_key;
int g_controllers = 1;
std::string g_timezone_sent;
// Starts at -1, so a time that was never sent cannot pass for a real one.
int64_t g_datetime_sent = -1;
int g_restarts = 0;

// The static is initialised once, so later calls only return the port. Hooks and routes are set
// before the server starts, so no request can arrive ahead of them. A failed start gives 0, which
// SetUp checks for.
uint16_t server_port() {
    static const uint16_t port = [] {
        system_hooks hooks;
        hooks.local_module_id = [] { return std::string("00000001orvhw002"); };
        hooks.firmware_key = [] { return g_public_key.c_str(); };
        hooks.device_type = [] { return kDevice; };
        hooks.controller_count = [](int *count) {
            *count = g_controllers;
            return true;
        };
        // Both texts are joined with a bar, so one comparison checks the two arguments and their
        // order.
        hooks.send_timezone = [](const char *tz, const char *zone) {
            g_timezone_sent = std::string(tz) + "|" + zone;
        };
        hooks.send_datetime = [](int64_t seconds) { g_datetime_sent = seconds; };
        // Counts calls instead of setting a flag, so a test compares with the count it took before
        // its request.
        hooks.restart_daemon = [] { ++g_restarts; };
        system_set_hooks(hooks);
        // Keeps the pause before a restart short, as the restart test waits for the hook to run.
        system_set_restart_delay_ms(1);
        system_register_routes();
        // Port 0 asks for a free port, which tul_serv_port() then tells, so the tests do not
        // depend on a fixed one.
        return tul_serv_start(0, true) ? tul_serv_port() : uint16_t{0};
    }();
    return port;
}

// One request with curl: status, body (into a file when out is given).
struct Answer {
    // Stays 0 when curl's output has no status line. Curl writes 000 when it got no answer, which
    // also reads as 0.
    int status = 0;
    std::string body;
};
// Body and status share curl's standard output: -w adds a line break and the code after the body.
// With out given, the body goes to that file and Answer::body stays empty. The data argument is
// put into the shell command as it is, so the caller must quote it; the path stands in single
// quotes and must not contain one.
Answer request(const char *method, const std::string &path, const std::string &data_arg = "",
               const std::string &out = "") {
    const std::string body_file = out.empty() ? "/dev/stdout" : out;
    const std::string command = "/usr/bin/curl -s -o " + body_file + " -w '\\n%{http_code}' -X " + method + " " + data_arg +
                                " 'http://127.0.0.1:" + std::to_string(server_port()) + path + "'";
    Shell result = shell(command);
    Answer answer;
    // The last line break is the one -w added, so a body with line breaks of its own stays whole:
    // a body of {} comes as {}, a line break and 200.
    const size_t cut = result.out.rfind('\n');
    if (cut != std::string::npos) {
        answer.status = std::atoi(result.out.c_str() + cut + 1);
        answer.body = result.out.substr(0, cut);
    }
    return answer;
}

class SystemRoutesTest : public orvo_test::AccessDbTest {
  protected:
    void SetUp() override {
        // Comes first because the paths below are built from the directory of the database
        // daemons.
        AccessDbTest::SetUp();
        // This tree stands in for the root of the file system: tmp takes the unpacked updates,
        // proc the mount table and dev the card's device.
        root_ = fs::path(daemons_.dir()) / "root";
        fs::create_directories(root_ / "tmp");
        fs::create_directories(root_ / "proc");
        fs::create_directories(root_ / "dev");
        ::setenv("ORVO_SYSTEM_ROOT", root_.c_str(), 1);
        ::setenv("ORVO_UCI_ROOT", root_.c_str(), 1);
        ::setenv("ORVO_BOARD_ROOT", root_.c_str(), 1);
        ipc_file_ = (root_ / "ota.ipc").string();
        const std::string config = (root_ / "orvo.json").string();
        // The stream is a temporary and closed here, so the configuration is complete when the
        // next line loads it.
        std::ofstream(config) << "{\"ota_ipc_file\": \"" << ipc_file_ << "\"}";
        ASSERT_TRUE(tul_config_load(config.c_str()));
        // ORVO_UCI_ROOT is the tree itself, so the package "system" is the file of that name
        // directly in it.
        std::ofstream(root_ / "system") << "config system\n\toption timezone 'CET-1CEST,M3.5.0,M10.5.0/3'\n"
                                           "\toption zonename 'Europe/Brussels'\n";
        // Only the root file system is mounted at first, so no card is active until a test
        // rewrites this table.
        std::ofstream(root_ / "proc" / "mounts") << "/dev/root / ext4 rw 0 0\n";
        state_file_ = (root_ / "ota_state.json").string();
        version_file_ = (root_ / "version").string();
        system_set_settings({state_file_, version_file_});
        keys_ = fs::path(daemons_.dir()) / "keys";
        fs::create_directories(keys_);
        // A new key pair for each test. The private key signs the packages, and its public half is
        // what the firmware_key hook returns.
        shell("/usr/bin/openssl genrsa -out " + (keys_ / "key.pem").string() + " 2048 2>/dev/null");
        g_public_key = shell("/usr/bin/openssl rsa -in " + (keys_ / "key.pem").string() + " -pubout 2>/dev/null").out;
        // An empty key means the openssl command failed, and the update tests would then fail for
        // the wrong reason.
        ASSERT_FALSE(g_public_key.empty());
        g_controllers = 1;
        // In the first test to run this starts the server, so it stands after the files and
        // settings that the handlers use.
        ASSERT_NE(server_port(), 0);
    }
    void TearDown() override {
        ::unsetenv("ORVO_SYSTEM_ROOT");
        ::unsetenv("ORVO_UCI_ROOT");
        ::unsetenv("ORVO_BOARD_ROOT");
        // The clock is shared by the process like the hooks, so one set by a test must not reach
        // the next.
        system_set_clock(nullptr);
        AccessDbTest::TearDown();
    }

    // Builds a signed package and returns its path. The counter gives each a new file name, so
    // several can be built before the first is sent. The description is passed in single quotes,
    // so the payload must not contain one. A refused signature is had by passing something other
    // than the default for sign.
    std::string package(const std::string &payload_json, const char *sign = "payload") {
        const std::string out = (keys_ / ("package" + std::to_string(++packages_) + ".tar.gz")).string();
        const std::string description = "{\"payload\":" + payload_json + ",\"key\":\"" + (keys_ / "key.pem").string() +
                                        "\",\"sign\":\"" + sign + "\"}";
        // An ASSERT would need a function that returns nothing, so a failure is only noted here
        // and the path is returned all the same.
        EXPECT_EQ(shell("/usr/bin/python3 " + std::string(ORVO_SOURCE_DIR) + "/libtul/tests/ota_package.py " + out +
                        " '" + description + "'")
                      .status,
                  0);
        return out;
    }
    // The members of a well-formed package. The manifest is JSON inside a JSON string, hence the
    // doubled escapes, and version goes in as a bare number. The script writes to its parent
    // directory, where the tests look for proof that it ran. Further members in extra must start
    // with a comma.
    static std::string payload(const std::string &version, const std::string &extra = "") {
        return "[{\"name\":\"ota.manifest\",\"data\":\"{\\\"ota_target_type\\\":\\\"orvhw002\\\",\\\"ota_version\\\":" +
               version +
               ",\\\"reboot_after_update\\\":true}\"},"
               "{\"name\":\"ota.sh\",\"data\":\"#!/bin/sh\\necho installed > ../installed\\n\"}" +
               extra + "]";
    }
    std::string state() const { return read_text(state_file_); }
    // The install goes on after the request is answered, so this waits for up to 500 times 10 ms,
    // 5 seconds. The ASSERT leaves only this helper; the calling test carries on to its own
    // checks.
    void wait_install() {
        for (int i = 0; i < 500 && manual_ota_installing(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_FALSE(manual_ota_installing());
    }

    fs::path root_, keys_;
    std::string state_file_, version_file_, ipc_file_;
    int packages_ = 0;
};

TEST_F(SystemRoutesTest, AManualUpdateInstallsOnlyAVerifiedPackageOfTheLoadedVersion) {
    FakePrograms fakes;
    fakes.add("reboot");
    OnlyFakesOnPath path(fakes);
    // Nothing loaded: no install.
    EXPECT_EQ(request("POST", "/apiv1/system/ota_install", "-d '{\"ota_version\":9000000000}'").status, 412);
    // The version is above 4294967295, so it would come back changed if any step kept it in 32
    // bits.
    const std::string good = package(payload("9000000000"));
    Answer loaded = request("POST", "/apiv1/system/ota", "--data-binary @" + good);
    ASSERT_EQ(loaded.status, 200) << loaded.body;
    EXPECT_EQ(loaded.body, "{\"ota_version\":9000000000,\"reboot_required\":true}");
    // Loading already writes the state file: 1 while a package waits, 3 once it is installed.
    EXPECT_EQ(state(), "{\"target_version\":9000000000,\"state\":1}");
    EXPECT_EQ(request("GET", "/apiv1/system/ota").body, "{\"ota_state\":1,\"loaded_version\":9000000000}");
    EXPECT_EQ(request("POST", "/apiv1/system/ota_install", "-d '{}'").status, 400);
    // The request must name the loaded version. Another one is refused and leaves the loaded
    // package as it was.
    Answer other = request("POST", "/apiv1/system/ota_install", "-d '{\"ota_version\":9000000001}'");
    EXPECT_NE(other.body.find("\"err\":100"), std::string::npos) << other.body;
    EXPECT_EQ(state(), "{\"target_version\":9000000000,\"state\":1}");

    ASSERT_EQ(request("POST", "/apiv1/system/ota_install", "-d '{\"ota_version\":9000000000}'").status, 200);
    wait_install();
    EXPECT_EQ(state(), "{\"target_version\":9000000000,\"state\":3}");
    EXPECT_EQ(read_text(version_file_), "9000000000");
    // The script wrote ../installed, so finding it here shows that it ran in a directory just
    // below manualota.
    EXPECT_EQ(read_text((root_ / "tmp" / "manualota" / "installed").string()), "installed\n");
    // The manifest asks for a reboot after the update, and it must be requested exactly once.
    EXPECT_EQ(fakes.calls(), std::vector<std::string>{"reboot "});
    // Installed: the same install is not run again.
    EXPECT_EQ(request("POST", "/apiv1/system/ota_install", "-d '{\"ota_version\":9000000000}'").status, 412);
    // Deleting the update puts both numbers back to 0, also after an install.
    EXPECT_EQ(request("DELETE", "/apiv1/system/ota").body, "{\"ota_state\":0,\"loaded_version\":0}");
}

TEST_F(SystemRoutesTest, HostilePackagesEndRefusedWithNothingRun) {
    FakePrograms fakes;
    fakes.add("reboot");
    OnlyFakesOnPath path(fakes);
    // Two of the packages below aim at this path, one by climbing up from the unpacking directory
    // and one through a link.
    const std::string outside = (root_ / "tmp" / "pwned").string();
    // The first package has a signature that does not fit, the second a name that climbs two
    // directories up, the third a link to the root directory followed by a file to be written
    // through that link. The outside path starts with a slash, so "root" + outside is a path below
    // the link.
    const std::vector<std::pair<std::string, int>> cases = {
        {package(payload("5"), "other"), 90},
        {package(payload("5", ",{\"name\":\"../../pwned\",\"data\":\"x\"}")), 90},
        {package(payload("5", ",{\"name\":\"root\",\"type\":\"symlink\",\"target\":\"/\"},{\"name\":\"root" +
                                   outside + "\",\"data\":\"x\"}")),
         90},
    };
    for (const auto &[pkg, err] : cases) {
        SCOPED_TRACE(pkg);
        Answer answer = request("POST", "/apiv1/system/ota", "--data-binary @" + pkg);
        EXPECT_NE(answer.body.find("\"err\":" + std::to_string(err)), std::string::npos) << answer.body;
        // A refused package counts as nothing loaded, so the install request that follows gets the
        // same 412 as with no package.
        EXPECT_EQ(state(), "{\"target_version\":0,\"state\":0}");
        EXPECT_EQ(request("POST", "/apiv1/system/ota_install", "-d '{\"ota_version\":5}'").status, 412);
        // One check for each kind of harm: the first file would show unpacking outside the
        // directory, the second that the script ran.
        EXPECT_FALSE(fs::exists(outside));
        EXPECT_FALSE(fs::exists(root_ / "tmp" / "manualota" / "installed"));
    }
    // Garbage is no package at all.
    std::ofstream(keys_ / "junk") << "not a tar";
    // A file that is no archive gets 80, unlike the archives above, which are refused with 90.
    EXPECT_NE(request("POST", "/apiv1/system/ota", "--data-binary @" + (keys_ / "junk").string()).body.find(
                  "\"err\":80"),
              std::string::npos);
    EXPECT_TRUE(fakes.calls().empty());
    EXPECT_FALSE(fs::exists(version_file_));
}

TEST_F(SystemRoutesTest, OverviewCountsAndABackupDownloads) {
    ASSERT_TRUE(run("INSERT INTO zone (id, name) VALUES (11, 'Hall'), (12, 'Yard')"));
    Answer overview = request("GET", "/apiv1/system/overview");
    ASSERT_EQ(overview.status, 200);
    EXPECT_NE(overview.body.find("\"acs_count\":1"), std::string::npos) << overview.body;
    EXPECT_NE(overview.body.find("\"passage_count\":0"), std::string::npos) << overview.body;
    EXPECT_EQ(request("GET", "/apiv1/system/versions").body,
              "{\"distri_db_version\":\"1.0.2\",\"acs_version\":\"1.0.97-sdpatch2\",\"network_version\":\"1.0.1\"}");
    // Only the value "true" leaves the logs out; "yes" gives the same members as no query. Tar
    // lists the members in archive order, so their order is checked too.
    for (const auto &[query, members] :
         std::vector<std::pair<std::string, std::string>>{{"", "sql.bak\nmetadata.json\nlog.bak\nmeta.bak\n"},
                                                          {"?exclude_logs=true", "sql.bak\nmetadata.json\nmeta.bak\n"},
                                                          {"?exclude_logs=yes", "sql.bak\nmetadata.json\nlog.bak\nmeta.bak\n"}}) {
        SCOPED_TRACE(query);
        const std::string file = (keys_ / "download.bak").string();
        // The archive is binary, so curl writes it to a file instead of passing it through the
        // answer's text.
        ASSERT_EQ(request("GET", "/apiv1/system/backup" + query, "", file).status, 200);
        EXPECT_EQ(shell("/usr/bin/tar -tf " + file).out, members);
        // The file made on the device for the download must be gone once the answer is complete.
        EXPECT_FALSE(fs::exists(root_ / "tmp" / "px301.bak"));
    }
    const std::string file = (keys_ / "download.bak").string();
    // One row is removed and one changed, so the restore must both add and overwrite. The count is
    // 2 only if both came back.
    ASSERT_TRUE(run("DELETE FROM zone WHERE id = 12"));
    ASSERT_TRUE(run("UPDATE zone SET name = 'Changed' WHERE id = 11"));
    ASSERT_EQ(request("POST", "/apiv1/system/restore", "--data-binary @" + file).status, 200);
    EXPECT_EQ(number("SELECT COUNT(*) FROM zone WHERE (id = 11 AND name = 'Hall') OR (id = 12 AND name = 'Yard')"), 2);
}

TEST_F(SystemRoutesTest, DateTimeAndTimeZone) {
    ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    // The C library takes a changed TZ for certain only after this call, and the local time below
    // depends on it.
    tzset();
    system_set_clock([] { return int64_t{1718454896}; });
    // In June the zone is two hours ahead: 1718462096 - 1718454896 = 7200, and 12:34:56 becomes
    // 14:34:56. json-c writes each slash as \/, which the expected text has to repeat.
    EXPECT_EQ(request("GET", "/apiv1/datetime/now").body,
              "{\"utc_time\":1718454896,\"local_time\":1718462096,\"timezone\":\"CET-1CEST,M3.5.0,M10.5.0\\/3\","
              "\"zonename\":\"Europe\\/Brussels\",\"local_time_string\":\"15\\/06\\/2024 14:34:56\"}");
    EXPECT_EQ(request("GET", "/apiv1/datetime/timezone").body,
              "{\"timezone\":\"CET-1CEST,M3.5.0,M10.5.0\\/3\",\"zonename\":\"Europe\\/Brussels\"}");
    EXPECT_EQ(request("POST", "/apiv1/datetime/timezone", "-d '{\"timezone\":\"UTC\",\"zonename\":\"UTC\"}'").status,
              200);
    // The request hands the zone to the hook, so the test looks at what was sent and not at the
    // settings file.
    EXPECT_EQ(g_timezone_sent, "UTC|UTC");
    EXPECT_EQ(request("POST", "/apiv1/datetime/timezone", "-d '{\"timezone\":\"UTC\"}'").status, 400);
    EXPECT_EQ(request("POST", "/apiv1/datetime/datetime", "-d '{\"datetime\":1718454896}'").status, 200);
    EXPECT_EQ(g_datetime_sent, 1718454896);
    // The section is still there but has lost both options, so the time can no longer be answered
    // in full.
    std::ofstream(root_ / "system") << "config system\n";
    EXPECT_EQ(request("GET", "/apiv1/datetime/now").status, 500);
    ::setenv("TZ", "UTC", 1);
    // The zone is process-wide, so UTC is put back for the tests that follow.
    tzset();
}

TEST_F(SystemRoutesTest, StorageFormatsOnlyACardThatIsThere) {
    FakePrograms fakes;
    fakes.add("umount");
    fakes.add("mkfs.ext4");
    OnlyFakesOnPath path(fakes);
    EXPECT_EQ(request("GET", "/apiv1/system/storage").body, "{\"sd_detected\":false,\"sd_active\":false}");
    // Refused before any program runs; the exact list of calls below would show an extra one.
    EXPECT_EQ(request("POST", "/apiv1/system/storage/format").status, 404);
    // An empty ordinary file is enough, as the card counts as detected when the device path
    // exists.
    std::ofstream(root_ / "dev" / "mmcblk0p1") << "";
    std::ofstream(root_ / "proc" / "mounts") << "/dev/mmcblk0p1 /mnt/sdcard ext4 rw 0 0\n";
    EXPECT_EQ(request("GET", "/apiv1/system/storage").body, "{\"sd_detected\":true,\"sd_active\":true}");
    EXPECT_EQ(request("POST", "/apiv1/system/storage/format").status, 200);
    const std::string root = root_.string();
    // The card must be unmounted before it is formatted. The mount table has plain paths, while
    // the commands get them with the test's root in front.
    EXPECT_EQ(fakes.calls(), (std::vector<std::string>{"umount " + root + "/mnt/sdcard",
                                                       "mkfs.ext4 -F " + root + "/dev/mmcblk0p1"}));
    const int before = g_restarts;
    EXPECT_EQ(request("POST", "/apiv1/system/restart/accesscontrol").status, 200);
    // The restart comes after the answer, so this waits for up to 200 times 5 ms, one second.
    for (int i = 0; i < 200 && g_restarts == before; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(g_restarts, before + 1);
}

// A global, so that the clock's lambda needs no capture and the test can move the time between
// requests.
int64_t g_now = 0;

// The states and versions of the answer's history, oldest first.
std::string history_of(const std::string &body) {
    // The pointer owns the whole parsed tree. The history and its entries are borrowed from it and
    // need no release of their own.
    tul::JsonPtr root(json_tokener_parse(body.c_str()));
    json_object *history = nullptr;
    if (!root || !json_object_object_get_ex(root.get(), "history", &history))
        return "no history in " + body;
    std::string out;
    for (size_t i = 0; i < json_object_array_length(history); ++i) {
        json_object *e = json_object_array_get_idx(history, i);
        json_object *v = nullptr;
        auto member = [&](const char *key) {
            // Numbers come back as text too. The text belongs to the JSON object, so it is copied
            // into a string.
            return json_object_object_get_ex(e, key, &v) ? std::string(json_object_get_string(v)) : "?";
        };
        // An entry looks like "1000:INITIALIZING:100>0 ". The trailing space comes once per entry,
        // so counting spaces counts entries.
        out += member("time") + ":" + member("state_name") + ":" + member("current_version") + ">" +
               member("target_version") + " ";
    }
    return out;
}

TEST_F(SystemRoutesTest, UpdateStatusFollowsTheDaemonsStateFileWithABoundedHistory) {
    system_set_clock([] { return g_now; });
    g_now = 1000;
    // No daemon yet: a clear error, no history entry.
    Answer none = request("GET", "/apiv1/system/update/status");
    EXPECT_EQ(none.status, 500);
    EXPECT_EQ(none.body, "{\"err\":10,\"info\":\"No file access\"}");

    // Opened on the path that SetUp wrote into the configuration as ota_ipc_file, so the endpoint
    // reads what this object writes.
    otad::StateFile daemon(ipc_file_);
    ASSERT_TRUE(daemon.open(100));
    // The first successful read makes the first history entry, with the time of the read.
    EXPECT_EQ(request("GET", "/apiv1/system/update/status").body,
              "{\"state\":0,\"state_name\":\"INITIALIZING\",\"current_version\":100,\"target_version\":0,"
              "\"steps\":0,\"history\":[{\"time\":1000,\"state\":0,\"state_name\":\"INITIALIZING\","
              "\"current_version\":100,\"target_version\":0}]}");
    g_now = 1010;
    // Versions and state change with no request in between, so the history gets one entry for
    // both, 1010:AVAILABLE:100>300.
    ASSERT_TRUE(daemon.set_versions(100, 300, 2));
    ASSERT_TRUE(daemon.set_state(otad::OTA_AVAILABLE));
    request("GET", "/apiv1/system/update/status");
    g_now = 1020;
    ASSERT_TRUE(daemon.set_state(otad::OTA_DOWNLOADING));
    request("GET", "/apiv1/system/update/status");
    // Reads without a change add nothing.
    g_now = 1030;
    Answer downloading = request("GET", "/apiv1/system/update/status");
    EXPECT_NE(downloading.body.find("\"state\":3,\"state_name\":\"DOWNLOADING\",\"current_version\":100,"
                                    "\"target_version\":300,\"steps\":2"),
              std::string::npos)
        << downloading.body;
    EXPECT_EQ(history_of(downloading.body),
              "1000:INITIALIZING:100>0 1010:AVAILABLE:100>300 1020:DOWNLOADING:100>300 ");
    // The history is kept beside the controller's own update state file.
    const std::string kept = read_text((root_ / "orvo-ota-history.json").string());
    // The file keeps the state as a number only; the name appears in the answer.
    EXPECT_NE(kept.find("{\"time\":1020,\"state\":3,\"current_version\":100,\"target_version\":300}"),
              std::string::npos)
        << kept;

    // A long run keeps the newest twenty changes, in memory and on file.
    for (int i = 0; i < 25; ++i) {
        g_now = 2000 + i;
        // The two states alternate so that each round is a change. With the three entries before,
        // that makes 28, and the newest twenty are 2005 to 2024. Round 24 is even, so the last one
        // is VERIFIED.
        ASSERT_TRUE(daemon.set_state(i % 2 == 0 ? otad::OTA_VERIFIED : otad::OTA_INSTALLING));
        request("GET", "/apiv1/system/update/status");
    }
    const std::string last = history_of(request("GET", "/apiv1/system/update/status").body);
    EXPECT_EQ(std::count(last.begin(), last.end(), ' '), 20) << last;
    EXPECT_EQ(last.rfind("2005:", 0), 0u) << last;
    EXPECT_NE(last.find("2024:VERIFIED:100>300 "), std::string::npos) << last;

    // A controller started again takes the history over from its file:
    // the newest twenty valid entries; a malformed entry is skipped.
    const fs::path other = root_ / "restarted";
    fs::create_directories(other);
    // The first entry has a text for its time and no other member, so it must be left out without
    // spoiling the 22 after it.
    std::string entries = "[{\"time\":\"x\"}";
    for (int i = 0; i < 22; ++i)
        entries += ",{\"time\":" + std::to_string(3000 + i) + ",\"state\":" + std::to_string(i % 11) +
                   ",\"current_version\":7,\"target_version\":8}";
    std::ofstream(other / "orvo-ota-history.json") << entries << "]";
    // New settings make the controller read the history beside the new state file. The daemon's
    // file stays the same, so it still reports VERIFIED from 100 to 300.
    system_set_settings({(other / "ota_state.json").string(), version_file_});
    g_now = 4000;
    const std::string taken = history_of(request("GET", "/apiv1/system/update/status").body);
    // Of 3000 to 3021 the newest twenty start at 3002. The daemon's state differs from the last of
    // them, so a new entry at 4000 pushes 3002 out. Entry 3021 has state 21 % 11 = 10, INSTALLED.
    EXPECT_EQ(taken.rfind("3003:", 0), 0u) << taken;
    EXPECT_NE(taken.find("3021:INSTALLED:7>8 "), std::string::npos) << taken;
    EXPECT_NE(taken.find("4000:VERIFIED:100>300 "), std::string::npos) << taken;
    EXPECT_EQ(std::count(taken.begin(), taken.end(), ' '), 20) << taken;
}

TEST_F(SystemRoutesTest, UnreadableDaemonFilesAnswerAClearError) {
    // The update daemon's file: what is not its object is refused; a state
    // the controller does not know reads as the error state.
    const std::vector<std::tuple<std::string, int, std::string>> updates = {
        {"", 500, "{\"err\":50,\"info\":\"System error\"}"},
        {"not json", 500, "{\"err\":50,\"info\":\"System error\"}"},
        {"[1,2]", 500, "{\"err\":50,\"info\":\"System error\"}"},
        {"{\"state\":\"3\",\"current_version\":1,\"target_version\":2,\"steps\":1}", 500,
         "{\"err\":50,\"info\":\"System error\"}"},
        {"{\"state\":3,\"current_version\":1,\"target_version\":2}", 500,
         "{\"err\":50,\"info\":\"System error\"}"},
        {std::string(5000, ' ') + "{}", 500, "{\"err\":10,\"info\":\"No file access\"}"},
        {"{\"state\":77,\"current_version\":1,\"target_version\":2,\"steps\":1}", 200,
         "\"state\":500,\"state_name\":\"ERROR\""},
        {"{\"state\":500,\"current_version\":1,\"target_version\":2,\"steps\":1}", 200,
         "\"state\":500,\"state_name\":\"ERROR\""},
    };
    // A state given as text and a missing member are refused like broken JSON. The file of 5000
    // blanks is refused for its size and answers as a file that cannot be read.
    for (const auto &[text, status, answer] : updates) {
        // Cut to 80 characters because of that long case.
        SCOPED_TRACE(text.substr(0, 80));
        std::ofstream(ipc_file_) << text;
        Answer got = request("GET", "/apiv1/system/update/status");
        EXPECT_EQ(got.status, status);
        // A good answer goes on with the history and its times, so only its start is compared.
        if (status == 200)
            EXPECT_EQ(got.body.rfind("{" + answer, 0), 0u) << got.body;
        else
            EXPECT_EQ(got.body, answer);
    }

    // The connector's status file: its first byte is the step. This test
    // runs no board, so the tunnel is never up.
    const fs::path status_file = root_ / "var" / "run" / "kvr-connector.ipc";
    EXPECT_EQ(request("GET", "/apiv1/system/remote_access").body, "{\"err\":10,\"info\":\"No file access\"}");
    // The directory is made only now, so the request above met a missing file, which is a
    // different error from bad content.
    fs::create_directories(status_file.parent_path());
    const std::vector<std::pair<std::string, std::string>> connector = {
        {"", "{\"err\":50,\"info\":\"System error\"}"},
        {"x", "{\"err\":50,\"info\":\"System error\"}"},
        {"6", "{\"err\":50,\"info\":\"System error\"}"},
        {"0", "{\"status\":0,\"connected\":false}"},
        {"3", "{\"status\":3,\"connected\":false}"},
        {"5\n", "{\"status\":5,\"connected\":false}"},
    };
    // The digits 0, 3 and 5 are taken and 6 is refused, as are a letter and an empty file. What
    // follows the first byte, such as a line break, does not matter.
    for (const auto &[text, answer] : connector) {
        SCOPED_TRACE(text);
        std::ofstream(status_file) << text;
        EXPECT_EQ(request("GET", "/apiv1/system/remote_access").body, answer);
    }
}

} // namespace
