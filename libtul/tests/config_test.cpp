/*
 * Checks loading, reading and changing a JSON configuration through the tul_config calls, against
 * real files and the log lines they cause. In the fixture, load() writes a document to the test's
 * file and reads it in, and messages() returns what was logged since it was last called, so a bare
 * call to it clears the record before the step under test. Setters write the file at once; tests
 * therefore reload it, or compare its bytes, inode and time stamps, to tell a change on disk from
 * one in memory. A lowered file size limit stands in for a write that fails half-way.
 */
#include <libtul/config.h>
#include <libtul/log.h>

#include "tul_test_support.h"

#include <temp_dir.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using tul_test::read_file;
using tul_test::write_file;

// The store and the logger are process-wide: every test has its own
// directory, log file and configuration file, and loads before it reads.
class ConfigTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The required-key list survives reloads, so it is declared once for
        // the whole program; complete files below carry all three keys.
        static const bool declared = [] {
            // The order of these calls matters: missing keys are reported in it, and the first
            // test compares the log lines one by one.
            tul_config_set_required_key("listen_port");
            tul_config_set_required_key("log_level");
            tul_config_set_required_key("log_file");
            return true;
        }();
        (void)declared;
        dir_ = scratch_.path();
        config_ = (dir_ / "config.json").string();
        log_ = std::make_unique<tul_test::LogCapture>((dir_ / "test.log").string());
    }

    // Ends the capture while the scratch directory that holds its log file still exists.
    void TearDown() override { log_.reset(); }

    // Logged lines as "LEVEL TAG message", the line end left off.
    std::vector<std::string> messages() { return log_->messages(); }

    // Overwrites the test's one configuration file, then loads it. False does not have to mean
    // that nothing was loaded: a document that lacks required keys gives false as well, yet stays
    // readable.
    bool load(const std::string &text) {
        write_file(config_, text);
        return tul_config_load(config_.c_str());
    }

    // Has every required key, so loading it succeeds without a log line. Tests also compare the
    // file with this exact text to show that it was not rewritten.
    static constexpr const char *kComplete = R"({"listen_port":8080,"log_level":"D","log_file":"/tmp/x.log"})";

    test_support::TempDir scratch_{"tul-config"};
    fs::path dir_;
    std::string config_;
    std::unique_ptr<tul_test::LogCapture> log_;
};

