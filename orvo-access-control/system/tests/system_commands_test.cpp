// The settings store and the system commands, against files of the test's
// own and recording stand-ins for the programs (PATH holds only those, so
// no real program can run).
#include "olep_test_support.h"

#include "system/system_commands.h"
#include <libtul/uci_store.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

using namespace olep_test;

namespace {

constexpr const char *kSystemFile = "# written by the installer\n"
                                    "config system\n"
                                    "\toption hostname 'OpenWrt'\n"
                                    "\toption timezone 'UTC'\n"
                                    "\n"
                                    "config timeserver 'ntp'\n"
                                    "\toption enabled '1'\n"
                                    "\tlist server '0.pool.example.org'\n"
                                    "\n"
                                    "config system\n"
                                    "\toption hostname \"second \\\"one\\\"\"\n";

class UciStoreTest : public ::testing::Test {
  protected:
    // The store reads ORVO_UCI_ROOT again on each call, so setting it before the first call of a
    // test is enough.
    void SetUp() override {
        ::setenv("ORVO_UCI_ROOT", dir_.path().c_str(), 1);
        log_ = std::make_unique<LogFile>(dir_.file("uci.log"));
        write(kSystemFile);
    }
    // The environment belongs to the whole process, so a later test would otherwise inherit this
    // directory.
    void TearDown() override { ::unsetenv("ORVO_UCI_ROOT"); }
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the store opens the file. An earlier file is replaced, not appended to.
    void write(const std::string &text) { std::ofstream(dir_.file("system"), std::ios::binary) << text; }
    std::string text() const { return read_text(dir_.file("system")); }

    // Members are destroyed in reverse order, so the log file, which lies in this directory, goes
    // first.
    TempDir dir_;
    std::unique_ptr<LogFile> log_;
};

TEST_F(UciStoreTest, ReadsOptionsBySectionIndexOrName) {
    struct Case {
        const char *section;
        const char *option;
        std::size_t limit;
        bool found;
        const char *value;
    };
    // With two system sections, [-1] is 2 - 1 = 1, the second one, and [-2] is the first. [2] and
    // [-3] fall just outside on either side. The limit of 3 cuts OpenWrt to Ope and still counts
    // as found.
    const std::vector<Case> cases = {
        {"@system[0]", "hostname", 64, true, "OpenWrt"},
        {"@system[0]", "timezone", 64, true, "UTC"},
        {"@system[1]", "hostname", 64, true, "second \"one\""},
        {"@system[-1]", "hostname", 64, true, "second \"one\""},
        {"@system[-2]", "hostname", 3, true, "Ope"},
        {"ntp", "enabled", 64, true, "1"},
        {"@timeserver[0]", "enabled", 64, true, "1"},
        // A list is no option.
        {"ntp", "server", 64, false, ""},
        {"@system[2]", "hostname", 64, false, ""},
        {"@system[-3]", "hostname", 64, false, ""},
        {"@system[0]", "zonename", 64, false, ""},
        {"@system[x]", "hostname", 64, false, ""},
        {"@system", "hostname", 64, false, ""},
        {"nosuch", "enabled", 64, false, ""},
        {"ntp.enabled", "x", 64, false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.section) + " " + c.option);
        // The marker shows that a failed lookup leaves the caller's string alone.
        std::string value = "untouched";
        EXPECT_EQ(uci_store_get("system", c.section, c.option, c.limit, &value), c.found);
        EXPECT_EQ(value, c.found ? c.value : "untouched");
    }
    std::string value;
    // The dots and the slash fail the name check before a path is built, while the next name
    // passes it and fails on opening the file.
    EXPECT_FALSE(uci_store_get("../system", "@system[0]", "hostname", 64, &value));
    EXPECT_FALSE(uci_store_get("nopackage", "@system[0]", "hostname", 64, &value));
    // This line was logged by the zonename case in the loop above.
    EXPECT_TRUE(log_->contains("Could not lookup 'system.@system[0].zonename'\n"));
}

