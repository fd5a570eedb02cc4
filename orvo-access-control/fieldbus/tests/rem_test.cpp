// Remote I/O modules over the real database daemons, with the frames of the
// REMs fed to the stack as the CAN thread would and the clock in the test's
// hand.
#include "fieldbus/rem.h"
#include "fieldbus/rem_db.h"
#include "fieldbus/trb.h"
#include "fieldbus/trb_l2.h"
#include "hal/hal.h"

#include "db_test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr const char *kHere = "0a1b2c3dorvhw002";
constexpr const char *kOther = "99887766orvhw002";
constexpr uint32_t kSerial = 0x000102;

std::atomic<int64_t> clock_ms{1'000'000};
int64_t test_clock() { return clock_ms.load(); }

std::mutex lock;
std::vector<std::string> events;
std::vector<std::string> frames_sent;

void record(const std::string &what) {
    std::lock_guard g(lock);
    events.push_back(what);
}

bool can_init(int, int, hal_can_handler, void *) { return true; }
bool can_deinit(int) { return true; }
bool can_send(int, bool, uint32_t, const uint8_t *, int) {
    std::lock_guard g(lock);
    frames_sent.push_back("frame");
    return true;
}

// A REM's message to the controller, in the frames it would send.
void from_rem(uint32_t serial, uint16_t id, const std::vector<uint8_t> &data) {
    trb::Bytes payload(4 + data.size(), 0);
    payload[0] = static_cast<uint8_t>(id);
    payload[1] = static_cast<uint8_t>(id >> 8);
    payload[2] = static_cast<uint8_t>(data.size());
    for (std::size_t i = 0; i < data.size(); ++i)
        payload[4 + i] = data[i];
    for (const trb::Frame &f : trb::segment(0, trb::kClassRem, payload))
        trb_receive_frame(true, trb::kDataFrameBit | serial, f.data, trb::kFrameLength);
}

void heartbeat(uint32_t serial, uint8_t inputs, uint8_t outputs) { from_rem(serial, 9, {1, inputs, outputs}); }

class Rems : public orvo_test::AccessDbTest {
  protected:
    void SetUp() override {
        AccessDbTest::SetUp();
        if (HasFatalFailure())
            return;
        hal_board_ops ops{};
        ops.can_init = can_init;
        ops.can_deinit = can_deinit;
        ops.can_send_message = can_send;
        hal_set_board(kHere, ops);
        trb_reset();
        rem_set_clock(test_clock);
        rem_hooks hooks{};
        hooks.output_event = [](int port, bool state) { record("output " + hex(port) + (state ? " on" : " off")); };
        hooks.input_event = [](int port, bool state) { record("input " + hex(port) + (state ? " on" : " off")); };
        hooks.owner_done = [](int kind, int64_t owner, int action, const char *module, int, bool) {
            record("done " + std::to_string(kind) + " " + std::to_string(owner) + " " + std::to_string(action) + " " +
                   module);
        };
        hooks.state_event = [](bool online, const std::string &name, uint32_t serial) {
            record(std::string(online ? "online " : "offline ") + name + " " + hex(static_cast<int>(serial)));
            return true;
        };
        rem_set_hooks(hooks);
        ASSERT_TRUE(run("INSERT INTO rem (id, name, moduleid, serial) VALUES (501, 'Gate REM', '" +
                        std::string(kHere) + "', " + std::to_string(kSerial) + ")"));
        ASSERT_TRUE(rem_init_local());
        // The offline check runs when the test says.
        rem_stop();
        take();
    }
    void TearDown() override {
        rem_stop();
        rem_set_clock(nullptr);
        rem_set_hooks({});
        trb_reset();
        AccessDbTest::TearDown();
    }

    static std::string hex(int v) {
        char b[16];
        std::snprintf(b, sizeof b, "%X", v);
        return b;
    }
    static std::vector<std::string> take() {
        std::lock_guard g(lock);
        std::vector<std::string> out;
        out.swap(events);
        frames_sent.clear();
        return out;
    }
    static std::size_t frames() {
        std::lock_guard g(lock);
        return frames_sent.size();
    }
};

TEST_F(Rems, HeartbeatsBringARemOnlineAndSilenceTakesItOfflineOnce) {
    heartbeat(kSerial, 0x01, 0x00);
    EXPECT_EQ(take(), (std::vector<std::string>{"online Gate REM 102", "input 1021 on"}));
    EXPECT_EQ(number("SELECT online FROM rem WHERE id = 501"), 1);
    EXPECT_EQ(number("SELECT in1 FROM memdb.rem_state WHERE rem = 258"), 1);
    EXPECT_TRUE(rem_input_state(kSerial, 1));

    // Nothing new: no event; a relay found on: its output event.
    heartbeat(kSerial, 0x01, 0x02);
    EXPECT_EQ(take(), (std::vector<std::string>{"output 1022 on"}));
    // Unknown REMs are not ours to report.
    heartbeat(0x0F0F0F, 0x03, 0x03);
    EXPECT_TRUE(take().empty());

    clock_ms += 62'000;
    rem_offline_check();
    EXPECT_TRUE(take().empty()) << "62 s is not more than 62 s";
    clock_ms += 1'000;
    rem_offline_check();
    rem_offline_check();
    EXPECT_EQ(take(), (std::vector<std::string>{"offline Gate REM 102"}));
    EXPECT_EQ(number("SELECT online FROM rem WHERE id = 501"), 0);
    EXPECT_TRUE(log_text().find("REM 'Gate REM' went offline, last heartbeat:") != std::string::npos);
}

