// The namespace store on real files: loading, the default-namespace
// fallback, replacement, and how the key file is written.
#include "crypto/namespace_store.h"
#include "test_support.h"

#include <libtul/log.h>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

namespace {

using Bytes = std::vector<uint8_t>;

// Text that does not parse gives null, and replace() takes null as the request to leave the group.
// A typo in a test's JSON would therefore not show up here.
tul::JsonPtr json(const char *text) { return tul::JsonPtr(json_tokener_parse(text)); }

// The mask drops the file type bits, so the result can be compared with 0600 directly.
mode_t mode_of(const std::string &path) {
    struct stat info {};
    EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Parses the file and prints it again without blanks, so the tests depend on its contents and not
// on the layout the store writes. A file that is missing or does not parse gives a text that
// equals no expected array.
std::string canonical(const std::string &path) {
    tul::JsonPtr document(json_object_from_file(path.c_str()));
    return document ? json_object_to_json_string_ext(document.get(), JSON_C_TO_STRING_PLAIN) : "(unreadable)";
}

size_t files_in(const std::filesystem::path &dir) {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

// Ciphertext of `plain` with a cipher made from `key` alone.
Bytes encrypted_with(const char *key, std::string_view plain) {
    // The name given here differs from the namespaces in the tests. That works because the key
    // depends on the key text alone, so equal bytes show which key the store picked.
    NamespaceCipher cipher;
    EXPECT_TRUE(cipher.init("test", key));
    Bytes out;
    EXPECT_TRUE(cipher.encrypt(bytes_of(plain), out));
    return out;
}

// Members are built in the order they are declared, so dir has to stay above path, which is made
// from it.
class NamespaceStoreTest : public ::testing::Test {
  protected:
    TempDir dir;
    std::string path = dir.file("namespaces.json");
    NamespaceStore store;
    LogCapture log;
};

} // namespace

TEST_F(NamespaceStoreTest, MissingOrUnparsableFileStartsEmptyAndIsWritten) {
    // Null stands for no file at all, next to an array that breaks off and an empty file. The cast
    // gives the list a single element type, without which it does not compile.
    for (const char *contents : {static_cast<const char *>(nullptr), "[{\"name\": \"****\",", ""}) {
        std::filesystem::remove(path);
        if (contents != nullptr)
            write_text(path, contents);
        // Having no usable file is a normal start and not a failure: load() succeeds and writes an
        // empty array at once.
        ASSERT_TRUE(store.load(path));
        EXPECT_TRUE(log.wrote("Corrupted namespace store on disk, resetting to empty store"));
        EXPECT_EQ(store.size(), 0u);
        EXPECT_FALSE(store.provisioned());
        EXPECT_EQ(canonical(path), "[]");
        // The file holds keys in plain text, so only its owner may read or write it.
        EXPECT_EQ(mode_of(path), 0600u);
    }
}

// A file that parses but has the wrong contents is treated differently from one that does not
// parse: loading fails and nothing is written, so the keys in it are not lost to a reset.
TEST_F(NamespaceStoreTest, InvalidFilesFailToLoadAndLeaveNothing) {
    struct Case {
        const char *contents;
        const char *message;
    };
    // Entries are counted from 1 in the messages. Where the first entry is good and the second is
    // not, the store must still end up empty: one bad entry discards the whole list.
    const Case cases[] = {
        {"{\"name\": \"****\", \"key\": \"k\"}", "Bad crypto namespace store format on disk"},
        {"[{\"name\": \"****\", \"key\": \"k\"}, {\"key\": \"k\"}]", "Namespace 2 has no 'name' parameter"},
        {"[{\"name\": \"OLEP\"}]", "Namespace 1 has no 'key' parameter"},
        {"[{\"name\": \"****\", \"key\": \"k\"}, {\"name\": \"abc\", \"key\": \"k\"}]",
         "The name of namespace 2 ('abc') is not of length 4"},
        {"[{\"name\": \"abcde\", \"key\": \"k\"}]", "The name of namespace 1 ('abcde') is not of length 4"},
    };
    for (const Case &c : cases) {
        write_text(path, c.contents);
        EXPECT_FALSE(store.load(path)) << c.contents;
        EXPECT_TRUE(log.wrote(c.message)) << c.contents;
        EXPECT_EQ(store.size(), 0u);
        EXPECT_EQ(read_text(path), c.contents) << "a refused file is kept as it is";
    }
}

TEST_F(NamespaceStoreTest, TopicsOfUnknownNamespacesUseTheDefaultKey) {
    // The default namespace is listed second, so it has to be found by its name and not by its
    // position.
    write_text(path, R"([{"name": "DBTK", "key": "database key"}, {"name": "****", "key": "group key"}])");
    ASSERT_TRUE(store.load(path));
    EXPECT_TRUE(store.provisioned());
    EXPECT_TRUE(log.wrote("Initialized namespace 'DBTK'"));
    EXPECT_TRUE(log.wrote("Initialized namespace '****'"));

    Bytes out;
    ASSERT_TRUE(store.encrypt("DBTK", bytes_of("/DBTK/sql"), out));
    EXPECT_EQ(out, encrypted_with("database key", "/DBTK/sql"));
    // OLEP is not in the file, so the key of '****' is used, while DBTK above keeps its own.
    // Decryption below falls back in the same way.
    ASSERT_TRUE(store.encrypt("OLEP", bytes_of("/OLEP/evt"), out));
    EXPECT_EQ(out, encrypted_with("group key", "/OLEP/evt"));

    Bytes plain;
    ASSERT_TRUE(store.decrypt("XYZW", encrypted_with("group key", "hello"), plain));
    EXPECT_EQ(std::string(plain.begin(), plain.end()), "hello");
}

TEST_F(NamespaceStoreTest, WithoutNamespacesNothingIsEncrypted) {
    write_text(path, R"([{"name": "DBTK", "key": "database key"}])");
    ASSERT_TRUE(store.load(path));
    // Being provisioned depends on the default namespace and not on how many namespaces are
    // loaded.
    EXPECT_FALSE(store.provisioned());
    Bytes out;
    EXPECT_TRUE(store.encrypt("DBTK", bytes_of("x"), out)) << "its own namespace still works";
    EXPECT_FALSE(store.encrypt("OLEP", bytes_of("x"), out));
    EXPECT_TRUE(log.wrote("No namespaces available to encrypt"));
    // The ciphertext was made with the one key that is loaded, yet decryption fails: the store
    // does not try keys of other namespaces.
    EXPECT_FALSE(store.decrypt("OLEP", encrypted_with("database key", "x"), out));
}

TEST_F(NamespaceStoreTest, ReplaceWritesTheNewKeysAndLoadsThem) {
    // There is no file yet, so this load creates the empty one that replace() then overwrites.
    ASSERT_TRUE(store.load(path));
    tul::JsonPtr namespaces = json(R"([{"name": "****", "key": "k1"}, {"name": "OLEP", "key": "k2"}])");
    ASSERT_TRUE(store.replace(namespaces.get()));
    EXPECT_TRUE(store.provisioned());
    EXPECT_EQ(store.size(), 2u);
    EXPECT_EQ(canonical(path), R"([{"name":"****","key":"k1"},{"name":"OLEP","key":"k2"}])");
    // Replacing must not loosen the permissions of the file that the first load created.
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(files_in(dir.path()), 1u) << "no temporary file is left behind";
    tul::JsonPtr exported = store.export_array();
    EXPECT_STREQ(json_object_to_json_string_ext(exported.get(), JSON_C_TO_STRING_PLAIN),
                 R"([{"name":"****","key":"k1"},{"name":"OLEP","key":"k2"}])");

    // A second store knows only what is on disk, so this shows that the new keys were saved and
    // not just kept in memory.
    NamespaceStore restarted;
    ASSERT_TRUE(restarted.load(path));
    Bytes out;
    ASSERT_TRUE(restarted.encrypt("OLEP", bytes_of("t"), out));
    EXPECT_EQ(out, encrypted_with("k2", "t"));
}

// After a refusal memory and disk differ on purpose: the running store has no default namespace
// any more, while the file keeps the old keys for the next load.
TEST_F(NamespaceStoreTest, RefusedReplacementLeavesTheModuleUnprovisionedUntilRestart) {
    write_text(path, R"([{"name": "****", "key": "old"}])");
    ASSERT_TRUE(store.load(path));
    struct Case {
        const char *replacement;
        const char *message;
    };
    // A replacement is taken as a whole or not at all. It must be an array with a '****' entry,
    // and one incomplete entry or a name of the wrong length refuses the good ones with it.
    const Case cases[] = {
        {R"({"name": "****"})", "The new namespaces must be of type array"},
        {R"([{"name": "OLEP", "key": "k"}])", "New namespace array did not contain a default namespace"},
        {R"([{"name": "****", "key": "k"}, {"name": "OLEP"}])", "Namespace 2 has a missing 'name' or 'key' parameter"},
        {R"([{"name": "***", "key": "k"}])", "The length of the name from namespace 1 is not correct"},
    };
    for (const Case &c : cases) {
        // Loading again plays the part of the restart. It brings the old key back after the
        // previous refusal, so each row starts provisioned.
        ASSERT_TRUE(store.load(path));
        ASSERT_TRUE(store.provisioned());
        tul::JsonPtr replacement = json(c.replacement);
        EXPECT_FALSE(store.replace(replacement.get())) << c.replacement;
        EXPECT_TRUE(log.wrote(c.message)) << c.replacement;
        EXPECT_FALSE(store.provisioned());
        EXPECT_EQ(canonical(path), R"([{"name":"****","key":"old"}])");
    }
}

// Unlike a refused replacement, null succeeds and also empties the file, so the old key does not
// return with the next load.
TEST_F(NamespaceStoreTest, ReplaceWithNothingLeavesTheGroup) {
    write_text(path, R"([{"name": "****", "key": "old"}])");
    ASSERT_TRUE(store.load(path));
    ASSERT_TRUE(store.replace(nullptr));
    EXPECT_FALSE(store.provisioned());
    EXPECT_EQ(canonical(path), "[]");
}

TEST_F(NamespaceStoreTest, AddAndRemoveAreSaved) {
    ASSERT_TRUE(store.load(path));
    ASSERT_TRUE(store.add("****", "k"));
    ASSERT_TRUE(store.add("OLEP", "o"));
    // The three-letter name is refused, and the file contents checked below show that it was not
    // saved either.
    EXPECT_FALSE(store.add("OLE", "o"));
    // Removing the default ends the provisioned state even though OLEP and its key remain.
    ASSERT_TRUE(store.remove("****"));
    EXPECT_EQ(canonical(path), R"([{"name":"OLEP","key":"o"}])");
    EXPECT_FALSE(store.provisioned());
}

// A write that fails halfway (the file size limit stands in for a full disk
// or a power cut) must leave the previous keys readable.
TEST_F(NamespaceStoreTest, FailedWriteKeepsThePreviousFile) {
    write_text(path, R"([{"name": "****", "key": "precious"}])");
    const std::string before = read_text(path);
    // Output still in the stdio buffers would be copied into the child and could be printed twice.
    fflush(nullptr);
    // The size limit applies to a whole process and, once the hard limit is lowered, cannot
    // normally be raised again. A child keeps it away from the other tests.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // By default a write beyond the limit kills the process with this signal. Ignored, it lets
        // the write fail with an error that the store can handle.
        std::signal(SIGXFSZ, SIG_IGN);
        // The limit affects writing only, so the child can still load the longer file that is
        // already there.
        rlimit limit{16, 16};
        setrlimit(RLIMIT_FSIZE, &limit);
        NamespaceStore doomed;
        tul_log_setup("N", "stdout");
        if (!doomed.load(path))
            _exit(2);
        tul::JsonPtr larger = json(R"([{"name": "****", "key": "a key that does not fit in sixteen bytes"}])");
        // _exit skips destructors and exit handlers, so the child does not tear down the fixture
        // it shares with the parent. Code 2 means that the load failed, 1 that the replacement was
        // refused and 0 that it went through.
        _exit(doomed.replace(larger.get()) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // This would be false if a signal had ended the child, in which case there would be no exit
    // code to look at.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << "the replacement reports its failure";
    // The old text survives only if the new one is written to another file first and takes its
    // place once it is complete.
    EXPECT_EQ(read_text(path), before);
    EXPECT_EQ(files_in(dir.path()), 1u) << "the partial temporary file is removed";
}
