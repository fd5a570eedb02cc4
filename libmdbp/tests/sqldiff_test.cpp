// The difference generator against Debian's sqldiff --primarykey over a
// table of database pairs, and its answers applied with the sqlite3 shell:
// the live database then equals the backup.
#include <libmdbp/backup.h>

#include <temp_dir.hpp>

#include <gtest/gtest.h>

#include <shell_command.hpp>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Builds a live and a backup database from SQL scripts, has sqldiff_generate_diff write the
// statements that turn the first into the second, and reads that file back. For the table of
// pairs, the answer must equal the sqldiff tool's output once debian_form has rewritten it; where
// the pair allows, it is then applied to the live file and must leave no difference. The other
// tests cover null keys, crafted index definitions and unusable paths. The fixture's paths are
// shared by all pairs, so they are cleared before each one. The sqlite3 and sqldiff commands must
// be installed.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

using Command = test_support::ShellResult;
// The command goes through a shell, and callers insert paths unquoted, so the paths must hold no
// spaces or shell characters.
Command run(const std::string &command) { return test_support::shell(command); }

void make_db(const std::string &path, const std::string &sql) {
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before the shell reads it. Using a file also spares the SQL from shell quoting.
    std::ofstream(path + ".sql") << sql;
    // With -bail the first SQL error stops the script and gives a non-zero status. An existing
    // database is opened and added to, not replaced. A failed ASSERT leaves only this helper, not
    // the calling test.
    ASSERT_EQ(run("sqlite3 -bail " + path + " < " + path + ".sql").status, 0) << sql;
}

// Debian's output in the form this generator promises: no CREATE TABLE
// (the generator never takes a table's text from a backup), a table whose
// columns changed is emptied instead of dropped, a line feed inside a text
// written as char(10) on the statement's own line, and a real that 15
// digits do not give back written with 17 (as 1/3 is here).
std::string debian_form(std::string text) {
    // The replacement does not contain the searched text, so the loop ends.
    for (size_t at; (at = text.find("X'0a'")) != std::string::npos;)
        text.replace(at, 5, "char(10)");
    // Joins a text that was broken after a line feed. It relies on the char(10) form made above
    // and must run before the text is split into lines.
    for (size_t at; (at = text.find("char(10)\n||")) != std::string::npos;)
        text.replace(at, 11, "char(10)||");
    std::istringstream in(text);
    std::string out, line;
    while (std::getline(in, line)) {
        // Matches 1/3 with 15 digits and widens it to 17. The 18-character comparison recognises a
        // value that already has 16 or more digits, so the replaced text is not matched again and
        // the loop ends.
        for (size_t at; (at = line.find("0.333333333333333")) != std::string::npos &&
                        line.compare(at, 18, "0.3333333333333333") != 0;)
            line.replace(at, 17, "0.33333333333333331");
        if (line.rfind("CREATE TABLE ", 0) == 0)
            continue;
        // Only drops with this ending become deletes; a plain DROP TABLE, for a table missing from
        // the backup, stays. The size test keeps the subtraction from wrapping on short lines.
        const std::string dropped = "; -- due to schema mismatch";
        if (line.rfind("DROP TABLE ", 0) == 0 && line.size() > dropped.size() &&
            line.compare(line.size() - dropped.size(), dropped.size(), dropped) == 0)
            line = "DELETE FROM " + line.substr(11);
        // For example, "DROP TABLE m; -- due to schema mismatch" becomes "DELETE FROM m; -- due to
        // schema mismatch": substr(11) skips "DROP TABLE " and keeps the rest, ending included.
        out += line + "\n";
    }
    return out;
}

// Two scripts that build the databases, and a name shown when the pair fails. Rows state applies
// only when it is false.
struct Pair {
    const char *name;
    const char *live;
    const char *backup;
    // The backup holds a table the live database lacks, or one of other
    // columns: the difference has its rows but (by design) no CREATE TABLE,
    // so applying it fails (a restore then changes nothing).
    bool applies = true;
};

