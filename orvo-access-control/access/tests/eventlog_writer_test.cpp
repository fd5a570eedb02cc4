// The entries the daemon's writers build, seen through the observer, with
// no database daemon behind them: every insert fails and says so.
#include "access/eventlog.h"
#include "hal/hal.h"

#include <gtest/gtest.h>
#include <libtul/log.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr const char *kModule = "A1B2C3D4ORVHW002";

// One observed entry, with its data already turned into text because the observer only borrows the
// JSON object for the call.
struct Seen {
    int level = 0, origin = 0, type = 0;
    std::string data;
};

// Filled by observe and shared by all tests here, so it is cleared in SetUp and again wherever a
// test starts a new count.
std::vector<Seen> seen;

void observe(int level, int origin, int type, json_object *data, void *) {
    seen.push_back({level, origin, type, json_object_to_json_string_ext(data, JSON_C_TO_STRING_PLAIN)});
}

std::string q(std::string text) {
    std::replace(text.begin(), text.end(), '\'', '"');
    return text;
}

// The PIN and the company are filled in on purpose: no expected entry contains them, so a writer
// that copied the whole record would be noticed.
UserRecord person() {
    UserRecord user;
    user.id = 77;
    user.title = 2;
    user.firstname = "Ada";
    user.lastname = "Lovelace";
    user.pin = "4711";
    user.company = "Analytical";
    return user;
}

// One writer call with the entry it must build. A null data skips the text comparison and leaves
// level, origin and type to be checked.
struct WriterCase {
    const char *name;
    std::function<bool()> write;
    int level, origin, type;
    const char *data; // single quotes for double
};

// At namespace scope, so the lambda in the table can use it without a capture.
const std::string long_barcode(80, 'B');

