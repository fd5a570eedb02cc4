// Backups over a database module of the test's own (the real kvr-grouptalk
// and kvr-distridb): create, change, unpack, restore, and Debian's sqldiff
// finds no difference to the backup. Hostile archives made with Python's
// tarfile leave nothing outside the work directory.
#include <libmdbp/backup.h>
#include <libmdbp/log.h>
#include <libmdbp/sql.h>
#include <libmdbp/types.h>

#include "db_daemons.hpp"

#include <json-c/json.h>

#include <gtest/gtest.h>

#include <shell_command.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Tests creating, unpacking and restoring backups by watching both the data and the files each
// step leaves behind. Create writes a tar archive, a successful unpack turns it into a work
// directory and removes the archive, and a successful restore applies that directory and removes
// it. One fixture fills a live database through replicated() and compares it with the backup by
// sqldiff or dumps. The other needs only a temporary directory, where Python writes archives that
// unpack must refuse without touching a neighbouring directory.
std::string read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

using Command = test_support::ShellResult;
using test_support::shell;

// Runs one SQL statement through the library's prepare and run calls. The result is kept in ok so
// that the statement is freed on success and failure alike.
bool replicated(const std::string &sql) {
    mdbp_statement statement{};
    const bool ok = mdbp_sql_prepare_statement(&statement, sql.c_str()) && mdbp_sql_run_statement(&statement);
    mdbp_free_statement(&statement);
    return ok;
}

// Names come back in archive order with duplicates kept, so comparing the vector checks the order
// of members as well as their presence.
std::vector<std::string> archive_members(const std::string &archive) {
    std::vector<std::string> names;
    std::istringstream list(shell("tar -tf " + archive).out);
    for (std::string line; std::getline(list, line);)
        names.push_back(line);
    return names;
}

class BackupTest : public orvo_test::DbDaemonsTest {
  protected:
    void SetUp() override {
        // The base fixture goes first: the statements below and daemons_.dir() depend on it.
        DbDaemonsTest::SetUp();
        ASSERT_TRUE(replicated("CREATE TABLE person(id INTEGER PRIMARY KEY, name TEXT, note TEXT, photo BLOB)"));
        ASSERT_TRUE(replicated("CREATE INDEX person_name ON person(name)"));
        // The values are ones that a careless copy would alter: a line break, an embedded quote, a
        // blob with a zero byte, and an empty blob beside a NULL one.
        ASSERT_TRUE(replicated("INSERT INTO person VALUES(1,'Ann','line one'||char(10)||'line two',x'00ff'),"
                               "(2,'Bob','it''s',NULL),(3,'Cy',NULL,x'')"));
        // The key spans two columns, in another order than the table declares them.
        ASSERT_TRUE(replicated("CREATE TABLE badge(code TEXT, person INT, PRIMARY KEY(person, code))"));
        ASSERT_TRUE(replicated("INSERT INTO badge VALUES('A1',1),('B2',2)"));
        root_ = fs::path(daemons_.dir()) / "backup-test";
        work_ = (root_ / "work").string();
        archive_ = (root_ / "px301.bak").string();
        saved_ = (root_ / "saved-sql.bak").string();
        fs::create_directories(root_);
    }
    fs::path root_;
    std::string work_, archive_, saved_;
};