TEST_F(Rems, RelayCommandsWithoutALiveRemFailAndSendNothing) {
    EXPECT_FALSE(rem_set_relay(kSerial, 1, true));
    EXPECT_FALSE(rem_switch_output(rem_port(kSerial, 1), 2, true, 500));
    EXPECT_EQ(frames(), 0u);
    heartbeat(kSerial, 0, 0);
    take();
    EXPECT_TRUE(rem_switch_output(rem_port(kSerial, 1), 2, true, 500));
    EXPECT_EQ(frames(), 4u);
    clock_ms += 70'000;
    take();
    EXPECT_FALSE(rem_toggle_relay(kSerial, 2));
    EXPECT_EQ(frames(), 0u);
}

TEST_F(Rems, TheRelayReportTellsTheOwnerWithinOneSecondOnly) {
    heartbeat(kSerial, 0, 0);
    take();
    struct Case {
        int64_t after_ms;
        std::vector<std::string> told;
    };
    const Case cases[] = {
        {500, {"output 1021 on", std::string("done 1 77 1 ") + kHere}},
        {1500, {"output 1021 on"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.after_ms);
        ASSERT_TRUE(rem_store_pending_feedback(kSerial, 1, 1, 77, 1, kHere, 0, false));
        ASSERT_TRUE(rem_set_relay(kSerial, 1, true));
        clock_ms += c.after_ms;
        from_rem(kSerial, 3, {1, 1, 0, 0, 0, 0});
        EXPECT_EQ(take(), c.told);
        EXPECT_EQ(number("SELECT COUNT(*) FROM memdb.rem_passage_flag"), 0);
        // The relay off again, for the next case.
        from_rem(kSerial, 3, {1, 2, 0, 0, 0, 0});
        take();
        heartbeat(kSerial, 0, 0);
        take();
    }
    EXPECT_TRUE(log_text().find("Received relay feedback after cmd timeout") != std::string::npos);
}

// The REM's I/O numbers on another module are that module's board or REM
// ports, not this REM's; a REM with serial 0 has no numbers of its own.
TEST_F(Rems, DeletingAndRenumberingTouchOnlyTheRemsModule) {
    const std::string here = std::string("'") + kHere + "'", other = std::string("'") + kOther + "'";
    const std::string p1 = std::to_string(rem_port(kSerial, 1));
    ASSERT_TRUE(run("INSERT INTO rem (id, name, moduleid, serial) VALUES (502, 'Zero', " + here + ", 0)"));
    ASSERT_TRUE(run("INSERT INTO passage (id, name, out_open_moduleid, out_open_io, out_pulse_moduleid, out_pulse_io) "
                    "VALUES (601, 'Here', " + here + ", " + p1 + ", " + here + ", 1), (602, 'There', " + other + ", " +
                    p1 + ", " + other + ", 1)"));
    ASSERT_TRUE(run("INSERT INTO io_connection (id, name, moduleid, io, type) VALUES (701, 'Here', " + here + ", " +
                    p1 + ", 1), (702, 'There', " + other + ", " + p1 + ", 1)"));
    ASSERT_TRUE(run("INSERT INTO reader (id, name, moduleid, port) VALUES (801, 'Here', " + here + ", " + p1 +
                    "), (802, 'There', " + other + ", " + p1 + ")"));

    RemRecord rem;
    ASSERT_TRUE(db_rem_get(501, rem));
    rem.serial = 0x000103;
    ASSERT_TRUE(db_rem_update(rem));
    const std::string q1 = std::to_string(rem_port(0x000103, 1));
    EXPECT_EQ(rows("SELECT id, out_open_io FROM passage ORDER BY id", 2),
              (std::vector<std::vector<std::string>>{{"601", q1}, {"602", p1}}));
    EXPECT_EQ(rows("SELECT id, io FROM io_connection ORDER BY id", 2),
              (std::vector<std::vector<std::string>>{{"701", q1}, {"702", p1}}));
    EXPECT_EQ(rows("SELECT id, port FROM reader ORDER BY id", 2),
              (std::vector<std::vector<std::string>>{{"801", q1}, {"802", p1}}));

    ASSERT_TRUE(db_rem_delete_list({501, 502}));
    EXPECT_EQ(rows("SELECT id, out_open_moduleid, out_open_io, out_pulse_io FROM passage ORDER BY id", 4),
              (std::vector<std::vector<std::string>>{{"601", "", "-1", "1"}, {"602", kOther, p1, "1"}}));
    EXPECT_EQ(rows("SELECT id FROM io_connection", 1), (std::vector<std::vector<std::string>>{{"702"}}));
    EXPECT_EQ(rows("SELECT id FROM reader", 1), (std::vector<std::vector<std::string>>{{"802"}}));
    EXPECT_EQ(number("SELECT COUNT(*) FROM rem"), 0);
}

} // namespace