// The table holds a few less obvious rules. The start writer returns nothing, so its lambda
// returns false to fit the shared check. An unknown PIN is logged with an empty code, while other
// unknown codes are kept. A REM serial is its low 24 bits as six upper-case hex digits, so
// 0x1ff0000f becomes F0000F. Ticket ids are written as text. In the passage name, q turns each
// escaped single quote into an escaped double quote.
const std::vector<WriterCase> &writer_cases() {
    static const std::vector<WriterCase> cases = {
        {"daemon started", [] { eventlog_write_daemon_started(); return false; }, 1, 2, 5,
         "{'evt':2,'mdl':'A1B2C3D4ORVHW002'}"},
        {"passage action", [] { return eventlog_write_passage_action(3, "Gate \"North\""); }, 1, 2, 11,
         "{'evt':3,'psg':'Gate \\'North\\''}"},
        {"granted with badge", [] { return eventlog_write_access_granted(person(), "Gate", "Street", "Yard", "00AB12"); },
         1, 1, 1,
         "{'user':{'title':2,'firstname':'Ada','lastname':'Lovelace'},'passage':{'name':'Gate'},'from':{'name':"
         "'Street'},'to':{'name':'Yard'},'code':{'badge':'00AB12','pin':''}}"},
        {"granted by PIN", [] { return eventlog_write_access_granted(person(), "Gate", "Street", "Yard", ""); }, 1, 1,
         1,
         "{'user':{'title':2,'firstname':'Ada','lastname':'Lovelace'},'passage':{'name':'Gate'},'from':{'name':"
         "'Street'},'to':{'name':'Yard'},'code':{'badge':'','pin':''}}"},
        {"denied", [] { return eventlog_write_access_denied(9, person(), "Gate", "Street", "Yard", "00AB12"); }, 3, 1,
         2,
         "{'reason':9,'user':{'title':2,'firstname':'Ada','lastname':'Lovelace'},'passage':{'name':'Gate'},'from':{"
         "'name':'Street'},'to':{'name':'Yard'},'code':{'badge':'00AB12','pin':''}}"},
        {"unknown PIN", [] { return eventlog_write_code_entry(EVENTLOG_UNKNOWN_PIN, "1234", "Keypad", "Gate", "Yard"); },
         3, 1, 3, "{'code':'','reader':'Keypad','passage':{'name':'Gate'},'zone':{'name':'Yard'}}"},
        {"unknown code", [] { return eventlog_write_code_entry(EVENTLOG_UNKNOWN_CODE, "FF01", "Door", "Gate", "Yard"); },
         3, 1, 4, "{'code':'FF01','reader':'Door','passage':{'name':'Gate'},'zone':{'name':'Yard'}}"},
        {"inactive badge",
         [] { return eventlog_write_code_entry(EVENTLOG_INACTIVE_BADGE, "FF02", "Door", "Gate", "Yard"); }, 3, 1, 6,
         "{'code':'FF02','reader':'Door','passage':{'name':'Gate'},'zone':{'name':'Yard'}}"},
        {"code without user",
         [] { return eventlog_write_code_entry(EVENTLOG_CODE_WITHOUT_USER, "FF03", "Door", "Gate", "Yard"); }, 3, 1,
         10, "{'code':'FF03','reader':'Door','passage':{'name':'Gate'},'zone':{'name':'Yard'}}"},
        {"passage unreadable", [] { return eventlog_write_system_event(1); }, 4, 2, 5,
         "{'evt':1,'mdl':'A1B2C3D4ORVHW002'}"},
        {"passage unknown", [] { return eventlog_write_system_event(3); }, 4, 2, 5,
         "{'evt':3,'mdl':'A1B2C3D4ORVHW002'}"},
        {"lookup failed", [] { return eventlog_write_system_event(4); }, 4, 2, 5,
         "{'evt':4,'mdl':'A1B2C3D4ORVHW002'}"},
        {"PIN lookup failed", [] { return eventlog_write_system_event(5); }, 4, 2, 5,
         "{'evt':5,'mdl':'A1B2C3D4ORVHW002'}"},
        {"REM offline", [] { return eventlog_write_rem_state(false, "Rem 1", 0x0a0b0c); }, 3, 2, 5,
         "{'evt':6,'name':'Rem 1','serial':'0A0B0C'}"},
        {"REM online", [] { return eventlog_write_rem_state(true, "Rem 1", 0x1ff0000f); }, 1, 2, 5,
         "{'evt':7,'name':'Rem 1','serial':'F0000F'}"},
        {"ticket granted", [] { return eventlog_write_ticket_granted(1234567890123, "Lane", "Street", "Park"); }, 1, 1,
         7, "{'id':'1234567890123','passage':{'name':'Lane'},'from':{'name':'Street'},'to':{'name':'Park'}}"},
        {"ticket denied", [] { return eventlog_write_ticket_denied(42, 3, "Lane", "Street", "Park"); }, 3, 1, 8,
         "{'id':'42','reason':3,'passage':{'name':'Lane'},'from':{'name':'Street'},'to':{'name':'Park'}}"},
        {"unknown barcode", [] { return eventlog_write_unknown_barcode(1, long_barcode, "Lane", "Street", "Park"); }, 3,
         1, 9, nullptr},
        {"ticket event", [] { return eventlog_write_ticket_event("T-99", "Lane", "Street", "Park"); }, 1, 1, 13,
         "{'code':'T-99','passage':{'name':'Lane'},'from':{'name':'Street'},'to':{'name':'Park'}}"},
        {"plate read", [] { return eventlog_write_plate_read("AB123CD", "Cam"); }, 1, 1, 14,
         "{'code':'AB123CD','reader':{'name':'Cam'}}"},
        {"plate corrected", [] { return eventlog_write_plate_corrected("AB123CO", "AB123CD", "Cam"); }, 1, 1, 15,
         "{'old_code':'AB123CO','new_code':'AB123CD','reader':{'name':'Cam'}}"},
        {"scenario message", [] { return eventlog_write_scenario_message("Fire drill at 10:00"); }, 1, 3, 12,
         "{'msg':'Fire drill at 10:00'}"},
    };
    return cases;
}

class EventlogWriterTest : public ::testing::Test {
  protected:
    // The old log file is removed first so that lines from an earlier run cannot satisfy a search
    // in log_text. The board must be set before a writer runs, because its serial is the "mdl"
    // value in the expected entries.
    void SetUp() override {
        log_path_ = ::testing::TempDir() + "eventlog_writer_test.log";
        std::remove(log_path_.c_str());
        tul_log_setup("D", log_path_.c_str());
        hal_set_board(kModule, hal_board_ops{});
        seen.clear();
        eventlog_set_observer(observe, nullptr);
    }
    // Without this the observer would stay registered after the test and keep adding to seen.
    void TearDown() override { eventlog_set_observer(nullptr, nullptr); }

