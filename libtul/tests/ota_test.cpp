// Update packages built by a script of the test's own (Python tarfile,
// signed with the openssl command), good ones and hostile ones, unpacked,
// prepared and installed for real in a directory of the test's own. The
// only "reboot" on PATH is a recording stand-in.
#include "tul_test_support.h"

#include <libtul/ota.h>

#include <temp_dir.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using tul_test::read_file;
using tul_test::run_command;
using tul_test::write_file;

namespace {

// Every good manifest names this type. The refused ones are near misses: orvhw001 differs in the
// last character, orvhw00 is one character short.
constexpr const char *kDevice = "orvhw002";

std::string script_path() { return std::string(ORVO_SOURCE_DIR) + "/libtul/tests/ota_package.py"; }

// The test's keys, made once.
struct Keys {
    // Must stay the first member: members are initialised in the order of declaration, and
    // private_key asks this directory for its path.
    test_support::TempDir dir{"ota-keys"};
    std::string private_key = dir.file("key.pem");
    std::string public_pem;
    std::string other_public_pem;
    // Errors of openssl are silenced. A failed run leaves public_pem empty, and that is what SetUp
    // checks before any test goes on.
    Keys() {
        run_command("openssl genrsa -out " + private_key + " 2048 2>/dev/null");
        public_pem = run_command("openssl rsa -in " + private_key + " -pubout 2>/dev/null").out;
        const std::string other = dir.file("other.pem");
        run_command("openssl genrsa -out " + other + " 2048 2>/dev/null");
        // Nothing is ever signed with this second key. Its public half serves to check a correct
        // signature against the wrong key.
        other_public_pem = run_command("openssl rsa -in " + other + " -pubout 2>/dev/null").out;
    }
};

// Made at the first call and kept for the whole run, since generating two RSA keys for every test
// would be slow.
Keys &keys() {
    static Keys k;
    return k;
}

// Escapes what the tests use: quotes, backslashes and newlines. Other control characters would
// pass through raw and make the JSON invalid.
std::string json_text(const std::string &text) {
    std::string out = "\"";
    for (char c : text) {
        // Adds only the backslash; the character itself follows through the common append at the
        // end of the loop.
        if (c == '"' || c == '\\')
            out += '\\';
        if (c == '\n') {
            // A newline becomes the two characters \n, and continue keeps the raw one out of the
            // result.
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out + "\"";
}

std::string file_entry(const std::string &name, const std::string &data) {
    return "{\"name\":" + json_text(name) + ",\"data\":" + json_text(data) + "}";
}
// type goes in without escaping, so it has to be a plain word; the tests pass symlink and
// hardlink.
std::string link_entry(const char *type, const std::string &name, const std::string &target) {
    return "{\"name\":" + json_text(name) + ",\"type\":\"" + type + "\",\"target\":" + json_text(target) + "}";
}
// version and reboot are pasted in as raw JSON, so a test can choose the type as well as the
// value: 42 makes a number, "42" with its quotes a string. A null reboot leaves the key out.
std::string manifest(const std::string &type, const std::string &version, const char *reboot = nullptr) {
    std::string text = "{\"ota_target_type\":" + json_text(type) + ",\"ota_version\":" + version;
    if (reboot)
        text += std::string(",\"reboot_after_update\":") + reboot;
    return file_entry("ota.manifest", text + "}");
}
// Records where it ran and that it ran.
const std::string kScript = file_entry("ota.sh", "#!/bin/sh\npwd > \"$OTA_MARK\"\nexit ${OTA_EXIT:-0}\n");

// Everything a test writes lies under one temporary root: the work directory, a directory that
// must stay untouched, and a bin directory put in front of PATH. The script in the packages is
// steered through environment variables, which belong to the whole process, so TearDown puts PATH
// back and removes the mark.
class OtaTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(keys().public_pem.empty());
        fs::create_directories(outside_);
        fs::create_directories(bin_);
        write_file(victim_, "original");
        // Appends instead of overwriting, so two reboots would leave two lines and fail the
        // comparison.
        write_file(bin_ / "reboot", "#!/bin/sh\necho reboot >> " + (root_.path() / "calls").string() + "\n");
        // A lookup through PATH needs the execute permission.
        fs::permissions(bin_ / "reboot", fs::perms::owner_all);
        // Copied into a string, because the memory getenv points to may change with the setenv
        // below.
        old_path_ = std::getenv("PATH");
        ::setenv("PATH", (bin_.string() + ":/usr/bin:/bin").c_str(), 1);
        ::setenv("OTA_MARK", mark_.c_str(), 1);
        ::unsetenv("OTA_EXIT");
        cwd_ = fs::current_path();
    }
    void TearDown() override {
        ::setenv("PATH", old_path_.c_str(), 1);
        ::unsetenv("OTA_MARK");
        // No step of the package handling changes the process's directory.
        EXPECT_EQ(fs::current_path(), cwd_);
    }

    // The package of the payload entries (a JSON list's items), with extra
    // package entries and a signature made as sign says.
    std::string package(const std::vector<std::string> &payload, const std::vector<std::string> &extra = {},
                        const char *sign = "payload") {
        // The comma goes before every item but the first, so an empty list gives [].
        auto list = [](const std::vector<std::string> &items) {
            std::string text = "[";
            for (size_t i = 0; i < items.size(); ++i)
                text += (i ? "," : "") + items[i];
            return text + "]";
        };
        // Passed to the shell below as one argument in single quotes. No name or content given to
        // a package may therefore hold a single quote.
        const std::string description = "{\"payload\":" + list(payload) + ",\"package\":" + list(extra) +
                                        ",\"key\":" + json_text(keys().private_key) + ",\"sign\":\"" + sign + "\"}";
        // The running number gives each package a file of its own, such as package-1.tar.gz and
        // package-2.tar.gz, even within one test.
        const std::string out = root_.file("package-" + std::to_string(++packages_) + ".tar.gz");
        const std::string command = "/usr/bin/python3 " + script_path() + " " + out + " '" + description + "'";
        // EXPECT and not ASSERT, which cannot be used in a function that returns a value.
        EXPECT_EQ(run_command(command).status, 0) << command;
        return out;
    }
    // The version is text because it is pasted into the manifest. Tests add further entries behind
    // these three.
    std::vector<std::string> good_payload(const std::string &version = "42", const char *reboot = nullptr) {
        return {manifest(kDevice, version, reboot), kScript, file_entry("bin/new-program", "new")};
    }

    // Lists the top level only, in no fixed order, so tests that compare names sort them first. A
    // missing directory counts as empty.
    std::vector<std::string> work_contents() const {
        std::vector<std::string> names;
        if (fs::exists(work_))
            for (const auto &entry : fs::directory_iterator(work_))
                names.push_back(entry.path().filename().string());
        return names;
    }
    void expect_outside_untouched() {
        // Searched recursively, so a file dropped into a new subdirectory is noticed as well.
        std::vector<std::string> names;
        for (const auto &entry : fs::recursive_directory_iterator(outside_))
            names.push_back(entry.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"victim"});
        EXPECT_EQ(read_file(victim_), "original");
        EXPECT_FALSE(fs::exists(root_.path() / "pwned"));
    }
    // Without a reboot the file does not exist; the tests count on that reading as an empty text.
    std::string calls() const { return read_file(root_.path() / "calls"); }