TEST_F(UciStoreTest, WritesOneOptionAndKeepsTheRestOfTheFile) {
    // An existing option is replaced on its own line. The zonename set next does not exist yet, so
    // it goes after the section's last line that is not blank, ahead of the empty line.
    ASSERT_TRUE(uci_store_set("system", "@system[0]", "timezone", "CET-1CEST,M3.5.0,M10.5.0/3"));
    ASSERT_TRUE(uci_store_set("system", "@system[0]", "zonename", "Europe/Brussels"));
    ASSERT_TRUE(uci_store_set("system", "ntp", "enabled", "0"));
    // The whole text is compared, so the comment, the list, the blank lines and the double-quoted
    // value of the untouched section must come back byte for byte.
    EXPECT_EQ(text(), "# written by the installer\n"
                      "config system\n"
                      "\toption hostname 'OpenWrt'\n"
                      "\toption timezone 'CET-1CEST,M3.5.0,M10.5.0/3'\n"
                      "\toption zonename 'Europe/Brussels'\n"
                      "\n"
                      "config timeserver 'ntp'\n"
                      "\toption enabled '0'\n"
                      "\tlist server '0.pool.example.org'\n"
                      "\n"
                      "config system\n"
                      "\toption hostname \"second \\\"one\\\"\"\n");
}

TEST_F(UciStoreTest, ValuesAreStoredAsTheyWereGiven) {
    // Text that would break out of a quoted value or inject another option
    // stays one value.
    const std::vector<std::string> values = {"it's", "a' option hacked 'yes", "\"quoted\"", "back\\slash", "",
                                             "  spaced  ", "#not a comment", "a=b; reboot"};
    for (const std::string &value : values) {
        SCOPED_TRACE(value);
        // The first pass inserts the option and the later ones replace it. For example it's is
        // stored as 'it'\''s', which reads back as three joined parts of one word.
        ASSERT_TRUE(uci_store_set("system", "@system[1]", "zonename", value));
        std::string read;
        ASSERT_TRUE(uci_store_get("system", "@system[1]", "zonename", 256, &read));
        EXPECT_EQ(read, value);
        std::string hacked;
        // If a quote in the value ended the quoted text early, the rest could be read as words or
        // options of their own.
        EXPECT_FALSE(uci_store_get("system", "@system[1]", "hacked", 256, &hacked));
    }
}

TEST_F(UciStoreTest, RefusesWhatItCannotWriteSafely) {
    const std::string before = text();
    // A line break inside the value would start a new line in the file, which the next load would
    // take for an option.
    EXPECT_FALSE(uci_store_set("system", "@system[0]", "timezone", "UTC\noption hacked 'yes'"));
    // The explicit length of 4 keeps the zero byte inside the string; without it the string would
    // end after UT.
    EXPECT_FALSE(uci_store_set("system", "@system[0]", "timezone", std::string("UT\0C", 4)));
    EXPECT_FALSE(uci_store_set("system", "@system[0]", "time zone", "UTC"));
    EXPECT_FALSE(uci_store_set("system", "@system[0]", "timezone=x", "UTC"));
    EXPECT_FALSE(uci_store_set("system", "@system[5]", "timezone", "UTC"));
    EXPECT_FALSE(uci_store_set("../etc/passwd", "@system[0]", "timezone", "UTC"));
    // The name is valid but has no file. A write changes existing sections only, so it must not
    // create one, as the last check confirms.
    EXPECT_FALSE(uci_store_set("missing", "@system[0]", "timezone", "UTC"));
    EXPECT_EQ(text(), before);
    EXPECT_FALSE(std::filesystem::exists(dir_.file("missing")));
}

TEST_F(UciStoreTest, AnUnreadableFileIsNotRewritten) {
    // The missing closing quote makes the whole load fail, so the write stops before it touches
    // the file.
    write("config system\n\toption timezone 'unterminated\n");
    const std::string before = text();
    EXPECT_FALSE(uci_store_set("system", "@system[0]", "timezone", "UTC"));
    EXPECT_EQ(text(), before);
}

class SystemCommandsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        log_ = std::make_unique<LogFile>(fakes_.dir().file("system.log"));
        std::filesystem::create_directories(init_d());
        ::setenv("ORVO_INIT_D_DIR", init_d().c_str(), 1);
        ::setenv("ORVO_UCI_ROOT", fakes_.dir().path().c_str(), 1);
        ::setenv("TZ", "UTC", 1);
        // Makes the C library take over the TZ just set, so the local time in the log can be
        // foretold.
        tzset();
        std::ofstream(fakes_.dir().file("system")) << "config system\n\toption hostname 'OpenWrt'\n";
    }
    void TearDown() override {
        ::unsetenv("ORVO_INIT_D_DIR");
        ::unsetenv("ORVO_UCI_ROOT");
        // The exit function is shared by the process, and SystemRestartTest needs the real one
        // back.
        system_set_exit(nullptr);
    }
    std::string init_d() const { return fakes_.dir().file("init.d"); }

    FakePrograms fakes_;
    std::unique_ptr<LogFile> log_;
};