    // The file is read through a separate stream, so buffered lines have to be flushed first or a
    // search would miss them.
    std::string log_text() const {
        std::fflush(nullptr);
        tul_log_flush();
        std::ifstream in(log_path_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::string log_path_;
};

// The observer sees the entry even though the insert fails, which is what lets the data be checked
// without a database. Comparing the text instead of the parsed object makes the key order part of
// the check.
TEST_F(EventlogWriterTest, EachWriterBuildsItsEntryWithKeysInOrder) {
    for (const WriterCase &c : writer_cases()) {
        SCOPED_TRACE(c.name);
        seen.clear();
        // No database daemon: the entry is built, the insert fails.
        EXPECT_FALSE(c.write());
        // Each call must yield exactly one entry; stopping here also keeps seen[0] valid.
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].level, c.level);
        EXPECT_EQ(seen[0].origin, c.origin);
        EXPECT_EQ(seen[0].type, c.type);
        if (c.data != nullptr) {
            EXPECT_EQ(seen[0].data, q(c.data));
        }
    }
}

// 80 characters must come out as the first 63, while a short barcode passes unchanged. The type
// given to the writer appears next to the data inside "barcode".
TEST_F(EventlogWriterTest, BarcodeDataIsCutTo63Characters) {
    eventlog_write_unknown_barcode(2, std::string(80, 'B'), "Lane", "Street", "Park");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].data, q("{'barcode':{'type':2,'data':'" + std::string(63, 'B') +
                              "'},'passage':{'name':'Lane'},'from':{'name':'Street'},'to':{'name':'Park'}}"));
    seen.clear();
    eventlog_write_unknown_barcode(2, "short", "Lane", "Street", "Park");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(seen[0].data.find(q("'data':'short'")), std::string::npos);
}

// The PIN could get in by two ways: from the user record in the granted and denied entries, and as
// the typed code of an unknown PIN. Both use the same digits, so one search covers them.
TEST_F(EventlogWriterTest, NoEntryEverHoldsTheUsersPin) {
    UserRecord user = person();
    user.pin = "918273";
    eventlog_write_access_granted(user, "Gate", "Street", "Yard", "");
    eventlog_write_access_denied(4, user, "Gate", "Street", "Yard", "");
    eventlog_write_code_entry(EVENTLOG_UNKNOWN_PIN, "918273", "Keypad", "Gate", "Yard");
    // Without this count, a writer that built no entry would pass the searches below.
    ASSERT_EQ(seen.size(), 3u);
    for (const Seen &s : seen) {
        EXPECT_EQ(s.data.find("918273"), std::string::npos) << s.data;
        EXPECT_EQ(s.data.find(user.company), std::string::npos) << s.data;
    }
    // The failed inserts write to the log file too, so the digits must not turn up there either.
    EXPECT_EQ(log_text().find("918273"), std::string::npos);
}

// The code writer is given types 1 and 5, which belong to other entries, and the system writer the
// numbers 0 and 6 just outside the events it accepts.
TEST_F(EventlogWriterTest, TypesAndEventsWithoutAnEntryAreRefused) {
    struct {
        std::function<bool()> write;
    } cases[] = {
        {[] { return eventlog_write_code_entry(1, "X", "R", "P", "Z"); }},
        {[] { return eventlog_write_code_entry(5, "X", "R", "P", "Z"); }},
        {[] { return eventlog_write_system_event(0); }},
        {[] { return eventlog_write_system_event(6); }},
    };
    for (auto &c : cases)
        EXPECT_FALSE(c.write());
    // A refused call and a failed insert both return false. Only the empty list shows that these
    // calls stopped before an entry was built.
    EXPECT_TRUE(seen.empty());
}

// With no daemon to reach, the insert fails and the log line must carry the status in brackets.
TEST_F(EventlogWriterTest, AFailedInsertIsLoggedWithItsStatus) {
    EXPECT_FALSE(eventlog_write_scenario_message("hello"));
    const std::string text = log_text();
    const size_t at = text.find("[ERROR][DB] Error inserting log (");
    ASSERT_NE(at, std::string::npos) << text;
    // Status 0 would mean success, so finding it here would show that the status was read too late
    // or not at all.
    EXPECT_EQ(text.find("[DB] Error inserting log (0)"), std::string::npos) << text;
}

} // namespace
