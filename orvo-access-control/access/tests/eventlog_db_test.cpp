// The log database of one module under the daemon's own entries and a
// peer's messages: purging at the configured maximum, tombstones that keep
// deleted entries out, duplicates, and watermarks per 24-bit device id.
#include "eventlog_server.hpp"

#include "access/eventlog.h"
#include "child_process.h"

#include <gtest/gtest.h>
#include <libmdbp/log.h>
#include <libmdbp/status.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

namespace {

using namespace eventlog_test;

// The fixture's database daemon keeps at most this many entries.
constexpr long long kMaxLogcount = 100000;
constexpr const char *kPeerTopic = "/orvo/access/";

// A uid of the given seconds, device and sequence.
long long uid(unsigned seconds, unsigned device, unsigned sequence) {
    return static_cast<long long>((static_cast<unsigned long long>(seconds) << 32) |
                                  (static_cast<unsigned long long>(device & 0xFFFFFF) << 8) | (sequence & 0xFF));
}

std::string entry_json(long long time, long long id, const std::string &data) {
    return "{'time':" + std::to_string(time) + ",'id':" + std::to_string(id) +
           ",'level':1,'origin':3,'type':12,'data':" + data + "}";
}

class EventlogDbTest : public EventlogServerTest {
  protected:
    // Publishes (topic suffix, payload with single quotes) pairs as the peer.
    void peer(const std::vector<std::pair<std::string, std::string>> &messages) {
        std::ifstream in(daemons_.dir() + "/grouptalk.json");
        std::stringstream text;
        text << in.rdbuf();
        tul::JsonPtr config(json_tokener_parse(text.str().c_str()));
        json_object *port = nullptr;
        ASSERT_TRUE(json_object_object_get_ex(config.get(), "client-port", &port));
        std::vector<std::string> argv = {"/usr/bin/python3", ORVO_SOURCE_DIR "/orvo-access-control/access/tests/eventlog_peer.py",
                                         std::to_string(json_object_get_int(port))};
        for (const auto &[suffix, payload] : messages) {
            argv.push_back(kPeerTopic + suffix);
            argv.push_back(q(payload));
        }
        ChildResult child = run_child(argv, 20);
        ASSERT_EQ(child.status, 0) << child.output;
    }

    // Waits until the daemon wrote the line; false after the deadline.
    bool daemon_said(const std::string &line) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            if (daemons_.output().find(line) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
};

TEST_F(EventlogDbTest, AnInsertPastTheMaximumPurgesTheHundredFirstInserted) {
    // Times fall as rows are added: insertion order, not time, decides.
    sqlite("WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < " +
           std::to_string(kMaxLogcount) +
           ") INSERT INTO log(time,id,level,origin,type,data) SELECT 1600000000000 + 200000 - k, k, 1, 1, 1, '{}' "
           "FROM n;");
    ASSERT_EQ(count(), kMaxLogcount);
    ASSERT_TRUE(eventlog_write_scenario_message("one too many"));

    EXPECT_EQ(count(), kMaxLogcount + 1 - 100);
    EXPECT_EQ(count("id <= 100"), 0);
    EXPECT_EQ(count("id = 101"), 1);
    EXPECT_EQ(count("type = 12"), 1);
    EXPECT_EQ(sqlite("SELECT COUNT(*), MIN(id), MAX(id) FROM log_tombstone;"), "100|1|100\n");
    // Within the maximum, the next insert removes nothing.
    ASSERT_TRUE(eventlog_write_scenario_message("fits"));
    EXPECT_EQ(count(), kMaxLogcount + 2 - 100);
}

TEST_F(EventlogDbTest, WatermarksKeepTheHighestIdPerTwentyFourBitDevice) {
    ASSERT_TRUE(eventlog_write_scenario_message("first"));
    ASSERT_TRUE(eventlog_write_scenario_message("second"));
    const long long own = std::stoll(sqlite("SELECT MAX(id) FROM log;"));
    // Seconds whose low byte would leak into a device id of 32 bits.
    const long long foreign_low = uid(0x000001FF, 0xABCDEF, 1), foreign_high = uid(0x000002FF, 0xABCDEF, 0);
    peer({{"log-insert", "{'sender':'mod-b'," + entry_json(1700000000000, foreign_high, "{}").substr(1)},
          {"log-insert", "{'sender':'mod-b'," + entry_json(1700000000001, foreign_low, "{}").substr(1)}});
    ASSERT_TRUE(wait_pushed(4));
    std::map<long long, long long> expected = {{(own >> 8) & 0xFFFFFF, own}, {0xABCDEF, foreign_high}};
    std::string rows;
    for (const auto &[device, max_id] : expected)
        rows += std::to_string(device) + "|" + std::to_string(max_id) + "\n";
    EXPECT_EQ(sqlite("SELECT device_id, max_id FROM log_watermark ORDER BY device_id;"), rows);
}

TEST_F(EventlogDbTest, APeersDuplicateIsStoredAndShownOnce) {
    const std::string message = "{'sender':'mod-b'," + entry_json(1700000000000, uid(5, 0x010203, 1), "{'msg':'x'}").substr(1);
    peer({{"log-insert", message}, {"log-insert", message}});
    ASSERT_TRUE(wait_pushed(1));
    // An operator's screen lists the entry once.
    EXPECT_FALSE(wait_pushed(2, std::chrono::milliseconds(500)));
    EXPECT_EQ(count(), 1);
    // The module's own messages are not taken for a peer's.
    peer({{"log-insert", "{'sender':'mod-a'," + entry_json(1700000000005, uid(6, 0x010203, 1), "{}").substr(1)}});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(count(), 1);
}

TEST_F(EventlogDbTest, TombstonesKeepDeletedEntriesOutOfASync) {
    const long long kept = uid(10, 0x0A0B0C, 1), deleted = uid(11, 0x0A0B0C, 1), fresh = uid(12, 0x0A0B0C, 1),
                    removed_by_peer = uid(13, 0x0A0B0C, 1);
    peer({{"log-insert", "{'sender':'mod-b'," + entry_json(1700000000010, kept, "{}").substr(1)},
          {"log-insert", "{'sender':'mod-b'," + entry_json(1700000000011, deleted, "{}").substr(1)},
          {"log-insert", "{'sender':'mod-b'," + entry_json(1700000000013, removed_by_peer, "{}").substr(1)}});
    ASSERT_TRUE(wait_pushed(3));
    ASSERT_EQ(mdbp_log_delete_by_id(1700000000011, deleted), 1);
    ASSERT_EQ(mdbp_status(), 0);
    ASSERT_EQ(count(), 2);

    // The peer offers everything it has and a deletion of its own.
    peer({{"log-sync-response",
           "{'sender':'mod-b','target':'mod-a','status':'incremental','logs':[" +
               entry_json(1700000000010, kept, "{}") + "," + entry_json(1700000000011, deleted, "{}") + "," +
               entry_json(1700000000012, fresh, "{}") + "],'tombstones':[{'time':1700000000013,'id':" +
               std::to_string(removed_by_peer) + "}]}"}});
    // The entry it already had is neither inserted again nor shown again.
    EXPECT_TRUE(daemon_said("Incremental sync: inserted 1, skipped 1, tombstones applied 1"))
        << daemons_.output();
    EXPECT_EQ(sqlite("SELECT id FROM log ORDER BY id;"), std::to_string(kept) + "\n" + std::to_string(fresh) + "\n");
    EXPECT_EQ(sqlite("SELECT id FROM log_tombstone ORDER BY id;"),
              std::to_string(deleted) + "\n" + std::to_string(removed_by_peer) + "\n");
}

} // namespace
