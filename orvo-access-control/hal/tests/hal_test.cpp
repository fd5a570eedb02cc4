// The board abstraction: start-up from the identity in flash, the
// front-ends over empty slots, and the REST routes over a loopback server.
#include "pty_board.h"

#include "family_client.h"

#include "hal/hal.h"
#include "hal/orvhw002/orvhw002.h"

#include <libnimbra-api/device.h>
#include <libtul/serv.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

// The server of the shared curl client.
uint16_t family_server_port() {
    // A function-local static is initialised once, so the routes are registered and the server
    // started a single time, however many tests ask for the port. A failed start is kept as port 0
    // and not tried again; HalRoutesTest checks for that 0 in its set-up.
    static const uint16_t port = [] {
        hal_register_routes();
        return tul_serv_start(0, true) ? tul_serv_port() : uint16_t{0};
    }();
    return port;
}

namespace board_test {
namespace {

// Gives a member of the answer as text, whatever its JSON type: json-c serialises values that are
// not strings, so the boolean true compares equal to "true" and the number 20 to "20". An answer
// that is not JSON and a missing key both come back as "(absent)", which makes the failed
// comparison readable.
std::string member_text(const HttpAnswer &answer, const char *key) {
    json_object *value = nullptr;
    if (!answer.json || !json_object_object_get_ex(answer.json.get(), key, &value))
        return "(absent)";
    return json_object_get_string(value);
}

TEST(HalFrontEnds, EmptySlotsReportNotSupported) {
    // The value-initialised table has no function in any slot, so each front-end below has to
    // notice the empty slot itself and report failure instead of calling through it.
    hal_set_board("0000000000000000", hal_board_ops{});
    struct Case {
        const char *name;
        std::function<bool()> call;
    };
    // Two of the lambdas capture this byte by reference, so it must stay in scope until the loop
    // over the cases is done.
    const uint8_t byte = 0;
    const Case cases[] = {
        {"get_output_state", [] { return hal_get_output_state(1); }},
        {"get_input_state", [] { return hal_get_input_state(1); }},
        {"serial_init", [] { return hal_serial_init(1, 9600, 0, 0, nullptr, nullptr); }},
        {"serial_send_message", [&] { return hal_serial_send_message(1, &byte, 1); }},
        {"access_reader_signal_access", [] { return hal_access_reader_signal_access(2, 1, true); }},
        {"can_init", [] { return hal_can_init(1, 125000, nullptr, nullptr); }},
        {"can_send_message", [&] { return hal_can_send_message(1, false, 1, &byte, 1); }},
        {"test_com_ports", [] { return hal_test_com_ports(); }},
        {"nimbra_is_connected", [] { return hal_nimbra_is_connected(); }},
        {"register_input_change_handler",
         [] { return hal_register_input_change_handler(nullptr, nullptr, nullptr, nullptr); }},
    };
    for (const Case &c : cases) {
        // Opened before the call and new for each case, so the message is looked for in what this
        // front-end logs, not in what an earlier one left.
        LogTail log;
        EXPECT_FALSE(c.call()) << c.name;
        EXPECT_TRUE(log.contains(std::string("[ERROR][HAL] ") + c.name + " not supported\n")) << log.since();
    }
    LogTail log;
    // These two are judged by the log alone. Each must leave a debug line naming the port as well
    // as the line about its empty slot.
    hal_set_output_state(3, true);
    hal_set_output_pulse(2, true, 100);
    EXPECT_TRUE(log.contains("[DEBUG][HAL] Set I/O port 3 ON\n")) << log.since();
    EXPECT_TRUE(log.contains("set_output_state not supported\n"));
    EXPECT_TRUE(log.contains("[DEBUG][HAL] Pulsing I/O port 2\n"));
    EXPECT_TRUE(log.contains("set_output_pulse not supported\n"));
}

// Identity images written by the project's own image tool.
class HalInitTest : public BoardRoot {
  protected:
    void SetUp() override {
        BoardRoot::SetUp();
        // hal_init starts the board itself: no LED frames among the reads.
        orvhw002_set_front_panel(false);
    }
    // Builds both flash images and then points the device library at them. The ASSERT macros
    // return from this helper but not from the test that calls it, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE; without that a test would go on with no identity.
    void write_identity(const std::string &type_id) {
        const std::string key = path("firmware.pub");
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the key file before the image tool reads it.
        std::ofstream(key) << "-----BEGIN PUBLIC KEY-----\nTESTKEY\n-----END PUBLIC KEY-----\n";
        const std::string tool = ORVO_BINARY_DIR "/bin/nb-identity";
        const ChildResult factory = run_child({tool, "factory", "--out", path("mtd2.img"), "--type-id", type_id,
                                               "--device-id", "0a1b2c3d", "--device-key", std::string(64, 'a'),
                                               "--firmware-key-file", key, "--serial", "QVX0000001", "--mac",
                                               "02:00:00:0a:1b:2c"},
                                              20);
        ASSERT_EQ(factory.status, 0) << factory.output;
        const ChildResult writable = run_child({tool, "writable", "--out", path("mtd1.img")}, 20);
        ASSERT_EQ(writable.status, 0) << writable.output;
        // The writable image goes first and the factory image second.
        ASSERT_TRUE(nb_device_set_flash_paths(path("mtd1.img").c_str(), path("mtd2.img").c_str()));
    }
    void TearDown() override {
        // The board is stopped before its flash paths and its root are taken away. This also runs
        // after tests in which hal_init failed, so the stop is called with no board started as
        // well.
        orvhw002_stop();
        nb_device_set_flash_paths(nullptr, nullptr);
        BoardRoot::TearDown();
    }
};

TEST_F(HalInitTest, StartsTheBoardOfTypeOrvhw002) {
    ASSERT_NO_FATAL_FAILURE(write_identity("orvhw002"));
    // One bit per output, output 1 in the lowest: 0x02 is bit 1, so output 2 is on. The file has
    // to exist before hal_init, which restores the outputs from it.
    write_file("tmp/outputstates.bin", {0x02});
    LogTail log;
    ASSERT_TRUE(hal_init());
    EXPECT_TRUE(log.contains("[INFO ][HAL] Detected hardware of type 'orvhw002', serial number: 'QVX0000001'\n"))
        << log.since();
    // The local module id is the device id followed directly by the type id: "0a1b2c3d" and
    // "orvhw002".
    EXPECT_EQ(hal_local_module_id(), "0a1b2c3dorvhw002");
    EXPECT_STREQ(hal_device_type_id(), "orvhw002");
    EXPECT_STREQ(hal_serial_number(), "QVX0000001");
    EXPECT_NE(std::string(hal_firmware_key()).find("TESTKEY"), std::string::npos);
    // The table is the board's: restored outputs, commands on the line.
    EXPECT_EQ(HookRecorder::instance().events()[1], (HookEvent{"restored", 2, true, "0a1b2c3dorvhw002"}));
    EXPECT_TRUE(hal_get_output_state(2));
    hal_set_output_state(1, true);
    // The sixth byte is the output number: 01 here, 04 in the route test that switches output 4
    // on.
    EXPECT_EQ(hex(coproc1.read(9)), "FF 00 09 05 02 01 00 00 01");
    EXPECT_FALSE(hal_nimbra_is_connected());
}

TEST_F(HalInitTest, RefusesOtherBoards) {
    struct Case {
        const char *type;
        const char *message;
    };
    // The two types fail at different points: the first is unknown to the HAL itself, the second
    // is a known board whose own start fails.
    const Case cases[] = {
        {"orvhw999", "[ERROR][HAL] Hardware of type 'orvhw999' not supported\n"},
        // The GPIO window's memory device is not under the board root.
        {"orvhw001", "[ERROR][HAL_ORVHW001] Cannot open '/dev/mem' (2): No such file or directory\n"},
    };
    for (const Case &c : cases) {
        ASSERT_NO_FATAL_FAILURE(write_identity(c.type));
        LogTail log;
        EXPECT_FALSE(hal_init()) << c.type;
        EXPECT_TRUE(log.contains(c.message)) << log.since();
        // The id is filled in although hal_init failed, because the identity is read before the
        // board is chosen.
        EXPECT_EQ(hal_local_module_id(), std::string("0a1b2c3d") + c.type);
    }
}

TEST_F(HalInitTest, UnreadableFlashStopsTheStart) {
    // Neither file was created, yet setting the paths must succeed: the missing images come to
    // light when hal_init reads the type.
    ASSERT_TRUE(nb_device_set_flash_paths(path("none1.img").c_str(), path("none2.img").c_str()));
    LogTail log;
    EXPECT_FALSE(hal_init());
    EXPECT_TRUE(log.contains("[ERROR][HAL] Error reading type, cannot detect hardware\n")) << log.since();
}

class HalRoutesTest : public BoardRoot {
  protected:
    void SetUp() override {
        BoardRoot::SetUp();
        // The server is shared by the tests while the board is started anew for each. Without a
        // port the set-up ends here, and gtest then skips the test body.
        ASSERT_NE(family_server_port(), 0);
        start_board();
    }
};

TEST_F(HalRoutesTest, InputAndOutput) {
    coproc1.write({0xFF, 0x00, 0x11, 0x03, 0xFF});
    // The frame is handled in the background, so the request has to wait for the recorded input
    // event; asked earlier, the route could still answer with the old state.
    ASSERT_TRUE(HookRecorder::instance().wait_count(1));
    HttpAnswer on = http("GET", "/apiv1/hal/input/3");
    EXPECT_EQ(on.status, 200);
    EXPECT_EQ(member_text(on, "state"), "true") << on.body;
    // The trailing slash must lead to the same route. Input 1 was not in the frame and so reads
    // false.
    HttpAnswer off = http("GET", "/apiv1/hal/input/1/");
    EXPECT_EQ(member_text(off, "state"), "false") << off.body;

    HttpAnswer put = http("PUT", "/apiv1/hal/output/4", "{\"state\": true}");
    EXPECT_EQ(put.status, 200);
    EXPECT_EQ(hex(coproc1.read(9)), "FF 00 09 05 02 04 00 00 01");
    // Output 4 is bit 3, so the saved byte is 1 << 3 = 0x08.
    EXPECT_EQ(read_text("tmp/outputstates.bin"), std::string(1, '\x08'));

    // A body without "state" must change nothing: no frame reaches the line, and output 4 stays on
    // from the request before.
    HttpAnswer missing = http("PUT", "/apiv1/hal/output/4", "{\"on\": false}");
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(member_text(missing, "err"), "20") << missing.body;
    EXPECT_TRUE(coproc1.read_quiet().empty());
    EXPECT_TRUE(hal_get_output_state(4));
}

TEST_F(HalRoutesTest, TestModeAndResults) {
    HttpAnswer missing = http("PUT", "/apiv1/hal/test/state", "{}");
    EXPECT_EQ(member_text(missing, "err"), "20") << missing.body;
    // Nothing changed: codes still go nowhere.
    LogTail log;
    coproc2.write(bytes_of("P1:NONE\n"));
    // Absence can't be waited for, so the code gets a fixed time to show up in the log before the
    // check.
    std::this_thread::sleep_for(150ms);
    EXPECT_FALSE(log.contains("Received code"));

    EXPECT_EQ(http("PUT", "/apiv1/hal/test/state", "{\"state\": true}").status, 200);
    coproc2.write(bytes_of("P1:TEST\n"));
    ASSERT_TRUE(log.wait_for("Received code 'TEST' from reader of type 2 on port 1\n")) << log.since();
    HttpAnswer result = http("GET", "/apiv1/hal/test/result");
    ASSERT_TRUE(result.json) << result.body;
    json_object *readers = json_object_object_get(result.json.get(), "readers");
    ASSERT_EQ(json_object_array_length(readers), 6u);
    // The code sent as P1 is logged as reader type 2 on port 1 and comes back in the entry at
    // index 2 of the six.
    EXPECT_STREQ(json_object_get_string(json_object_object_get(json_object_array_get_idx(readers, 2), "code")),
                 "TEST");
    EXPECT_EQ(member_text(result, "serial"), "false") << result.body;
    EXPECT_EQ(http("PUT", "/apiv1/hal/test/state", "{\"state\": false}").status, 200);

    // Both plugs are attached before the request and stay in scope until its answer has been
    // checked.
    Echo serial_plug(serial1);
    Echo can_plug(coproc1);
    HttpAnswer com = http("GET", "/apiv1/hal/test/com");
    EXPECT_EQ(member_text(com, "result"), "true") << com.body;
}

} // namespace
} // namespace board_test