TEST_F(BackupTest, RestoreBringsTheLiveDatabaseBackToTheBackup) {
    json_object *data = json_tokener_parse("{\"door\":\"north\"}");
    ASSERT_TRUE(mdbp_log_insert(1, 2, 7, data));
    json_object_put(data);
    ASSERT_EQ(mdbp_backup_create(work_.c_str(), archive_.c_str(), true, true, "1.0.97-sdpatch2"), 1);
    EXPECT_FALSE(fs::exists(work_));
    // With both flags set the archive also holds log.bak and meta.bak; the second backup below,
    // with both off, lacks them.
    EXPECT_EQ(archive_members(archive_),
              (std::vector<std::string>{"sql.bak", "metadata.json", "log.bak", "meta.bak"}));

    // Changes of every kind after the backup.
    ASSERT_TRUE(replicated("UPDATE person SET note='changed', photo=NULL WHERE id=1"));
    ASSERT_TRUE(replicated("DELETE FROM person WHERE id=2"));
    ASSERT_TRUE(replicated("INSERT INTO person VALUES(4,'Dee','new',NULL)"));
    ASSERT_TRUE(replicated("DELETE FROM badge"));
    ASSERT_TRUE(replicated("DROP INDEX person_name"));
    // A table the backup does not know: the restore has to drop it for the final diff to be empty.
    ASSERT_TRUE(replicated("CREATE TABLE later(x)"));
    // Empties the log, so the entry found after the restore can only have come from the archive.
    ASSERT_TRUE(mdbp_log_delete_all());

    int64_t time = 0;
    char *version = nullptr;
    ASSERT_EQ(mdbp_backup_unpack(archive_.c_str(), work_.c_str(), &time, &version), 1);
    EXPECT_EQ(std::string(version), "1.0.97-sdpatch2");
    // The version text is handed over to the caller, who releases it with free.
    std::free(version);
    EXPECT_NEAR(static_cast<double>(time), static_cast<double>(std::time(nullptr)), 60);
    EXPECT_FALSE(fs::exists(archive_));
    // The copy is needed because a successful restore deletes the work directory, and sql.bak with
    // it.
    fs::copy_file(fs::path(work_) / "sql.bak", saved_);
    // Shows that sqldiff does see the changes, so the empty output after the restore carries
    // weight.
    EXPECT_NE(shell("sqldiff --primarykey " + daemons_.sql_path() + " " + saved_).out, "");

    ASSERT_EQ(mdbp_backup_restore(work_.c_str(), true, true), 1);
    EXPECT_FALSE(fs::exists(work_));
    const Command diff = shell("sqldiff --primarykey " + daemons_.sql_path() + " " + saved_);
    // The exit status is checked too, since a sqldiff that failed could also leave the output
    // empty.
    EXPECT_EQ(diff.status, 0);
    EXPECT_EQ(diff.out, "");
    int entries = 0;
    std::string door;
    // The callback takes a plain void pointer and its lambda captures nothing, so the counter and
    // the text travel through this pair.
    std::pair<int *, std::string *> found(&entries, &door);
    mdbp_log_get_all(
        [](const mdbp_log *entry, void *arg) {
            auto *found = static_cast<std::pair<int *, std::string *> *>(arg);
            ++*found->first;
            json_object *value = nullptr;
            if (entry->data && json_object_object_get_ex(entry->data, "door", &value))
                *found->second = json_object_get_string(value);
        },
        &found);
    EXPECT_EQ(entries, 1);
    EXPECT_EQ(door, "north");

    // Restoring the same backup again finds nothing to send.
    ASSERT_EQ(mdbp_backup_create(work_.c_str(), archive_.c_str(), false, false, "v"), 1);
    EXPECT_EQ(archive_members(archive_), (std::vector<std::string>{"sql.bak", "metadata.json"}));
    ASSERT_EQ(mdbp_backup_unpack(archive_.c_str(), work_.c_str(), nullptr, nullptr), 1);
    // Both flags are set although this archive has neither log.bak nor meta.bak; the restore must
    // still succeed.
    ASSERT_EQ(mdbp_backup_restore(work_.c_str(), true, true), 1);
}

