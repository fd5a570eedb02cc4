// The pure parts of the update daemon: the service answers, the remote
// configuration, the install window and the shared state file.
#include "service/answers.h"
#include "state/state_file.h"
#include "update/install_moment.h"

#include <temp_dir.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

using namespace otad;

TEST(OtadAnswers, CheckAnswerNeedsEveryKeyOfAnAvailableUpdate) {
    struct Case {
        const char *body;
        bool parses;
        bool available;
    } cases[] = {
        {R"({"update_available": false})", true, false},
        {R"({"update_available": true, "url": "https://h/p", "version": 7, "total": 2})", true, true},
        {R"({"update_available": true, "url": "https://h/p", "version": 7})", false, false},
        {R"({"update_available": true, "version": 7, "total": 2})", false, false},
        {R"({"update_available": "yes"})", false, false},
        {R"({"update_available": true, "url": "https://h/p", "version": "7", "total": 2})", false, false},
        {R"([true])", false, false},
        {"not json", false, false},
    };
    for (const Case &c : cases) {
        std::optional<CheckAnswer> answer = parse_check_answer(c.body);
        EXPECT_EQ(answer.has_value(), c.parses) << c.body;
        if (answer) {
            EXPECT_EQ(answer->available, c.available) << c.body;
        }
    }
    std::optional<CheckAnswer> full =
        parse_check_answer(R"({"update_available": true, "url": "https://h/p?x=1", "version": 4294967302, "total": 3})");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->url, "https://h/p?x=1");
    EXPECT_EQ(full->version, 4294967302LL);
    EXPECT_EQ(full->total, 3);
}

TEST(OtadAnswers, RemoteConfigTakesTheControllersAnswerWhole) {
    // The access-control daemon's GET /apiv1/ota/config answer.
    std::optional<RemoteConfig> config = parse_remote_config(
        R"({"enabled": false, "install_window_start": 1360, "install_window_end": 1440, "force_install": true})");
    ASSERT_TRUE(config);
    EXPECT_FALSE(config->enabled);
    EXPECT_EQ(config->install_window_start, 1360);
    EXPECT_EQ(config->install_window_end, 1440);
    EXPECT_TRUE(config->force_install);
    for (const char *partial : {R"({"enabled": true, "install_window_start": 1, "install_window_end": 2})",
                                R"({"enabled": 1, "install_window_start": 1, "install_window_end": 2, "force_install": false})",
                                R"({"err": 30, "info": "Database error"})"})
        EXPECT_FALSE(parse_remote_config(partial)) << partial;
}

TEST(OtadAnswers, CheckRequestCarriesIdentityVersionAndMac) {
    CheckIdentity device{"orvhw002", "ab12cd34", "k3y", false};
    const std::string body = check_request_body(device, 12, "00:11:22:33:44:55");
    EXPECT_NE(body.find(R"("type_id":"orvhw002")"), std::string::npos) << body;
    EXPECT_NE(body.find(R"("device_id":"ab12cd34")"), std::string::npos) << body;
    EXPECT_NE(body.find(R"("device_key":"k3y")"), std::string::npos) << body;
    EXPECT_NE(body.find(R"("device_version":12)"), std::string::npos) << body;
    EXPECT_NE(body.find(R"("mac":"00:11:22:33:44:55")"), std::string::npos) << body;
    CheckIdentity cert{"orvhw002", "", "", true};
    const std::string cert_body = check_request_body(cert, 12, "m");
    EXPECT_EQ(cert_body.find("device_key"), std::string::npos) << cert_body;
    EXPECT_EQ(cert_body.find("device_id"), std::string::npos) << cert_body;
}

TEST(OtadInstallMoment, WindowIsInclusiveMinutesAfterLocalMidnight) {
    const int64_t day = 19800 * 86400LL; // some midnight
    struct Case {
        int64_t seconds_after_midnight;
        bool inside;
    } cases[] = {
        {1 * 3600 + 59 * 60, false}, {2 * 3600, true},           {3 * 3600, true},
        {4 * 3600, true},            {4 * 3600 + 1, false},       {23 * 3600, false},
    };
    for (const Case &c : cases) {
        const Window w = window_today(day + c.seconds_after_midnight, 120, 240);
        EXPECT_EQ(w.inside(), c.inside) << c.seconds_after_midnight;
        EXPECT_EQ(w.from, day + 7200);
        EXPECT_EQ(w.to, day + 14400);
    }
}

TEST(OtadInstallMoment, RemoteConfigForcesOutsideItsWindow) {
    const int64_t noon = 19800 * 86400LL + 12 * 3600;
    EXPECT_FALSE(remote_allows_install({true, 0, 60, false}, noon));
    EXPECT_TRUE(remote_allows_install({true, 0, 60, true}, noon));
    EXPECT_TRUE(remote_allows_install({true, 700, 800, false}, noon));
}

std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(OtadStateFile, KeepsOtherKeysAndCreatesAMissingVersionFile) {
    test_support::TempDir dir;
    const std::string ipc = dir.file("ota.ipc");
    std::ofstream(ipc) << R"({"state": 8, "current_version": 3, "target_version": 4, "steps": 1, "note": "kept"})";
    StateFile state(ipc);
    ASSERT_TRUE(state.open(0));
    EXPECT_EQ(state.status().state, OTA_VERIFIED);
    EXPECT_EQ(state.status().target_version, 4);
    ASSERT_TRUE(state.set_state(OTA_ERROR));
    const std::string text = slurp(ipc);
    EXPECT_NE(text.find(R"("note":"kept")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("state":500)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("current_version":3)"), std::string::npos) << text;

    const std::string version = dir.file("version");
    EXPECT_EQ(version_file_read(version), 0);
    EXPECT_EQ(slurp(version), "0\n");
    std::ofstream(version) << "41\n";
    EXPECT_EQ(version_file_read(version), 41);
    EXPECT_STREQ(ota_state_name(7), "VERIFIING");
    EXPECT_STREQ(ota_state_name(42), "UNKNOWN");
}

} // namespace