    // Stands before the paths below, whose initialisers are built from it.
    test_support::TempDir root_{"ota-test"};
    // Two levels below the root, so that ../../outside taken from here is exactly outside_. The
    // payload entries with .. are aimed by this depth; moving the directory would make them miss.
    fs::path work_ = root_.path() / "manualota" / "data";
    fs::path outside_ = root_.path() / "outside";
    fs::path victim_ = outside_ / "victim";
    fs::path bin_ = root_.path() / "bin";
    std::string mark_ = root_.file("ran");
    std::string version_file_ = root_.file("version");
    std::string old_path_;
    fs::path cwd_;
    int packages_ = 0;
};

TEST_F(OtaTest, AGoodPackageRunsItsScriptInTheWorkDirectoryAndStoresTheVersion) {
    // Left over from an earlier upload: the package replaces it.
    fs::create_directories(work_);
    write_file(work_ / "stale", "old");
    // 9000000000 does not fit into 32 bits, so a version cut short on the way would be noticed.
    const std::string pkg = package(good_payload("9000000000", "true"));
    ASSERT_TRUE(tul_ota_unpack(pkg.c_str(), work_.c_str()));
    auto names = work_contents();
    std::sort(names.begin(), names.end());
    // Unpacking opens the outer archive only. The payload stays packed until its signature has
    // been checked. The exact list also shows that the stale file is gone.
    EXPECT_EQ(names, (std::vector<std::string>{"payload.tar", "signature"}));
    // A successful check leaves both files in place; the prepare step below still needs them.
    ASSERT_TRUE(tul_ota_verify(work_.c_str(), keys().public_pem.c_str()));

    int64_t version = 0;
    bool reboot = false;
    ASSERT_TRUE(tul_ota_prepare(work_.c_str(), keys().public_pem.c_str(), kDevice, &version, &reboot));
    EXPECT_EQ(version, 9000000000LL);
    EXPECT_TRUE(reboot);
    names = work_contents();
    std::sort(names.begin(), names.end());
    // The payload's content has taken the place of the archive and its signature.
    EXPECT_EQ(names, (std::vector<std::string>{"bin", "ota.manifest", "ota.sh"}));
    // Preparing must not run the script; the mark may appear only with the install.
    EXPECT_FALSE(fs::exists(mark_));

    ASSERT_TRUE(tul_ota_install(work_.c_str(), version_file_.c_str(), kDevice, version));
    // The path is resolved first, so that a temporary directory reached through a link still
    // equals what pwd prints in the script.
    EXPECT_EQ(read_file(mark_), fs::canonical(work_).string() + "\n");
    EXPECT_EQ(read_file(version_file_), "9000000000");
    int64_t stored = 0;
    EXPECT_TRUE(tul_ota_read_version(version_file_.c_str(), &stored));
    EXPECT_EQ(stored, 9000000000LL);
    EXPECT_TRUE(work_contents().empty());
    EXPECT_EQ(calls(), "reboot\n");
}