TEST_F(ConfigTest, ReportsEveryMissingRequiredKeyInDeclarationOrder) {
    struct Case {
        const char *json;
        bool complete;
        std::vector<std::string> logged;
    };
    // The key "other" is not required and must cause no message, whether or not required keys are
    // missing beside it.
    const Case cases[] = {
        {kComplete, true, {}},
        {R"({"listen_port":1,"log_file":"f","other":5})", false, {"ERROR CONFIG Missing configuration key 'log_level'"}},
        {R"({"log_level":"D","other":5})",
         false,
         {"ERROR CONFIG Missing configuration key 'listen_port'", "ERROR CONFIG Missing configuration key 'log_file'"}},
        {R"({"other":5})",
         false,
         {"ERROR CONFIG Missing configuration key 'listen_port'", "ERROR CONFIG Missing configuration key 'log_level'",
          "ERROR CONFIG Missing configuration key 'log_file'"}},
        // A key holding null is present.
        {R"({"listen_port":null,"log_level":"D","log_file":"f","other":5})", true, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(load(c.json), c.complete);
        EXPECT_EQ(messages(), c.logged);
    }
    // The incomplete document stays loaded for the keys it has.
    ASSERT_FALSE(load(R"({"log_level":"W","other":5,"ratio":0.5})"));
    // Drops the lines about the missing keys, so that the last check covers the getters alone.
    messages();
    EXPECT_STREQ(tul_config_get_string("log_level"), "W");
    EXPECT_EQ(tul_config_get_int("other"), 5);
    EXPECT_DOUBLE_EQ(tul_config_get_double("ratio"), 0.5);
    EXPECT_THAT(messages(), IsEmpty());
}

TEST_F(ConfigTest, InvalidFileLeavesNothingLoaded) {
    const std::string missing = (dir_ / "absent.json").string();
    struct Case {
        const char *name;
        const char *content; // nullptr: no file at all
    };
    // Besides broken text, these cover valid JSON whose root is not an object, and a complete
    // object followed by a stray brace, which a parser that stops at the end of the first value
    // would accept.
    const Case cases[] = {
        {"not json", "listen_port = 8080"},
        {"truncated", R"({"listen_port":8080,"log_level":)"},
        {"empty", ""},
        {"root is an array", R"([{"listen_port":8080}])"},
        {"root is a number", "8080"},
        {"text after the object", R"({"listen_port":8080,"log_level":"D","log_file":"f"} }")"},
        {"no file", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A good document is loaded before each bad one. Otherwise the defaults read below could
        // not tell a document that was discarded from one that was never there.
        ASSERT_TRUE(load(kComplete));
        const char *path = config_.c_str();
        if (c.content != nullptr)
            write_file(config_, c.content);
        else
            path = missing.c_str();
        messages();
        EXPECT_FALSE(tul_config_load(path));
        EXPECT_THAT(messages(), ElementsAre("ERROR CONFIG Invalid configuration file: '" + std::string(path) + "'"));

        EXPECT_FALSE(tul_config_get_bool("listen_port"));
        EXPECT_EQ(tul_config_get_int("listen_port"), 0);
        EXPECT_EQ(tul_config_get_double("listen_port"), 0.0);
        // The string getter gives an empty string instead of null, so callers can use the result
        // without a check.
        const char *text = tul_config_get_string("log_level");
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, "");
        tul_config_set_bool("b", true);
        tul_config_set_int("i", 1);
        tul_config_set_double("d", 1.0);
        tul_config_set_string("s", "x");
        // One line for each of the four getters and four setters above: with nothing loaded, a
        // setter is refused just as a getter is.
        EXPECT_EQ(messages(), std::vector<std::string>(8, "ERROR CONFIG Configuration not loaded"));
        // The refused setters must not have reached the disk either: a broken file keeps its
        // content for the user to repair, and an absent one is not created.
        if (c.content != nullptr)
            EXPECT_EQ(read_file(config_), c.content);
        else
            EXPECT_FALSE(fs::exists(missing));
    }
}

TEST_F(ConfigTest, NullPathKeepsTheLoadedDocument) {
    ASSERT_TRUE(load(kComplete));
    // Unlike an invalid file, a null path fails before the loaded document is dropped.
    EXPECT_FALSE(tul_config_load(nullptr));
    EXPECT_THAT(messages(), ElementsAre("ERROR CONFIG Path cannot be NULL"));
    EXPECT_EQ(tul_config_get_int("listen_port"), 8080);
    // Writes still go to the remembered file.
    tul_config_set_int("listen_port", 9090);
    // Reading the file again shows that the new value reached the disk and not just memory.
    ASSERT_TRUE(tul_config_load(config_.c_str()));
    EXPECT_EQ(tul_config_get_int("listen_port"), 9090);
}

TEST_F(ConfigTest, GettersReadValuesAndReportAbsentKeys) {
    ASSERT_TRUE(load(R"({"listen_port":8080,"log_level":"D","log_file":"f",)"
                     R"("flag":true,"ratio":0.25,"big":9007199254740993,"nothing":null})"));
    EXPECT_TRUE(tul_config_get_bool("flag"));
    // This is 2^53 + 1, the first whole number that a double cannot hold. A getter that went
    // through a double would return 9007199254740992.
    EXPECT_EQ(tul_config_get_int("big"), 9007199254740993LL);
    EXPECT_EQ(tul_config_get_int("listen_port"), 8080);
    EXPECT_DOUBLE_EQ(tul_config_get_double("ratio"), 0.25);
    EXPECT_STREQ(tul_config_get_string("log_level"), "D");
    // The key exists but holds null, so the result is an empty string without the "not found" line
    // that an absent key causes.
    const char *null_value = tul_config_get_string("nothing");
    ASSERT_NE(null_value, nullptr);
    EXPECT_STREQ(null_value, "");
    EXPECT_THAT(messages(), IsEmpty());

    // The getters return different types, so each case wraps its own comparison with the default
    // in a function.
    struct Case {
        std::function<bool()> absent_gives_default;
        const char *logged;
    };
    const Case cases[] = {
        {[] { return !tul_config_get_bool("absent"); }, "ERROR CONFIG Boolean 'absent' not found"},
        {[] { return tul_config_get_int("absent") == 0; }, "ERROR CONFIG Integer 'absent' not found"},
        {[] { return tul_config_get_double("absent") == 0.0; }, "ERROR CONFIG Double 'absent' not found"},
        {[] {
             const char *text = tul_config_get_string("absent");
             return text != nullptr && text[0] == '\0';
         },
         "ERROR CONFIG String 'absent' not found"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.logged);
        EXPECT_TRUE(c.absent_gives_default());
        EXPECT_THAT(messages(), ElementsAre(c.logged));
    }
}

TEST_F(ConfigTest, SettersRewriteOnlyWhatChanged) {
    const std::string base = R"({"listen_port":8080,"log_level":"D","log_file":"f","flag":true,"ratio":0.25,)"
                             R"("port_text":"8080"})";
    struct Case {
        const char *name;
        std::function<void()> set;
        bool rewrites;
        std::function<bool()> holds;
    };
    // The less obvious cases: an equal double is still written again, unlike the other types. "D "
    // starts with the stored "D", so a comparison over the old length alone would miss the change.
    // 8080 as a number is a change from the text "8080", so the type counts as well as the digits.
    // The new key gets 0, which is also what the getter gives for an absent key, so a setter that
    // compared values without looking for the key would write nothing.
    const Case cases[] = {
        {"same bool", [] { tul_config_set_bool("flag", true); }, false, [] { return tul_config_get_bool("flag"); }},
        {"same int", [] { tul_config_set_int("listen_port", 8080); }, false,
         [] { return tul_config_get_int("listen_port") == 8080; }},
        {"same string", [] { tul_config_set_string("log_level", "D"); }, false,
         [] { return std::string(tul_config_get_string("log_level")) == "D"; }},
        {"same double", [] { tul_config_set_double("ratio", 0.25); }, true,
         [] { return tul_config_get_double("ratio") == 0.25; }},
        {"other bool", [] { tul_config_set_bool("flag", false); }, true, [] { return !tul_config_get_bool("flag"); }},
        {"other int", [] { tul_config_set_int("listen_port", 8081); }, true,
         [] { return tul_config_get_int("listen_port") == 8081; }},
        {"other string", [] { tul_config_set_string("log_level", "DEBUG"); }, true,
         [] { return std::string(tul_config_get_string("log_level")) == "DEBUG"; }},
        {"longer string", [] { tul_config_set_string("log_level", "D "); }, true,
         [] { return std::string(tul_config_get_string("log_level")) == "D "; }},
        {"int over the same digits in a string", [] { tul_config_set_int("port_text", 8080); }, true,
         [] { return tul_config_get_int("port_text") == 8080; }},
        {"new key", [] { tul_config_set_int("added", 0); }, true, [] { return tul_config_get_int("added") == 0; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(load(base));
        // An old time stamp, so that a rewrite shows even on a coarse clock.
        const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
        // Done after load, which writes the file itself and would set the current time again.
        ASSERT_EQ(utimensat(AT_FDCWD, config_.c_str(), old, 0), 0);
        struct stat before {};
        ASSERT_EQ(stat(config_.c_str(), &before), 0);

        c.set();
        struct stat after {};
        ASSERT_EQ(stat(config_.c_str(), &after), 0);
        if (c.rewrites) {
            // A different inode means that a new file took the place of the old one, rather than
            // the old one being written over.
            EXPECT_NE(after.st_ino, before.st_ino);
            EXPECT_NE(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
            EXPECT_NE(read_file(config_), base);
        } else {
            // Setting an equal value must leave the file alone altogether, down to the nanoseconds
            // of its time stamp.
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
            EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
            EXPECT_EQ(read_file(config_), base);
        }
        EXPECT_TRUE(c.holds());
        // What was written is what is held.
        ASSERT_TRUE(tul_config_load(config_.c_str()));
        EXPECT_TRUE(c.holds());
        EXPECT_THAT(messages(), IsEmpty());
    }
}

TEST_F(ConfigTest, NullStringIsRefused) {
    ASSERT_TRUE(load(kComplete));
    tul_config_set_string("log_level", nullptr);
    EXPECT_THAT(messages(), ElementsAre("ERROR CONFIG String value cannot be NULL"));
    // The refusal comes before any change, so file and memory both keep the old value.
    EXPECT_EQ(read_file(config_), kComplete);
    EXPECT_STREQ(tul_config_get_string("log_level"), "D");
}

TEST_F(ConfigTest, RewrittenFileIsPrettyPrintedWithEveryKey) {
    ASSERT_TRUE(load(R"({"listen_port":8080,"log_level":"D","log_file":"x","nested":{"list":[1,2]},"flag":false})"));
    tul_config_set_int("listen_port", 9090);
    tul_config_set_string("added", "v \"quoted\"");
    // Pins the exact bytes: two blanks for each level, no blank after a colon, no line end after
    // the last brace. Old keys keep their order, a new one goes to the end, and values no setter
    // touched are carried over.
    EXPECT_EQ(read_file(config_), "{\n"
                                  "  \"listen_port\":9090,\n"
                                  "  \"log_level\":\"D\",\n"
                                  "  \"log_file\":\"x\",\n"
                                  "  \"nested\":{\n"
                                  "    \"list\":[\n"
                                  "      1,\n"
                                  "      2\n"
                                  "    ]\n"
                                  "  },\n"
                                  "  \"flag\":false,\n"
                                  "  \"added\":\"v \\\"quoted\\\"\"\n"
                                  "}");
    EXPECT_THAT(messages(), IsEmpty());
}

TEST_F(ConfigTest, RewriteKeepsPermissionBits) {
    // A replacement file gets its mode from the process's umask unless it is set explicitly. With
    // a umask of 022, a file created with 0666 would end up as 0644, too open for the 0600 case
    // and too narrow for the 0666 one.
    for (mode_t mode : {0600, 0640, 0604, 0666}) {
        SCOPED_TRACE(mode);
        ASSERT_TRUE(load(kComplete));
        ASSERT_EQ(chmod(config_.c_str(), mode), 0);
        // The mode doubles as the value, 0600 being 384, so that the setter has a change to write
        // in each round.
        tul_config_set_int("listen_port", static_cast<int64_t>(mode));
        struct stat st {};
        ASSERT_EQ(stat(config_.c_str(), &st), 0);
        // The mask removes the file type and leaves the permission bits together with setuid,
        // setgid and sticky.
        EXPECT_EQ(st.st_mode & 07777, mode);
        ASSERT_TRUE(tul_config_load(config_.c_str()));
        EXPECT_EQ(tul_config_get_int("listen_port"), static_cast<int64_t>(mode));
    }
}

TEST_F(ConfigTest, RewriteThroughSymbolicLinkReplacesItsTarget) {
    // The target lies in a directory of its own, so that the last check can see whatever a rewrite
    // leaves beside it.
    const fs::path real_dir = dir_ / "real";
    fs::create_directory(real_dir);
    const fs::path real = real_dir / "settings.json";
    write_file(real, kComplete);
    fs::create_symlink(real, config_);
    ASSERT_TRUE(tul_config_load(config_.c_str()));
    tul_config_set_int("listen_port", 1234);
    // Renaming a new file onto the link's path would turn the link into a plain file and leave the
    // target with the old value. The link has to be followed first.
    EXPECT_TRUE(fs::is_symlink(config_));
    EXPECT_EQ(fs::read_symlink(config_), real);
    ASSERT_TRUE(tul_config_load(real.c_str()));
    EXPECT_EQ(tul_config_get_int("listen_port"), 1234);
    EXPECT_THAT(messages(), IsEmpty());
    std::set<std::string> names;
    for (const auto &entry : fs::directory_iterator(real_dir))
        names.insert(entry.path().filename().string());
    // No temporary file may remain next to the target.
    EXPECT_EQ(names, std::set<std::string>{"settings.json"});
}

// Root is not held back by directory permissions, but it is by the file
// size limit: a write past it fails with EFBIG part-way through, which is
// what a full disk does to a rewrite.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        // By default SIGXFSZ ends the process. With the signal ignored, the write returns an error
        // that the code under test can handle.
        old_handler_ = signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &old_);
        struct rlimit lowered = old_;
        // Only the soft limit is lowered. The hard limit stays, so the destructor may raise the
        // soft one again without privileges.
        lowered.rlim_cur = bytes;
        active_ = setrlimit(RLIMIT_FSIZE, &lowered) == 0;
    }
    ~FileSizeLimit() {
        // The limit goes back first, so that the signal is still ignored for as long as the limit
        // holds.
        setrlimit(RLIMIT_FSIZE, &old_);
        signal(SIGXFSZ, old_handler_);
    }
    // False if the limit could not be set. The test checks it, because the write would then
    // succeed and prove nothing.
    bool active() const { return active_; }

  private:
    struct rlimit old_ {};
    void (*old_handler_)(int) = SIG_DFL;
    bool active_ = false;
};

TEST_F(ConfigTest, FailedRewriteLeavesTheOldFileWhole) {
    ASSERT_TRUE(load(kComplete));
    const std::string blob(256 * 1024, 'x');
    {
        // The limit of 64 KiB is far below the 256 KiB value but leaves room for the log file,
        // which it also applies to. The block ends it before the later write that has to succeed.
        FileSizeLimit limit(64 * 1024);
        ASSERT_TRUE(limit.active());
        tul_config_set_string("blob", blob.c_str());
    }
    EXPECT_EQ(read_file(config_), kComplete);
    std::set<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir_))
        names.insert(entry.path().filename().string());
    // The half-written file must have been removed; only the configuration and the log remain.
    EXPECT_EQ(names, (std::set<std::string>{"config.json", "test.log"}));
    // Looks for this one line among the others, so the cause of the failure may be logged beside
    // it.
    EXPECT_THAT(messages(), ::testing::Contains("ERROR CONFIG Could not write configuration file"));

    // The change is kept in memory and reaches the file with the next write.
    EXPECT_EQ(tul_config_get_string("blob"), blob);
    tul_config_set_int("listen_port", 1);
    ASSERT_TRUE(tul_config_load(config_.c_str()));
    EXPECT_EQ(tul_config_get_string("blob"), blob);
    EXPECT_EQ(tul_config_get_int("listen_port"), 1);
}

} // namespace
