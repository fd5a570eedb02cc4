// Programs run by argument vector with their input on standard input,
// checked with real programs and small scripts of the test's own.
#include <libtul/system.h>

#include <gtest/gtest.h>

#include <temp_dir.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace {

class SystemRun : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(tmp_.emplace("tul-run").ok());
        dir_ = tmp_->str();
    }
    void TearDown() override { tmp_.reset(); }
    // A script under its own name in the directory, which goes first on PATH.
    std::string script(const std::string &name, const std::string &body) {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path) << "#!/bin/sh\n" << body;
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path;
    }
    std::string read(const std::string &name) {
        std::ifstream in(dir_ + "/" + name);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::optional<test_support::TempDir> tmp_;
    std::string dir_;
};

TEST_F(SystemRun, ArgumentsArriveUnsplitAndInputOnStandardInput) {
    // One line is printed per argument, so a split "two words" would show up as two lines. The
    // files land beside the script because it derives the directory from $0.
    const std::string fake = script("record", "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"\n"
                                              "cat > \"$(dirname \"$0\")/input\"\nexit 0\n");
    const char *argv[] = {fake.c_str(), "root", "two words", "$(touch nope)", nullptr};
    const std::string input = "secret\nsecret\n";
    int status = 99;
    EXPECT_TRUE(tul_system_run(argv, input.data(), input.size(), 5000, &status));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read("args"), "root\ntwo words\n$(touch nope)\n");
    EXPECT_EQ(read("input"), input);
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/nope"));
}

TEST_F(SystemRun, ExitStatusMissingProgramAndDeadline) {
    struct Case {
        std::string body;
        bool ok;
        int status;
    } cases[] = {
        {"exit 3\n", false, 3},
        {"exec sleep 30\n", false, -1}, // killed at the deadline
        {"exit 0\n", true, 0},          // exits without reading its input
    };
    // Two of the scripts leave this input unread. With the sleeping one the pipe fills up, so the
    // 300 ms deadline must also hold while input is still being written; with "exit 0" the reader
    // disappears, and that must still count as success.
    std::string big(1 << 20, 'x'); // more than a pipe holds
    for (const Case &c : cases) {
        const std::string fake = script("case", c.body);
        const char *argv[] = {fake.c_str(), nullptr};
        int status = 99;
        EXPECT_EQ(tul_system_run(argv, big.data(), big.size(), 300, &status), c.ok) << c.body;
        EXPECT_EQ(status, c.status) << c.body;
    }
    const char *missing[] = {"no-such-program-here", nullptr};
    EXPECT_FALSE(tul_system_run(missing, nullptr, 0, 1000, nullptr));
}

TEST_F(SystemRun, ProgramsAreFoundOnPath) {
    script("orvo-fake-tool", "echo found > \"$(dirname \"$0\")/ran\"\n");
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (dir_ + ":" + old_path).c_str(), 1);
    const char *argv[] = {"orvo-fake-tool", nullptr};
    // A failed expectation does not leave the test, so the old PATH, which the whole process
    // shares, is put back either way.
    EXPECT_TRUE(tul_system_run(argv, nullptr, 0, 5000, nullptr));
    setenv("PATH", old_path.c_str(), 1);
    EXPECT_EQ(read("ran"), "found\n");
}

TEST_F(SystemRun, OutputIsTakenUpToItsBoundAndTheRestDrained) {
    struct Case {
        std::string body;
        size_t bound;
        bool ok;
        int status;
        std::string kept;
    } cases[] = {
        {"printf 'radio1\\n  up: true\\n'\n", 64, true, 0, "radio1\n  up: true\n"},
        {"printf 'abcdef'; exit 4\n", 64, false, 4, "abcdef"},
        // Far more than a pipe holds: the child must not block on it.
        {"head -c 1048576 /dev/zero | tr '\\0' y\n", 3, true, 0, "yyy"},
        {"printf 'early'; exec sleep 30\n", 64, false, -1, "early"}, // killed at the deadline
    };
    for (const Case &c : cases) {
        const std::string fake = script("case", c.body);
        const char *argv[] = {fake.c_str(), nullptr};
        std::string out(c.bound, '\0');
        size_t len = 99;
        int status = 99;
        EXPECT_EQ(tul_system_run_output(argv, 1000, out.data(), out.size(), &len, &status), c.ok) << c.body;
        EXPECT_EQ(status, c.status) << c.body;
        EXPECT_EQ(out.substr(0, len), c.kept) << c.body;
    }
}

} // namespace