TEST_F(BackupTest, ARestoreWhoseTransactionFailsChangesNothing) {
    ASSERT_EQ(mdbp_backup_create(work_.c_str(), archive_.c_str(), false, false, "v"), 1);
    // The live table now has other columns: the backup's rows cannot go in.
    ASSERT_TRUE(replicated("DROP TABLE badge"));
    ASSERT_TRUE(replicated("CREATE TABLE badge(other TEXT PRIMARY KEY)"));
    // Makes a partial restore visible: had the person rows been put back before badge failed, the
    // name would be 'Ann' again and the dumps would differ.
    ASSERT_TRUE(replicated("UPDATE person SET name='Changed' WHERE id=1"));
    const std::string before = shell("sqlite3 " + daemons_.sql_path() + " .dump").out;
    ASSERT_EQ(mdbp_backup_unpack(archive_.c_str(), work_.c_str(), nullptr, nullptr), 1);
    EXPECT_EQ(mdbp_backup_restore(work_.c_str(), false, false), 0);
    EXPECT_EQ(shell("sqlite3 " + daemons_.sql_path() + " .dump").out, before);
    // Unlike a successful restore, a failed one keeps the work directory.
    EXPECT_TRUE(fs::exists(fs::path(work_) / "sql.bak"));
}

TEST_F(BackupTest, AFailedArchiveStepIsAFailedBackup) {
    // The parent directory does not exist, so the archive cannot be written there; the work
    // directory must be cleaned up all the same.
    const std::string nowhere = (root_ / "missing" / "px301.bak").string();
    EXPECT_EQ(mdbp_backup_create(work_.c_str(), nowhere.c_str(), true, false, "v"), 0);
    EXPECT_FALSE(fs::exists(nowhere));
    EXPECT_FALSE(fs::exists(work_));
}

TEST_F(BackupTest, MetadataNeedsAllItsKeys) {
    ASSERT_EQ(mdbp_backup_create(work_.c_str(), archive_.c_str(), false, false, "v"), 1);
    const fs::path unpacked = root_ / "unpacked";
    fs::create_directories(unpacked);
    ASSERT_EQ(shell("tar -xf " + archive_ + " -C " + unpacked.string()).status, 0);
    const std::string metadata = read_file(unpacked / "metadata.json");
    // Confirms that a genuine metadata file has the "meta" key, the one the replacement below
    // leaves out.
    EXPECT_NE(metadata.find("\"meta\":false"), std::string::npos) << metadata;
    // The temporary stream closes at the end of the statement, so the text is on disk before tar
    // reads it.
    std::ofstream(unpacked / "metadata.json") << "{\"time\": 1, \"sw_version\": \"v\", \"sql\": true, \"log\": false}";
    ASSERT_EQ(shell("tar -cf " + archive_ + " -C " + unpacked.string() + " sql.bak metadata.json").status, 0);
    EXPECT_EQ(mdbp_backup_unpack(archive_.c_str(), work_.c_str(), nullptr, nullptr), 0);
    // A refused archive stays in place; only a successful unpack removes it.
    EXPECT_TRUE(fs::exists(archive_));
}

// Unit: no database daemon needed.
class HostileBackupTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Creates root_ as well, which make() needs for its script.
        fs::create_directories(outside_);
        std::ofstream(outside_ / "victim") << "original";
    }
    void TearDown() override { fs::remove_all(root_); }
    // Writes and runs a Python script that builds archive_. The entries land inside its with
    // block, so each line needs a four-space indent; f adds a regular file and l a link. Setting
    // up TarInfo by hand keeps absolute and dot-dot names as written.
    void make(const std::string &python_entries) {
        const std::string script = "import io, tarfile\n"
                                   "def f(t, name, data=b'x'):\n"
                                   "    i = tarfile.TarInfo(name); i.size = len(data); t.addfile(i, io.BytesIO(data))\n"
                                   "def l(t, name, target, kind):\n"
                                   "    i = tarfile.TarInfo(name); i.type = kind; i.linkname = target; t.addfile(i)\n"
                                   "with tarfile.open('" +
                                   archive_ + "', 'w') as t:\n" + python_entries;
        std::ofstream(root_ / "make.py") << script;
        // A failure here ends only make(); the calling test carries on with the failure recorded.
        ASSERT_EQ(shell("/usr/bin/python3 " + (root_ / "make.py").string()).status, 0) << script;
    }
    // The process id keeps parallel runs apart. The members below are built from root_, so it must
    // stay declared first.
    fs::path root_ = fs::temp_directory_path() / ("hostile-backup-" + std::to_string(::getpid()));
    fs::path outside_ = root_ / "outside";
    std::string work_ = (root_ / "work").string();
    std::string archive_ = (root_ / "upload.bak").string();
};