// The identical pair must give an empty difference. The odd table name holds a quote, a semicolon
// and a comment mark, so it stays one name only if the generator quotes it properly.
const std::vector<Pair> kPairs = {
    {"identical", "CREATE TABLE t(id INTEGER PRIMARY KEY, v); INSERT INTO t VALUES(1,'a');",
     "CREATE TABLE t(id INTEGER PRIMARY KEY, v); INSERT INTO t VALUES(1,'a');"},
    {"rows updated, deleted and inserted",
     "CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT, b REAL, c BLOB);"
     "INSERT INTO t VALUES(1,'x',1.5,x'00ff'),(2,'y''q',2,NULL),(3,'z',3,x'');",
     "CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT, b REAL, c BLOB);"
     "INSERT INTO t VALUES(1,'x',1.25,x'00ff'),(3,'z',3,NULL),(4,'w''',0.1,x'');"},
    {"value kinds", "CREATE TABLE t(id INTEGER PRIMARY KEY, v); INSERT INTO t VALUES(9,'q');",
     "CREATE TABLE t(id INTEGER PRIMARY KEY, v); INSERT INTO t VALUES(1,x'00ff'),(2,x''),(3,2.0),(4,1e300),"
     "(6,-0.0),(7,0.1),(8,1.0/3),(9,NULL),(10,-9223372036854775808),(11,'it''s'),(12,'');"},
    {"line feeds inside texts", "CREATE TABLE t(id INTEGER PRIMARY KEY, v); INSERT INTO t VALUES(1,'a');",
     "CREATE TABLE t(id INTEGER PRIMARY KEY, v); INSERT INTO t VALUES(1,'a'||char(10)||'b'),(2,'c'||char(10));"},
    {"table only in the live database", "CREATE TABLE gone(x); INSERT INTO gone VALUES(1); CREATE TABLE t(k);",
     "CREATE TABLE t(k);"},
    {"table only in the backup, with odd names and an index", "CREATE TABLE t(k);",
     "CREATE TABLE t(k); CREATE TABLE \"we\"\"ird; DROP TABLE t; --\"(\"select\" INT PRIMARY KEY, \"a b\");"
     "INSERT INTO \"we\"\"ird; DROP TABLE t; --\" VALUES(2,'x'),(1,'y');"
     "CREATE INDEX ix ON \"we\"\"ird; DROP TABLE t; --\"(\"a b\");",
     false},
    {"composite key in declared order",
     "CREATE TABLE k2(p TEXT, q INT, v, PRIMARY KEY(q,p)); INSERT INTO k2 VALUES('a',1,'v1'),('b',2,'v2');",
     "CREATE TABLE k2(p TEXT, q INT, v, PRIMARY KEY(q,p)); INSERT INTO k2 VALUES('a',1,'v1x'),('c',3,'v3');"},
    {"without a key: matched by rowid", "CREATE TABLE n(a,b); INSERT INTO n VALUES(1,2),(3,4);",
     "CREATE TABLE n(a,b); INSERT INTO n VALUES(1,5),(3,4),(7,8);"},
    {"without a key and a column named rowid", "CREATE TABLE n(rowid,b); INSERT INTO n VALUES(1,2);",
     "CREATE TABLE n(rowid,b); INSERT INTO n VALUES(1,3),(5,6);"},
    {"column added at the end", "CREATE TABLE t(id INTEGER PRIMARY KEY, a); INSERT INTO t VALUES(1,'x'),(2,'y');",
     "CREATE TABLE t(id INTEGER PRIMARY KEY, a, d TEXT); INSERT INTO t VALUES(1,'x','new'),(2,'y',NULL);"},
    {"columns changed", "CREATE TABLE m(a,b); INSERT INTO m VALUES(1,2);",
     "CREATE TABLE m(a INT, c); INSERT INTO m VALUES(5,6);", false},
    {"indexes dropped and created",
     "CREATE TABLE t(id INTEGER PRIMARY KEY, a, b); CREATE INDEX ia ON t(a); CREATE UNIQUE INDEX keep ON t(b);",
     "CREATE TABLE t(id INTEGER PRIMARY KEY, a, b); CREATE UNIQUE INDEX keep ON t(b); CREATE INDEX zb ON t(b);"
     "CREATE INDEX ab ON t(a, b);"},
    {"without rowid", "CREATE TABLE w(k TEXT PRIMARY KEY, v) WITHOUT ROWID; INSERT INTO w VALUES('a',1),('b',2);",
     "CREATE TABLE w(k TEXT PRIMARY KEY, v) WITHOUT ROWID; INSERT INTO w VALUES('a',1),('c',3);"},
    {"autoincrement sequence",
     "CREATE TABLE s(x INTEGER PRIMARY KEY AUTOINCREMENT, y); INSERT INTO s(y) VALUES(1);",
     "CREATE TABLE s(x INTEGER PRIMARY KEY AUTOINCREMENT, y); INSERT INTO s(y) VALUES(1),(2);"},
};

class SqldiffTest : public ::testing::Test {
  protected:
    // Declared first because members are initialised in order and the paths below are made from
    // it.
    test_support::TempDir dir_{"sqldiff-test"};
    std::string live_ = dir_.file("live.db");
    std::string backup_ = dir_.file("backup.db");
    std::string out_ = dir_.file("diff.sql");
    void reset() {
        // Files that do not exist yet are no error here. The .sql scripts may stay, since make_db
        // overwrites them.
        for (const std::string &path : {live_, backup_, out_})
            std::remove(path.c_str());
    }
};

