// Database images out and in between two real databases; a bad image
// leaves the database as it was.
#include "db_fixture.hpp"

#include <fstream>

namespace distridb::test {
namespace {

// Exports one database as base64 text and installs it in another, checking the results with
// outside tools as well as through the fixture. The tests also look for leftover temporary files,
// after successful and failed imports alike.
class DbImageTest : public TwoDatabases {
  protected:
    std::vector<std::string> temp_files() {
        std::vector<std::string> names;
        for (const auto &entry : std::filesystem::directory_iterator(dir_)) {
            std::string name = entry.path().filename();
            if (name.rfind("distridb-db-", 0) == 0)
                names.push_back(name);
        }
        return names;
    }
    // The stream is a temporary that closes at the end of the statement, so commands run
    // afterwards see the complete file.
    void write(const std::string &path, const std::string &text) { std::ofstream(path) << text; }
};

TEST_F(DbImageTest, ImageOutDecodesToACopyOfTheDatabase) {
    ASSERT_TRUE(exec(a_, "INSERT INTO person VALUES (1, 'ann', 1), (2, 'bob', 2);"));
    // Another daemon's file in the same place is not ours to remove.
    write(dir_ + "/distridb-db-in-foreign", "x");
    std::string image;
    ASSERT_TRUE(a_.image_out(image));
    write(dir_ + "/image.txt", image);
    // Decoded by the system tool rather than by image_in, so a mistake shared by both directions
    // cannot hide here.
    run("/usr/bin/base64 -d " + shell_quoted(dir_ + "/image.txt") + " > " + shell_quoted(dir_ + "/image.db"));
    EXPECT_EQ(rows(dir_ + "/image.db"), "1|ann|1\n2|bob|2\n");
    EXPECT_EQ(temp_files(), std::vector<std::string>{"distridb-db-in-foreign"});
}

TEST_F(DbImageTest, ImageInReplacesPeerDatabase) {
    ASSERT_TRUE(exec(a_, "INSERT INTO person VALUES (1, 'ann', 1); CREATE TABLE extra(k INTEGER PRIMARY KEY);"));
    // Row 7 has to be gone afterwards: an import replaces the content and does not merge it.
    ASSERT_TRUE(exec(b_, "INSERT INTO person VALUES (7, 'old', 0);"));
    std::string image;
    ASSERT_TRUE(a_.image_out(image));
    ASSERT_TRUE(b_.image_in(image));
    EXPECT_EQ(sqldiff(), "");
    EXPECT_EQ(rows(path_b_), "1|ann|1\n");
    EXPECT_EQ(sqlite_cli(path_b_, "PRAGMA journal_mode;"), "wal\n");
    EXPECT_TRUE(temp_files().empty());
    // The peer keeps working on the installed content.
    EXPECT_TRUE(exec(b_, "INSERT INTO extra VALUES (1);"));
}

TEST_F(DbImageTest, EmptyDatabaseRoundTrips) {
    ASSERT_TRUE(exec(a_, "DROP TABLE person;"));
    std::string image;
    ASSERT_TRUE(a_.image_out(image));
    ASSERT_TRUE(b_.image_in(image));
    EXPECT_EQ(sqlite_cli(path_b_, "SELECT count(*) FROM sqlite_master;"), "0\n");
}

TEST_F(DbImageTest, BadImagesLeaveDatabaseUntouched) {
    ASSERT_TRUE(exec(a_, "INSERT INTO person VALUES (1, 'ann', 1);"));
    // Each name is 80 hex characters, so 300 rows hold 24,000 bytes of names. That takes the file
    // past byte 12288, the end of the range overwritten below.
    for (int i = 0; i < 300; ++i)
        ASSERT_TRUE(exec(a_, "INSERT INTO person(name, level) VALUES (hex(randomblob(40)), 0);"));
    ASSERT_TRUE(exec(b_, "INSERT INTO person VALUES (9, 'keep', 9);"));
    std::string image;
    ASSERT_TRUE(a_.image_out(image));
    write(dir_ + "/good.txt", image);
    // Page 3 onwards overwritten: the header still reads as a database.
    std::string corrupt = run("/usr/bin/python3 -c \"import base64,sys; d=bytearray(base64.b64decode(open(sys.argv[1]).read())); "
                              "d[8192:12288]=b'\\x5a'*4096; sys.stdout.write(base64.b64encode(bytes(d)).decode())\" " +
                              shell_quoted(dir_ + "/good.txt"));
    // Overwriting in place keeps the length. A different size would mean that the script failed or
    // the file was too short, and the case would not test a damaged page.
    ASSERT_EQ(corrupt.size(), image.size());
    // The cases fail at different depths, from text that does not decode to a file that looks like
    // a database until its pages are read.
    const std::string cases[] = {
        corrupt,
        "bm90IGEgZGF0YWJhc2UgYXQgYWxsLCBqdXN0IHRleHQ=", // valid base64, not a database
        "!!!!",                                          // not base64
        image.substr(0, image.size() - 1),               // truncated text
    };
    for (const std::string &bad : cases) {
        EXPECT_FALSE(b_.image_in(bad)) << bad.substr(0, 40);
        // Checked after each case, so a bad image that did get in is pinned to the one that caused
        // it.
        EXPECT_EQ(rows(path_b_), "9|keep|9\n");
        EXPECT_EQ(sqlite_cli(path_b_, "PRAGMA integrity_check;"), "ok\n");
    }
    EXPECT_TRUE(temp_files().empty());
}

} // namespace
} // namespace distridb::test