TEST_F(HostileBackupTest, NothingLandsOutsideTheWorkDirectory) {
    const std::string out = outside_.string();
    // Valid metadata goes into each case, so that the refusal is down to the entry under test.
    const std::string meta = "    f(t, 'metadata.json', b'{\"time\":1,\"sw_version\":\"v\",\"sql\":true,\"log\":false,"
                             "\"meta\":false}')\n";
    // Targets point into outside_, where the checks look: '../outside/pwned' seen from work_ is
    // outside_/pwned. In the symlink case a file of the same name follows the link, so writing
    // through it would overwrite victim.
    const std::vector<std::pair<const char *, std::string>> cases = {
        {"dot-dot", "    f(t, '../outside/pwned')\n" + meta},
        {"absolute", "    f(t, '" + out + "/pwned')\n" + meta},
        {"in a directory", "    f(t, 'sub/sql.bak')\n" + meta},
        {"symlink member", "    l(t, 'sql.bak', '" + out + "/victim', tarfile.SYMTYPE)\n    f(t, 'sql.bak')\n" + meta},
        {"hard link member", "    l(t, 'sql.bak', '" + out + "/victim', tarfile.LNKTYPE)\n" + meta},
        {"hard link by dot-dot", "    l(t, 'log.bak', '../outside/victim', tarfile.LNKTYPE)\n" + meta},
        {"directory named like a member", "    i = tarfile.TarInfo('log.bak'); i.type = tarfile.DIRTYPE; "
                                          "t.addfile(i)\n    f(t, 'sql.bak')\n" +
                                              meta},
        {"unknown member", "    f(t, 'sql.bak')\n" + meta + "    f(t, 'ota.sh')\n"},
        {"member twice", "    f(t, 'sql.bak')\n    f(t, 'sql.bak')\n" + meta},
        {"no sql image", meta},
    };
    for (const auto &[name, entries] : cases) {
        SCOPED_TRACE(name);
        // Removes links themselves, not what they point to, so victim survives the cleanup between
        // cases.
        fs::remove_all(work_);
        fs::create_directories(work_);
        // A link left in the work directory under a member's name.
        fs::create_symlink(outside_ / "victim", fs::path(work_) / "meta.bak");
        make(entries);
        EXPECT_EQ(mdbp_backup_unpack(archive_.c_str(), work_.c_str(), nullptr, nullptr), 0);
        EXPECT_TRUE(fs::exists(archive_));
        std::vector<std::string> outside;
        for (const auto &entry : fs::recursive_directory_iterator(outside_))
            outside.push_back(entry.path().filename().string());
        // The exact list catches an added file as well as a missing victim; the next check catches
        // one overwritten through a link.
        EXPECT_EQ(outside, std::vector<std::string>{"victim"});
        EXPECT_EQ(read_file(outside_ / "victim"), "original");
        EXPECT_FALSE(fs::exists(root_ / "pwned"));
    }
    // The same link does not catch a good archive either: it is replaced.
    fs::remove_all(work_);
    fs::create_directories(work_);
    fs::create_symlink(outside_ / "victim", fs::path(work_) / "meta.bak");
    make("    f(t, 'sql.bak')\n" + meta + "    f(t, 'meta.bak', b'members')\n");
    EXPECT_EQ(mdbp_backup_unpack(archive_.c_str(), work_.c_str(), nullptr, nullptr), 1);
    // Together these show that the member's bytes went into a new regular file and not through the
    // link into victim.
    EXPECT_EQ(read_file(fs::path(work_) / "meta.bak"), "members");
    EXPECT_FALSE(fs::is_symlink(fs::path(work_) / "meta.bak"));
    EXPECT_EQ(read_file(outside_ / "victim"), "original");
}

} // namespace