TEST_F(OtaTest, InstallOutcomesFollowTheManifestAndTheScript) {
    struct Case {
        const char *name;
        const char *reboot;       // reboot_after_update, null: absent
        int64_t expected_version; // what the caller asks for
        const char *script_exit;
        bool installed;
        bool script_ran;
        const char *calls;
    };
    const std::vector<Case> cases = {
        {"no reboot asked", nullptr, 42, "0", true, true, ""},
        {"reboot false", "false", 42, "0", true, true, ""},
        {"other version", nullptr, 43, "0", false, false, ""},
        {"failing script", "true", 42, "3", false, true, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one root. A mark or call left by the case before would make this one
        // look as if its script had run.
        fs::remove(mark_);
        fs::remove(root_.path() / "calls");
        // Plays the version installed before; it must survive every install that fails.
        write_file(version_file_, "7");
        ::setenv("OTA_EXIT", c.script_exit, 1);
        ASSERT_TRUE(tul_ota_unpack(package(good_payload("42", c.reboot)).c_str(), work_.c_str()));
        ASSERT_TRUE(tul_ota_prepare(work_.c_str(), keys().public_pem.c_str(), kDevice, nullptr, nullptr));
        // The package always holds version 42, so asking for 43 is refused before the script
        // starts. With exit code 3 the script has run, but the version stays 7 and the reboot the
        // manifest asks for does not happen.
        EXPECT_EQ(tul_ota_install(work_.c_str(), version_file_.c_str(), kDevice, c.expected_version), c.installed);
        EXPECT_EQ(fs::exists(mark_), c.script_ran);
        EXPECT_EQ(read_file(version_file_), c.installed ? "42" : "7");
        EXPECT_EQ(calls(), c.calls);
        EXPECT_TRUE(work_contents().empty());
    }
}

// Each package is refused before anything of it runs, leaves the work
// directory empty and writes nothing outside it.
TEST_F(OtaTest, HostilePackagesAreRefusedAndLeaveNothingBehind) {
    const std::string outside = outside_.string();
    struct Case {
        const char *name;
        std::vector<std::string> payload;
        std::vector<std::string> extra;
        const char *sign;
        // The package is always signed with the same private key; this flag changes the public key
        // it is checked against.
        bool use_other_key;
        // Tells where the refusal is due: false means that unpacking the outer archive fails
        // already, true that it succeeds and the prepare step refuses.
        bool unpacks;
    };
    // Adds the bad entries to a payload that is otherwise good, so only they can be the reason for
    // the refusal.
    auto with = [&](std::vector<std::string> entries) {
        std::vector<std::string> payload = good_payload();
        payload.insert(payload.end(), entries.begin(), entries.end());
        return payload;
    };
    // Several cases first plant a link and then write a file through its name. That file's own
    // name has neither .. nor a leading slash, so checking names alone would let it pass.
    const std::vector<Case> cases = {
        {"signature over other bytes", good_payload(), {}, "other", false, true},
        {"signed with another key", good_payload(), {}, "payload", true, true},
        {"no signature", good_payload(), {}, "none", false, true},
        {"extra file in the package", good_payload(), {file_entry("extra", "x")}, "payload", false, false},
        {"package entry with ..", good_payload(), {file_entry("../outside/pwned", "x")}, "payload", false, false},
        {"package entry absolute", good_payload(), {file_entry(outside + "/pwned", "x")}, "payload", false, false},
        {"package symlink to /", good_payload(), {link_entry("symlink", "root", "/")}, "payload", false, false},
        {"payload entry with ..", with({file_entry("../../outside/pwned", "x")}), {}, "payload", false, true},
        {"payload entry absolute", with({file_entry(outside + "/pwned", "x")}), {}, "payload", false, true},
        {"payload symlink to / then through it",
         with({link_entry("symlink", "root", "/"), file_entry("root" + outside + "/pwned", "x")}), {}, "payload",
         false, true},
        {"payload symlink outside then through it",
         with({link_entry("symlink", "out", outside), file_entry("out/pwned", "x")}), {}, "payload", false, true},
        {"payload symlink over the victim then written",
         with({link_entry("symlink", "v", outside + "/victim"), file_entry("v/x", "x")}), {}, "payload", false,
         true},
        {"payload hard link outside by absolute path", with({link_entry("hardlink", "h", outside + "/victim")}), {},
         "payload", false, true},
        {"payload hard link outside by ..", with({link_entry("hardlink", "h", "../../outside/victim")}), {},
         "payload", false, true},
        {"manifest for another device", {manifest("orvhw001", "42"), kScript}, {}, "payload", false, true},
        {"manifest type of 7 characters", {manifest("orvhw00", "42"), kScript}, {}, "payload", false, true},
        {"manifest version as text", {manifest(kDevice, "\"42\""), kScript}, {}, "payload", false, true},
        {"manifest as a symlink", {link_entry("symlink", "ota.manifest", outside + "/victim"), kScript}, {},
         "payload", false, true},
        {"no manifest", {kScript}, {}, "payload", false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string pkg = package(c.payload, c.extra, c.sign);
        const std::string &key = c.use_other_key ? keys().other_public_pem : keys().public_pem;
        bool ok = tul_ota_unpack(pkg.c_str(), work_.c_str());
        EXPECT_EQ(ok, c.unpacks);
        if (ok) {
            // A value no manifest here holds: a refused package must leave the caller's variable
            // as it was.
            int64_t version = -1;
            ok = tul_ota_prepare(work_.c_str(), key.c_str(), kDevice, &version, nullptr);
            EXPECT_FALSE(ok);
            EXPECT_EQ(version, -1);
        }
        // An install of whatever is left cannot run anything either.
        EXPECT_FALSE(tul_ota_install(work_.c_str(), version_file_.c_str(), kDevice, 42));
        EXPECT_TRUE(work_contents().empty());
        EXPECT_FALSE(fs::exists(mark_));
        // This test never writes the file itself, so its mere existence would mean that an install
        // got through.
        EXPECT_FALSE(fs::exists(version_file_));
        expect_outside_untouched();
    }
}

TEST_F(OtaTest, AKeyThatIsNoRsaPemKeyVerifiesNothing) {
    const std::string pkg = package(good_payload());
    // A well-formed public key in PEM, only of another kind, so reading the PEM successfully is
    // not enough.
    const std::string ec_key =
        run_command("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 2>/dev/null | "
                    "openssl pkey -pubout 2>/dev/null")
            .out;
    for (const std::string &key : {std::string("not a key"), ec_key, std::string()}) {
        // Unpacked anew in each round, because a failed check empties the work directory.
        ASSERT_TRUE(tul_ota_unpack(pkg.c_str(), work_.c_str()));
        EXPECT_FALSE(tul_ota_verify(work_.c_str(), key.c_str()));
        EXPECT_TRUE(work_contents().empty());
    }
}

TEST(OtaVersionFileTest, OnlyADecimalVersionIsRead) {
    test_support::TempDir dir;
    const std::string path = dir.file("version");
    struct Case {
        const char *text;
        bool ok;
        int64_t version;
    };
    // The whole text must be a number: the newline at the end is accepted, while 12x is refused
    // and not read as 12.
    for (const Case &c : std::vector<Case>{{"42", true, 42},
                                           {"9000000000\n", true, 9000000000LL},
                                           {"", false, -1},
                                           {"abc", false, -1},
                                           {"12x", false, -1}}) {
        SCOPED_TRACE(c.text);
        write_file(path, c.text);
        // Set before the call to show that a failed read leaves the variable alone.
        int64_t version = -1;
        EXPECT_EQ(tul_ota_read_version(path.c_str(), &version), c.ok);
        EXPECT_EQ(version, c.version);
    }
    int64_t version = -1;
    EXPECT_FALSE(tul_ota_read_version(dir.file("missing").c_str(), &version));
}

} // namespace