TEST_F(SqldiffTest, AgreesWithDebiansSqldiffAndItsAnswerTurnsLiveIntoBackup) {
    for (const Pair &pair : kPairs) {
        SCOPED_TRACE(pair.name);
        // Without this, make_db would open the previous pair's databases and its CREATE TABLE
        // could fail on a table already there.
        reset();
        make_db(live_, pair.live);
        make_db(backup_, pair.backup);
        ASSERT_EQ(sqldiff_generate_diff(live_.c_str(), backup_.c_str(), out_.c_str()), 1);
        const std::string ours = read_file(out_);
        // The reference has to run before the answer is applied, while both files are still as the
        // generator saw them.
        const Command debian = run("sqldiff --primarykey " + live_ + " " + backup_);
        ASSERT_EQ(debian.status, 0);
        EXPECT_EQ(ours, debian_form(debian.out));
        // One statement per line, whatever the values hold.
        std::istringstream lines(ours);
        // A line may also end in a comment after its semicolon, as the schema mismatch lines do.
        for (std::string line; std::getline(lines, line);)
            EXPECT_TRUE(line.empty() || line.back() == ';' || line.find("; -- ") != std::string::npos) << line;
        if (!pair.applies)
            continue;
        // Changes the live database in place, so the checks that follow compare the result with
        // the backup.
        ASSERT_EQ(run("sqlite3 -bail " + live_ + " < " + out_).status, 0) << ours;
        EXPECT_EQ(run("sqldiff --primarykey " + live_ + " " + backup_).out, "");
        // The generator's own check: nothing left to do.
        ASSERT_EQ(sqldiff_generate_diff(live_.c_str(), backup_.c_str(), out_.c_str()), 1);
        EXPECT_EQ(read_file(out_), "");
    }
}

TEST_F(SqldiffTest, RowsWithoutAKeyAreLeftOut) {
    // SQLite allows NULL in a TEXT primary key, and k=NULL matches no row, so such a row cannot be
    // addressed by key. Its v also differs, 1 against 2, yet only the row 'a' may give an update.
    make_db(live_, "CREATE TABLE n(k TEXT PRIMARY KEY, v); INSERT INTO n VALUES(NULL,1),('a',1);");
    make_db(backup_, "CREATE TABLE n(k TEXT PRIMARY KEY, v); INSERT INTO n VALUES(NULL,2),('a',2);");
    ASSERT_EQ(sqldiff_generate_diff(live_.c_str(), backup_.c_str(), out_.c_str()), 1);
    EXPECT_EQ(read_file(out_), "UPDATE n SET v=2 WHERE k='a';\n");
}

// A crafted backup carries statements in its schema where index definitions
// belong: none of them reaches the output, the comparison fails instead.
TEST_F(SqldiffTest, AnIndexDefinitionThatIsMoreThanOneIndexFailsTheComparison) {
    // In turn: a second statement after a valid index, no index at all, a second statement after a
    // line feed, and a trigger in place of an index.
    const std::vector<std::string> crafted = {
        "CREATE INDEX ix ON t(a); ATTACH '/tmp/pwned.db' AS p",
        "ATTACH '/tmp/pwned.db' AS p",
        "CREATE INDEX ix ON t(a)\n; ATTACH '/tmp/pwned.db' AS p",
        "CREATE TRIGGER x AFTER INSERT ON t BEGIN SELECT 1; END",
    };
    for (const std::string &sql : crafted) {
        SCOPED_TRACE(sql);
        reset();
        make_db(live_, "CREATE TABLE t(id INTEGER PRIMARY KEY, a);");
        // The index is first created normally, so that the schema has a row named ix whose text
        // can be replaced.
        make_db(backup_, "CREATE TABLE t(id INTEGER PRIMARY KEY, a); CREATE INDEX ix ON t(a);");
        // Doubles the single quotes so that the crafted text fits inside an SQL string:
        // '/tmp/pwned.db' becomes ''/tmp/pwned.db''.
        std::string escaped;
        for (char c : sql)
            escaped += c == '\'' ? std::string("''") : std::string(1, c);
        // This second call adds to the same backup file. SQLite refuses an UPDATE of its schema
        // table unless writable_schema is on.
        make_db(backup_, "PRAGMA writable_schema=ON; UPDATE sqlite_schema SET sql='" + escaped +
                             "' WHERE name='ix';");
        EXPECT_EQ(sqldiff_generate_diff(live_.c_str(), backup_.c_str(), out_.c_str()), 0);
        // A missing output file reads as an empty string, so this holds whether or not the failed
        // comparison left a file behind.
        EXPECT_EQ(read_file(out_).find("ATTACH"), std::string::npos);
    }
}

TEST_F(SqldiffTest, MissingFilesGiveZero) {
    make_db(live_, "CREATE TABLE t(k);");
    // The missing file is tried on either side, first as the backup and then as the live database.
    EXPECT_EQ(sqldiff_generate_diff(live_.c_str(), dir_.file("none.db").c_str(), out_.c_str()), 0);
    EXPECT_EQ(sqldiff_generate_diff(dir_.file("none.db").c_str(), live_.c_str(), out_.c_str()), 0);
    // Both sides are the same database, so there is no difference to write, yet an output path in
    // a missing directory must still give 0.
    EXPECT_EQ(sqldiff_generate_diff(live_.c_str(), live_.c_str(), dir_.file("no/dir/out.sql").c_str()), 0);
    // Nothing was created by looking.
    EXPECT_FALSE(std::ifstream(dir_.file("none.db")).good());
}

} // namespace
