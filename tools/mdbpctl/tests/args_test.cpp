// What the command line of mdbpctl means, read in-process.
#include "args.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

using mdbpctl::Invocation;
using mdbpctl::Value;
using mdbpctl::Verb;
using Kind = mdbpctl::Value::Kind;

namespace {

// The words move into a static vector, so the strings outlive the call and any view into them that
// the result may hold stays readable. The next call overwrites them, so a test finishes with one
// result before it parses again.
mdbpctl::Parsed parse(std::vector<std::string> words) {
    static std::vector<std::string> keep;
    keep = std::move(words);
    std::vector<std::string_view> views(keep.begin(), keep.end());
    return mdbpctl::parse_arguments(views);
}

// Each good row is compared in all four fields, so a value must also leave the fields of other
// kinds at zero or empty: "int:5" has to give integer 5, real 0 and no bytes. Only the first colon
// splits, which is why "text:a:b c" yields "a:b c", and "text:null" stays text.
TEST(Values, AreTypedByTheirPrefix) {
    struct {
        const char *text;
        Kind kind;
        std::int64_t integer;
        double real;
        // A std::string because a blob may hold NUL bytes. The last row passes its length of 3,
        // since a literal that begins with NUL would otherwise come out empty.
        std::string bytes;
    } good[] = {
        {"null", Kind::null, 0, 0, ""},
        {"int:5", Kind::int32, 5, 0, ""},
        {"int:-2147483648", Kind::int32, INT32_MIN, 0, ""},
        {"int64:9223372036854775807", Kind::int64, INT64_MAX, 0, ""},
        {"int64:-1", Kind::int64, -1, 0, ""},
        {"double:2.5", Kind::real, 0, 2.5, ""},
        {"double:-1e-3", Kind::real, 0, -0.001, ""},
        {"text:", Kind::text, 0, 0, ""},
        {"text:a:b c", Kind::text, 0, 0, "a:b c"},
        {"text:null", Kind::text, 0, 0, "null"},
        {"blob:", Kind::blob, 0, 0, ""},
        {"blob:00fF7e", Kind::blob, 0, 0, std::string("\x00\xff\x7e", 3)},
    };
    for (const auto &g : good) {
        auto v = mdbpctl::parse_value(g.text);
        // Stops the test before an empty result is dereferenced. The checks after it carry on, so
        // one bad row shows each field that differs.
        ASSERT_TRUE(v) << g.text;
        EXPECT_EQ(v->kind, g.kind) << g.text;
        EXPECT_EQ(v->integer, g.integer) << g.text;
        // Exact comparison works here: 2.5 has an exact binary form, and -1e-3 rounds to the same
        // double as the literal -0.001.
        EXPECT_EQ(v->real, g.real) << g.text;
        EXPECT_EQ(v->bytes, g.bytes) << g.text;
    }
    // These sit just outside what is accepted: one past INT32_MAX and INT64_MAX, a real too large
    // for a double, an odd number of hex digits, a trailing space, a prefix in capitals. An empty
    // number is refused, while empty text and empty blobs are valid above.
    for (const char *bad : {"", "5", "NULL", "INT:5", "int:", "int:2147483648", "int:5 ", "int:0x10", "int64:",
                            "int64:9223372036854775808", "int64:1.0", "double:", "double:1e400", "double:nan",
                            "double:inf", "double:1,5", "blob:0", "blob:zz", "blob:0g", "real:1", "string:x"})
        EXPECT_FALSE(mdbpctl::parse_value(bad)) << bad;
}

// Each case pairs a command line with a check of the fields it should set. Options before the
// command belong to the program, those after it to the command.
TEST(CommandLine, ReadsOptionsCommandsAndTheirArguments) {
    struct Case {
        std::vector<std::string> words;
        // std::function gives the lambdas, each of its own type, one common type to sit in the
        // array.
        std::function<void(const Invocation &)> check;
    } cases[] = {
        {{"members"},
         [](const Invocation &i) {
             EXPECT_EQ(i.verb, Verb::members);
             // With no options given, these are the defaults.
             EXPECT_EQ(i.address, "127.0.0.1");
             EXPECT_EQ(i.port, 23456);
             EXPECT_EQ(i.connect_timeout.count(), 3000);
         }},
        {{"--address", "10.1.2.3", "--port=4000", "--timeout-ms", "50", "member-delete", "gate-2"},
         [](const Invocation &i) {
             EXPECT_EQ(i.verb, Verb::member_delete);
             EXPECT_EQ(i.address, "10.1.2.3");
             // The port came as "--port=4000" and the address as two words; both spellings have to
             // work.
             EXPECT_EQ(i.port, 4000);
             EXPECT_EQ(i.connect_timeout.count(), 50);
             EXPECT_EQ(i.hostname, "gate-2");
         }},
        {{"tx", "INSERT INTO t VALUES (?,?)", "int:1", "text:a", "--", "DELETE FROM t", "--", "UPDATE t SET b=?",
          "blob:00"},
         [](const Invocation &i) {
             EXPECT_EQ(i.verb, Verb::tx);
             // "--" separates statements, giving three with two, no and one value. A failed ASSERT
             // returns from this lambda only, which is enough to keep the indexing below off a
             // shorter vector.
             ASSERT_EQ(i.statements.size(), 3u);
             EXPECT_EQ(i.statements[0].sql, "INSERT INTO t VALUES (?,?)");
             ASSERT_EQ(i.statements[0].values.size(), 2u);
             EXPECT_EQ(i.statements[0].values[1].bytes, "a");
             EXPECT_TRUE(i.statements[1].values.empty());
             EXPECT_EQ(i.statements[2].values[0].kind, Kind::blob);
         }},
        {{"local-stmt", "--not-an-option", "int:2"},
         [](const Invocation &i) {
             EXPECT_EQ(i.verb, Verb::local_stmt);
             // The word after the command is SQL even when it begins with dashes.
             EXPECT_EQ(i.statements[0].sql, "--not-an-option");
         }},
        {{"--sql-dir", "/s", "--log-dir", "/l", "query", "SELECT ?", "null"},
         [](const Invocation &i) {
             EXPECT_EQ(i.verb, Verb::query);
             EXPECT_EQ(i.sql_dir, "/s");
             EXPECT_EQ(i.log_dir, "/l");
         }},
        {{"log-insert", "1", "2", "-3", R"({"door":4})"},
         [](const Invocation &i) {
             EXPECT_EQ(i.verb, Verb::log_insert);
             // A leading dash does not make "-3" an option here; it is read as a number.
             EXPECT_EQ(i.type, -3);
             EXPECT_EQ(i.data, R"({"door":4})");
         }},
        {{"log-insert", "1", "2", "3", "42"}, [](const Invocation &i) { EXPECT_EQ(i.data, "42"); }},
        {{"log-insert", "1", "2", "3"}, [](const Invocation &i) { EXPECT_FALSE(i.data); }},
        {{"log-delete", "id", "1700000000123", "-7"},
         [](const Invocation &i) {
             EXPECT_EQ(i.verb, Verb::log_delete_id);
             // The two numbers land in first and second in the order given, and the second may be
             // negative.
             EXPECT_EQ(i.first, 1700000000123);
             EXPECT_EQ(i.second, -7);
         }},
        {{"log-delete", "window", "10", "20"}, [](const Invocation &i) { EXPECT_EQ(i.verb, Verb::log_delete_window); }},
        {{"log-delete", "all"}, [](const Invocation &i) { EXPECT_EQ(i.verb, Verb::log_delete_all); }},
        {{"--sql-dir=/s", "--log-dir=/l", "log-list", "--stop", "20", "--start=10"},
         [](const Invocation &i) {
             EXPECT_TRUE(i.window);
             // The options may come in either order: first is the start and second the stop,
             // although "--stop" was given before "--start".
             EXPECT_EQ(i.first, 10);
             EXPECT_EQ(i.second, 20);
         }},
        {{"member-add", "Gate", "gate-2", "5301", "BROKER", "DNS", "--key", "k 1"},
         [](const Invocation &i) {
             EXPECT_EQ(i.verb, Verb::member_add);
             EXPECT_EQ(i.member_port, 5301);
             // The names BROKER and DNS are turned into numbers, both 1. The next case passes the
             // method as the digit 0, and STATIC becomes 0.
             EXPECT_EQ(i.connection_method, 1);
             EXPECT_EQ(i.resolve_mechanism, 1);
             EXPECT_EQ(i.key, "k 1");
             EXPECT_FALSE(i.resolved_address);
         }},
        {{"--address", "127.0.0.2", "member-add", "--address", "10.0.0.9", "Gate", "gate-2", "0", "0", "STATIC"},
         [](const Invocation &i) {
             // "--address" means two things by position: before the command it is the address to
             // connect to, after member-add it is the member's resolved address.
             EXPECT_EQ(i.address, "127.0.0.2");
             EXPECT_EQ(i.resolved_address, "10.0.0.9");
             EXPECT_EQ(i.resolve_mechanism, 0);
             EXPECT_FALSE(i.key);
         }},
        {{"member-rename", "gate-2", "Back gate"},
         [](const Invocation &i) {
             EXPECT_EQ(i.hostname, "gate-2");
             EXPECT_EQ(i.name, "Back gate");
         }},
        {{"--timeout-ms", "100", "watch", "--timeout-ms", "2500", "--count=3"},
         [](const Invocation &i) {
             // "--timeout-ms" is split the same way: 100 before watch limits connecting, 2500
             // after it limits watching.
             EXPECT_EQ(i.connect_timeout.count(), 100);
             EXPECT_EQ(i.watch_time->count(), 2500);
             EXPECT_EQ(i.count, 3);
         }},
        {{"watch"},
         [](const Invocation &i) {
             // Unset rather than zero, so that a watch without limits can be told apart from one
             // that has them.
             EXPECT_FALSE(i.count);
             EXPECT_FALSE(i.watch_time);
         }},
        {{"--help"}, [](const Invocation &i) { EXPECT_TRUE(i.help); }},
    };
    for (const Case &c : cases) {
        std::string line;
        for (const auto &w : c.words)
            line += w + " ";
        auto parsed = parse(c.words);
        // Must stop the test on failure, since the next line dereferences the invocation. The
        // joined words show which case it was.
        ASSERT_TRUE(parsed.invocation) << line << ": " << parsed.error;
        c.check(*parsed.invocation);
    }
}

// Covers both edges of each rule. The port to connect to excludes 0 and 65536, while a member's
// port may be 0, as the test above shows, but not 65536. An empty statement before or after "--"
// is refused, "--start" and "--stop" come as a pair, log data is exactly one JSON value, and "dns"
// in small letters is no mechanism.
TEST(CommandLine, RefusesWhatItCannotCarryOut) {
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"--port", "23456"},
        {"--port", "0", "members"},
        {"--port", "65536", "members"},
        {"--bogus", "1", "members"},
        {"--address"},
        {"frobnicate"},
        {"members", "extra"},
        {"tx"},
        {"tx", "SELECT 1", "--"},
        {"tx", "--", "SELECT 1"},
        {"tx", "SELECT ?", "7"},
        {"stmt"},
        {"stmt", "SELECT ?", "int:x"},
        {"query", "SELECT 1"},
        {"--sql-dir", "/s", "query", "SELECT 1"},
        {"--log-dir", "/l", "log-list"},
        {"--sql-dir", "/s", "--log-dir", "/l", "log-list", "--start", "1"},
        {"--sql-dir", "/s", "--log-dir", "/l", "log-list", "--start", "1", "--stop", "x"},
        {"--sql-dir", "/s", "--log-dir", "/l", "log-list", "7"},
        {"log-insert", "1", "2"},
        {"log-insert", "1", "2", "x"},
        {"log-insert", "1", "2", "3", "{not json"},
        {"log-insert", "1", "2", "3", "{} {}"},
        {"log-insert", "1", "2", "3", "{}", "extra"},
        {"log-delete"},
        {"log-delete", "some"},
        {"log-delete", "id", "1"},
        {"log-delete", "window", "1", "b"},
        {"log-delete", "all", "now"},
        {"member-add", "Gate", "gate-2", "5301", "WIFI", "DNS"},
        {"member-add", "Gate", "gate-2", "5301", "LAN", "dns"},
        {"member-add", "Gate", "gate-2", "65536", "LAN", "DNS"},
        {"member-add", "Gate", "gate-2", "5301", "LAN"},
        {"member-add", "Gate", "gate-2", "5301", "LAN", "DNS", "--secret", "k"},
        {"member-add", "Gate", "gate-2", "5301", "LAN", "DNS", "--key"},
        {"member-rename", "gate-2"},
        {"member-delete"},
        {"watch", "--count", "0"},
        {"watch", "--count", "-1"},
        {"watch", "--timeout-ms", "soon"},
        {"watch", "now"},
    };
    for (const auto &words : bad) {
        std::string line;
        for (const auto &w : words)
            line += w + " ";
        auto parsed = parse(words);
        EXPECT_FALSE(parsed.invocation) << line;
        // A refusal needs a reason too: the error text must not be empty.
        EXPECT_FALSE(parsed.error.empty()) << line;
    }
}

} // namespace