TEST_F(SystemCommandsTest, SetDatetimeRunsDateThenTheHardwareClock) {
    fakes_.add("date");
    fakes_.add("hwclock");
    // A named object lasts to the end of the test; an unnamed one would be gone at the semicolon,
    // before the command runs.
    OnlyFakesOnPath path(fakes_);
    EXPECT_TRUE(system_set_datetime(1718454896));
    // The order matters: hwclock -w copies the system time to the hardware clock, so date must
    // have set it first.
    EXPECT_EQ(fakes_.calls(), (std::vector<std::string>{"date -u -s @1718454896", "hwclock -w"}));
    EXPECT_TRUE(log_->contains("New date and time set to 15/06/2024 12:34:56\n"));
}

TEST_F(SystemCommandsTest, AFailedDateLeavesTheHardwareClockAlone) {
    fakes_.add("date", 1);
    // The program is there and would be recorded, so its absence from the calls means it was
    // skipped, not that it was missing.
    fakes_.add("hwclock");
    OnlyFakesOnPath path(fakes_);
    EXPECT_FALSE(system_set_datetime(-1));
    EXPECT_EQ(fakes_.calls(), (std::vector<std::string>{"date -u -s @-1"}));
    EXPECT_FALSE(log_->contains("New date and time set to"));
}

TEST_F(SystemCommandsTest, TimezoneIsWrittenThenTheSystemServiceRestarted) {
    // The service script is placed in the directory named by ORVO_INIT_D_DIR, not among the
    // programs on PATH.
    fakes_.add("system", 0, init_d());
    OnlyFakesOnPath path(fakes_);
    EXPECT_TRUE(system_apply_timezone("CET-1CEST,M3.5.0,M10.5.0/3", "Europe/Brussels"));
    EXPECT_EQ(fakes_.calls(), (std::vector<std::string>{"system restart"}));
    // Each new option goes to the end of the section, so timezone standing before zonename also
    // shows the order of the two writes.
    EXPECT_EQ(read_text(fakes_.dir().file("system")), "config system\n"
                                                      "\toption hostname 'OpenWrt'\n"
                                                      "\toption timezone 'CET-1CEST,M3.5.0,M10.5.0/3'\n"
                                                      "\toption zonename 'Europe/Brussels'\n");
    EXPECT_TRUE(
        log_->contains("Timezone set to 'CET-1CEST,M3.5.0,M10.5.0/3' with zone name 'Europe/Brussels'\n"));
}

TEST_F(SystemCommandsTest, TimezoneWithoutASystemSectionRestartsNothing) {
    // Replaces the fixture's file with one that has no system section, so the write fails and the
    // service must not be restarted.
    std::ofstream(fakes_.dir().file("system")) << "config timeserver 'ntp'\n";
    fakes_.add("system", 0, init_d());
    OnlyFakesOnPath path(fakes_);
    EXPECT_FALSE(system_apply_timezone("UTC", "UTC"));
    EXPECT_TRUE(fakes_.calls().empty());
}

TEST_F(SystemCommandsTest, RebootRunsTheRebootProgram) {
    fakes_.add("reboot");
    OnlyFakesOnPath path(fakes_);
    EXPECT_TRUE(system_reboot_board());
    // The record is the program's name, a space and its arguments, hence the trailing space when
    // there are none.
    EXPECT_EQ(fakes_.calls(), (std::vector<std::string>{"reboot "}));
    EXPECT_TRUE(log_->contains("Rebooting board\n"));
}

// The lambda below captures nothing, so the status reaches the test through a global. It starts at
// -1 to tell a call with 0 from no call.
int exit_status = -1;

TEST_F(SystemCommandsTest, RestartEndsTheProcessWithStatusZero) {
    system_set_exit([](int status) { exit_status = status; });
    system_restart_daemon();
    EXPECT_EQ(exit_status, 0);
    EXPECT_TRUE(log_->contains("Stopping orvo access control so the watchdog can restart it.\n"));
}

TEST(SystemRestartTest, TheRealExitEndsWithStatusZero) {
    // The death test runs the statement in a child process, so the real exit does not end the test
    // program.
    EXPECT_EXIT(system_restart_daemon(), ::testing::ExitedWithCode(0), "");
}

} // namespace
