// Several modules' replication and full copies wired through a small bus
// in the test: real databases, only the messaging daemon is played here.
#include "replication_bus.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace distridb::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class ReplicationTest : public BusTest {};

// Where the crossing change sets clash, the lower host name wins: 00a1 sorts before 00b2, so two
// inserts of key 1 end as ann's row on both writers. An update carries just the columns it
// changed, which is why name 'ann' from a and badge 'b' from b merge to 1|ann|b. When a deletes
// the row, b's update finds nothing to change on a, while a's delete removes the row on b.
TEST_F(ReplicationTest, ConcurrentCommitsConverge) {
    struct Case {
        const char *name;
        const char *before; // on every module first, replicated
        const char *on_a, *on_b;
        const char *rows; // what all end with
    } cases[] = {
        {"different rows", nullptr, "INSERT INTO users VALUES (1, 'ann', 'x')", "INSERT INTO users VALUES (2, 'bob', 'y')",
         "1|ann|x\n2|bob|y\n"},
        {"same new key", nullptr, "INSERT INTO users VALUES (1, 'ann', 'x')", "INSERT INTO users VALUES (1, 'bob', 'y')",
         "1|ann|x\n"},
        {"same row updated", "INSERT INTO users VALUES (1, 'old', 'o')", "UPDATE users SET name = 'ann' WHERE id = 1",
         "UPDATE users SET name = 'bob' WHERE id = 1", "1|ann|o\n"},
        {"other columns of one row", "INSERT INTO users VALUES (1, 'old', 'o')",
         "UPDATE users SET name = 'ann' WHERE id = 1", "UPDATE users SET badge = 'b' WHERE id = 1", "1|ann|b\n"},
        {"deleted by the winner", "INSERT INTO users VALUES (1, 'old', 'o')", "DELETE FROM users WHERE id = 1",
         "UPDATE users SET name = 'bob' WHERE id = 1", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reset_modules({"00a1.module.local", "00b2.module.local", "00c3.module.local"});
        Module &a = module(0), &b = module(1), &c3 = module(2);
        if (c.before) {
            ASSERT_TRUE(a.write(c.before));
            ASSERT_TRUE(bus_.pump());
        }
        // Both commit before either hears of the other.
        ASSERT_TRUE(a.write(c.on_a));
        ASSERT_TRUE(b.write(c.on_b));
        ASSERT_TRUE(bus_.pump());
        // The two writers settle on the lower host name's row at once.
        EXPECT_EQ(a.rows(), c.rows);
        EXPECT_EQ(b.rows(), c.rows);
        EXPECT_EQ(a.position(), b.position());
        // The positions agree although c3 may still hold the losing row, so a position alone
        // cannot show that the data match; the digests compared further down do that.
        EXPECT_EQ(a.position(), c3.position());
        EXPECT_EQ(sqldiff(a, b), "");
        // A third module cannot tell whose row it holds; at the latest the
        // heartbeats' digests bring it in line.
        heartbeats();
        // A second round is needed because a digest difference seen in a single heartbeat brings
        // no copy yet.
        heartbeats();
        EXPECT_EQ(c3.rows(), c.rows);
        EXPECT_EQ(a.digest(), b.digest());
        EXPECT_EQ(a.digest(), c3.digest());
        const std::size_t repairs = bus_.count("sync-request-fulldb");
        // Zero when c3 already ended with the right row, as with two different keys, and one when
        // it had to copy. a and b agree before the heartbeats, so they have nothing to ask for.
        EXPECT_LE(repairs, 1u);
        // Nothing left to repair: heartbeats change nothing.
        heartbeats();
        heartbeats();
        EXPECT_EQ(bus_.count("sync-request-fulldb"), repairs);
    }
}

// Entry 1 is lost on its way to c, so c still stands at the start when entry 2 arrives and shows
// the gap. The copy brings rows and position together, so entries 3 and 4 follow on from it and
// need no second request.
TEST_F(ReplicationTest, AMissedEntryBringsOneCopyThatInstalls) {
    reset_modules({"a.local", "b.local", "c.local"});
    Module &a = module(0), &c = module(2);
    bus_.drop.insert({"a.local", "c.local"});
    ASSERT_TRUE(a.write("INSERT INTO users VALUES (1, 'ann', 'x')"));
    ASSERT_TRUE(bus_.pump());
    bus_.drop.clear();
    // The next entries start ahead of c: it asks at once, and once.
    for (int id = 2; id <= 4; ++id) {
        ASSERT_TRUE(a.write("INSERT INTO users VALUES (" + std::to_string(id) + ", 'n', 'b')"));
        heartbeats();
    }
    ASSERT_TRUE(bus_.pump());
    EXPECT_EQ(bus_.count("sync-request-fulldb"), 1u);
    EXPECT_EQ(bus_.count("sync-fulldb"), 1u);
    EXPECT_EQ(c.rows(), a.rows());
    EXPECT_EQ(c.position(), a.position());
    EXPECT_EQ(c.digest(), a.digest());
    EXPECT_EQ(c.type3_events, 1);
    EXPECT_EQ(c.log_syncs, 1);
}

// Signs that c is behind are weighed: a fresh confirmation or a single heartbeat does nothing, a
// second heartbeat brings the request. Otherwise ordinary reordering on the bus would cost a full
// copy while the entry is still on its way.
TEST_F(ReplicationTest, OnlyAPositionThatStaysAheadAsksForACopy) {
    reset_modules({"a.local", "b.local", "c.local"});
    Module &a = module(0), &b = module(1), &c = module(2);
    // c hears b's confirmation of a's entry before the entry itself.
    bus_.hold.insert({"a.local", "c.local"});
    ASSERT_TRUE(a.write("INSERT INTO users VALUES (1, 'ann', 'x')"));
    ASSERT_TRUE(bus_.pump());
    ASSERT_EQ(b.rows(), "1|ann|x\n");
    ASSERT_EQ(c.rows(), "");
    EXPECT_EQ(bus_.count("sync-request-fulldb"), 0u);
    // One heartbeat of b ahead of c is not enough either ...
    ASSERT_TRUE(b.replication->send_heartbeat());
    ASSERT_TRUE(bus_.pump());
    EXPECT_EQ(bus_.count("sync-request-fulldb"), 0u);
    // ... and the entry arrives late and is applied.
    bus_.release({"a.local", "c.local"});
    ASSERT_TRUE(bus_.pump());
    EXPECT_EQ(c.rows(), "1|ann|x\n");

    // A peer that stays ahead for two heartbeats is copied from, once.
    bus_.drop.insert({"a.local", "c.local"});
    ASSERT_TRUE(a.write("INSERT INTO users VALUES (2, 'bob', 'y')"));
    ASSERT_TRUE(bus_.pump());
    bus_.drop.clear();
    ASSERT_TRUE(b.replication->send_heartbeat());
    ASSERT_TRUE(bus_.pump());
    // The heartbeat heard before c caught up no longer counts: with the new gap this is again the
    // first one ahead, and c keeps waiting.
    EXPECT_EQ(bus_.count("sync-request-fulldb"), 0u);
    ASSERT_TRUE(b.replication->send_heartbeat());
    ASSERT_TRUE(bus_.pump());
    EXPECT_EQ(bus_.count("sync-request-fulldb"), 1u);
    EXPECT_EQ(c.rows(), "1|ann|x\n2|bob|y\n");
    // Confirmations alone only count when they show it for longer than
    // two heartbeat periods.
    bus_.drop.insert({"a.local", "c.local"});
    ASSERT_TRUE(a.write("INSERT INTO users VALUES (3, 'cid', 'z')"));
    ASSERT_TRUE(bus_.pump());
    EXPECT_EQ(bus_.count("sync-request-fulldb"), 1u);
    bus_.advance(seconds(6));
    // The drop from a to c is still in force, so entry 4 does not arrive either and c learns of it
    // from b's confirmation. After 6 seconds of being behind that is enough to ask, and since a
    // cannot reach c, the copy that makes the rows equal comes from b.
    ASSERT_TRUE(a.write("INSERT INTO users VALUES (4, 'dan', 'w')"));
    ASSERT_TRUE(bus_.pump());
    EXPECT_EQ(bus_.count("sync-request-fulldb"), 2u);
    EXPECT_EQ(c.rows(), a.rows());
}

// A copy replaces the whole database, so c accepts one under two conditions: it came from the
// module named in its own request, and that request has not expired. All cases but the last must
// leave c empty; c is not reset between them, so the installing case has to stay at the end.
TEST_F(ReplicationTest, ACopyIsTakenOnlyFromTheModuleAskedWhileAsking) {
    reset_modules({"a.local", "b.local", "c.local"});
    Module &a = module(0), &b = module(1), &c = module(2);
    bus_.drop.insert({"a.local", "c.local"});
    bus_.drop.insert({"b.local", "c.local"});
    ASSERT_TRUE(a.write("INSERT INTO users VALUES (1, 'ann', 'x')"));
    ASSERT_TRUE(bus_.pump());
    bus_.drop.clear();
    const std::string from_a = a.copy_text(), from_b = b.copy_text();
    ASSERT_FALSE(from_a.empty());

    struct Case {
        const char *name;
        const char *asked; // null: nothing asked
        const std::string *copy;
        milliseconds wait;
        bool installed;
    } cases[] = {
        {"not asked", nullptr, &from_a, milliseconds(0), false},
        {"asked another", "b.local", &from_a, milliseconds(0), false},
        {"asked too long ago", "a.local", &from_a, milliseconds(31000), false},
        {"asked", "a.local", &from_a, milliseconds(0), true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        bus_.advance(seconds(60)); // whatever was asked before has expired
        if (k.asked) {
            ASSERT_TRUE(c.sync->request_from(k.asked, FullSync::Reason::kBehind));
        }
        // Throws away the request just sent, so that nobody answers it and the copy handed over
        // below is the only one.
        bus_.queue.clear();
        bus_.advance(k.wait);
        tul::JsonPtr copy(json_tokener_parse(k.copy->c_str()));
        // True here means the message was dealt with, not that the copy was installed: the refused
        // copies return it too. The rows and the position tell the difference.
        ASSERT_TRUE(c.sync->on_copy(copy.get()));
        EXPECT_EQ(c.rows(), k.installed ? "1|ann|x\n" : "");
        EXPECT_EQ(c.position(), k.installed ? a.position() : Position{});
    }
    // While one request is outstanding no second one goes out.
    bus_.advance(seconds(60));
    EXPECT_TRUE(c.sync->request_from("a.local", FullSync::Reason::kBehind));
    // The refusal holds for another host as well: an open request blocks the next one until it is
    // answered or, as here after 31 seconds, expires.
    EXPECT_FALSE(c.sync->request_from("b.local", FullSync::Reason::kBehind));
    bus_.advance(seconds(31));
    EXPECT_TRUE(c.sync->request_from("b.local", FullSync::Reason::kBehind));
}

// The newcomer would win by the usual rules: its five entries put it ahead of the site's single
// one, and a.local is the lowest host name. A pending join overrides both, so its own rows 10 to
// 14 are given up for the site's row 1.
TEST_F(ReplicationTest, AJoiningModuleTakesTheSitesDataWhateverItsPosition) {
    reset_modules({"b.local", "c.local", "a.local"});
    Module &b = module(0), &c = module(1), &joiner = module(2);
    // The site: b and c; the newcomer has a longer history of its own.
    bus_.drop = {{"a.local", "b.local"}, {"a.local", "c.local"}, {"b.local", "a.local"}, {"c.local", "a.local"}};
    ASSERT_TRUE(b.write("INSERT INTO users VALUES (1, 'site', 's')"));
    for (int id = 10; id < 15; ++id)
        ASSERT_TRUE(joiner.write("INSERT INTO users VALUES (" + std::to_string(id) + ", 'own', 'o')"));
    ASSERT_TRUE(bus_.pump());
    ASSERT_LT(b.position(), joiner.position());
    bus_.drop.clear();

    joiner.sync->begin_join();
    EXPECT_TRUE(std::filesystem::exists(joiner.join_flag));
    // The flag outlives a restart.
    {
        // A second object with the same flag path plays the restarted process: it knows nothing of
        // begin_join and learns of the pending join from the file alone.
        FullSyncLinks links;
        links.join_flag_path = joiner.join_flag;
        FullSync again(joiner.sql, joiner.meta, links);
        again.load_join_flag();
        EXPECT_TRUE(again.join_pending());
    }
    // Its heartbeat makes nobody copy from it, and it answers no request.
    ASSERT_TRUE(joiner.replication->send_heartbeat());
    ASSERT_TRUE(bus_.pump());
    EXPECT_EQ(bus_.count("sync-request-fulldb"), 0u);
    tul::JsonPtr ask(json_tokener_parse(R"({"hostname":"a.local","sender":"c.local"})"));
    ASSERT_TRUE(joiner.sync->on_request(ask.get()));
    EXPECT_EQ(bus_.count("sync-fulldb"), 0u);

    // The first peer heard sends the site's data, which replaces its own.
    ASSERT_TRUE(c.replication->send_heartbeat());
    ASSERT_TRUE(b.replication->send_heartbeat());
    ASSERT_TRUE(bus_.pump());
    EXPECT_EQ(bus_.count("sync-request-fulldb"), 1u);
    EXPECT_EQ(joiner.rows(), "1|site|s\n");
    EXPECT_EQ(joiner.position(), c.position());
    EXPECT_FALSE(joiner.sync->join_pending());
    EXPECT_FALSE(std::filesystem::exists(joiner.join_flag));
    EXPECT_EQ(joiner.log_syncs, 1);
    // From then on it replicates as any member.
    ASSERT_TRUE(joiner.write("INSERT INTO users VALUES (2, 'new', 'n')"));
    ASSERT_TRUE(bus_.pump());
    EXPECT_EQ(b.rows(), "1|site|s\n2|new|n\n");
    EXPECT_EQ(sqldiff(b, joiner), "");
}

TEST_F(ReplicationTest, ACopyFromAPeerThatLacksOurCommitsKeepsThem) {
    // b commits while cut off from a, then falls behind a and takes a's
    // copy: what b acknowledged and a never confirmed is applied again on
    // top of the copy and reaches a, under the rule of concurrent entries.
    struct Case {
        const char *name;
        const char *before;
        std::vector<std::string> on_b;
        const char *on_a;
        const char *rows;
    } cases[] = {
        {"rows of its own", nullptr,
         {"INSERT INTO users VALUES (10, 'bea', 'b')", "UPDATE users SET badge = 'bb' WHERE id = 10"}, nullptr,
         "1|n|a\n2|n|a\n3|n|a\n4|n|a\n5|n|a\n10|bea|bb\n"},
        {"a row both changed: the lower host name's value", "INSERT INTO users VALUES (9, 'old', 'o')",
         {"UPDATE users SET name = 'bob' WHERE id = 9", "INSERT INTO users VALUES (10, 'bea', 'b')"},
         "UPDATE users SET name = 'ann' WHERE id = 9", "1|n|a\n2|n|a\n3|n|a\n4|n|a\n5|n|a\n9|ann|o\n10|bea|b\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reset_modules({"a.local", "b.local"});
        Module &a = module(0), &b = module(1);
        if (c.before) {
            ASSERT_TRUE(a.write(c.before));
            ASSERT_TRUE(bus_.pump());
        }
        bus_.drop = {{"a.local", "b.local"}, {"b.local", "a.local"}};
        for (const std::string &statement : c.on_b) {
            ASSERT_TRUE(b.write(statement));
        }
        if (c.on_a) {
            ASSERT_TRUE(a.write(c.on_a));
        }
        for (int id = 1; id <= 4; ++id)
            ASSERT_TRUE(a.write("INSERT INTO users VALUES (" + std::to_string(id) + ", 'n', 'a')"));
        ASSERT_TRUE(bus_.pump());
        bus_.drop.clear();
        // a's next entry starts ahead of b: b asks a for its copy.
        ASSERT_TRUE(a.write("INSERT INTO users VALUES (5, 'n', 'a')"));
        ASSERT_TRUE(bus_.pump());
        ASSERT_EQ(bus_.count("sync-fulldb"), 1u);
        EXPECT_TRUE(logged("Re-applied " + std::to_string(c.on_b.size()) + " of " + std::to_string(c.on_b.size()) +
                           " local commits that a.local did not confirm"));
        heartbeats();
        heartbeats();
        EXPECT_EQ(b.rows(), c.rows);
        EXPECT_EQ(a.rows(), c.rows);
        EXPECT_EQ(a.digest(), b.digest());
        // Confirmed by a now: a later copy re-applies nothing.
        EXPECT_EQ(b.sync->local_commits().size(), 0u);
    }
}

TEST_F(ReplicationTest, AConfirmationDoesNotOutliveACopyTheConfirmerInstalled) {
    // b confirms c's commit, then takes a copy from a, which never had it;
    // c later takes b's copy and must still re-apply the commit.
    reset_modules({"a.local", "b.local", "c.local"});
    Module &a = module(0), &b = module(1), &c = module(2);
    ASSERT_TRUE(c.write("INSERT INTO users VALUES (1, 'all', 'c')"));
    ASSERT_TRUE(bus_.pump());
    ASSERT_EQ(c.sync->local_commits().size(), 0u);

    const std::set<Link> everything = {{"a.local", "b.local"}, {"b.local", "a.local"}, {"a.local", "c.local"},
                                                {"c.local", "a.local"}, {"b.local", "c.local"}, {"c.local", "b.local"}};
    bus_.drop = {{"a.local", "c.local"}, {"c.local", "a.local"}};
    ASSERT_TRUE(c.write("INSERT INTO users VALUES (2, 'acked', 'c')"));
    ASSERT_TRUE(bus_.pump());
    ASSERT_EQ(b.rows(), "1|all|c\n2|acked|c\n");

    bus_.drop = everything;
    for (int id = 10; id < 13; ++id)
        ASSERT_TRUE(a.write("INSERT INTO users VALUES (" + std::to_string(id) + ", 'a', 'a')"));
    ASSERT_TRUE(bus_.pump());
    // a and b only: b falls behind a and installs a's copy.
    bus_.drop = everything;
    bus_.drop.erase({"a.local", "b.local"});
    bus_.drop.erase({"b.local", "a.local"});
    ASSERT_TRUE(a.write("INSERT INTO users VALUES (13, 'a', 'a')"));
    ASSERT_TRUE(bus_.pump());
    ASSERT_EQ(bus_.count("sync-fulldb"), 1u);
    ASSERT_EQ(b.rows(), a.rows());
    // b and c only: c falls behind b and installs b's copy.
    bus_.drop = everything;
    bus_.drop.erase({"b.local", "c.local"});
    bus_.drop.erase({"c.local", "b.local"});
    ASSERT_TRUE(b.write("INSERT INTO users VALUES (20, 'b', 'b')"));
    ASSERT_TRUE(bus_.pump());
    ASSERT_EQ(bus_.count("sync-fulldb"), 2u);
    EXPECT_TRUE(logged("Re-applied 1 of 1 local commits that b.local did not confirm"));
    const std::string all = "1|all|c\n2|acked|c\n10|a|a\n11|a|a\n12|a|a\n13|a|a\n20|b|b\n";
    EXPECT_EQ(c.rows(), all);

    bus_.drop.clear();
    heartbeats();
    heartbeats();
    for (Module *m : {&a, &b, &c})
        EXPECT_EQ(m->rows(), all) << m->name;
}

// The insert and then one commit on each side bring both modules to 0.2, so the position shows no
// difference while a holds 1|ann|o and b holds no row; it takes the digest to tell them apart.
// a.local is created second here, so the order of creation cannot be what makes it the source.
TEST_F(ReplicationTest, DivergenceAtEqualPositionsIsRepairedFromTheLowerHostName) {
    // Deleted on one side while updated on the other: the update finds no
    // row to replace, so the rows differ at the same position.
    reset_modules({"b.local", "a.local"});
    Module &b = module(0), &a = module(1);
    ASSERT_TRUE(a.write("INSERT INTO users VALUES (1, 'old', 'o')"));
    ASSERT_TRUE(bus_.pump());
    ASSERT_TRUE(a.write("UPDATE users SET name = 'ann' WHERE id = 1"));
    ASSERT_TRUE(b.write("DELETE FROM users WHERE id = 1"));
    ASSERT_TRUE(bus_.pump());
    ASSERT_EQ(a.position(), b.position());
    ASSERT_NE(a.rows(), b.rows());
    ASSERT_NE(a.digest(), b.digest());

    // One heartbeat may have overtaken an entry; the second one repairs.
    heartbeats();
    EXPECT_EQ(bus_.count("sync-request-fulldb"), 0u);
    EXPECT_TRUE(logged("[DBTALK-SYNC] The database differs from a.local at 0.2: local digest "));
    heartbeats();
    ASSERT_EQ(bus_.count("sync-request-fulldb"), 1u);
    // The higher host name asks. If both did, the two contents could be exchanged instead of made
    // equal.
    EXPECT_EQ(bus_.sent_on("sync-request-fulldb")[0].from, "b.local");
    EXPECT_EQ(a.rows(), "1|ann|o\n");
    EXPECT_EQ(b.rows(), "1|ann|o\n");
    EXPECT_EQ(a.digest(), b.digest());
    heartbeats();
    heartbeats();
    EXPECT_EQ(bus_.count("sync-request-fulldb"), 1u);
}

// The bulk rows go in past replication, so a's position does not move and b cannot know of them.
// The one replicated write is what puts b behind and starts the copy.
TEST_F(ReplicationTest, ALargeSiteIsCopiedInPartsThatFitTheLink) {
    reset_modules({"a.local", "b.local"});
    Module &a = module(0), &b = module(1);
    // 10 000 users and 20 000 badges, straight into a's file.
    ASSERT_TRUE(exec(a.sql, "CREATE TABLE badges (id INTEGER PRIMARY KEY, user INTEGER, code TEXT, note TEXT);"));
    ASSERT_TRUE(exec(b.sql, "CREATE TABLE badges (id INTEGER PRIMARY KEY, user INTEGER, code TEXT, note TEXT);"));
    // Random hex text gives the copy its bulk: 152 digits for a user and 96 for a badge make over
    // 3.4 MB across the 10 000 and 20 000 rows.
    ASSERT_TRUE(exec(a.sql, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
                            "INSERT INTO users SELECT i, 'user ' || i || ' ' || hex(randomblob(60)), "
                            "hex(randomblob(16)) FROM n;"));
    ASSERT_TRUE(exec(a.sql, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
                            "INSERT INTO badges SELECT i, i / 2, hex(randomblob(8)), hex(randomblob(40)) FROM n;"));
    bus_.drop.insert({"a.local", "b.local"});
    ASSERT_TRUE(a.write("INSERT INTO users VALUES (10001, 'last', 'l')"));
    ASSERT_TRUE(bus_.pump());
    bus_.drop.clear();
    heartbeats();
    heartbeats();
    ASSERT_EQ(bus_.count("sync-request-fulldb"), 1u);
    const std::vector<BusMessage> parts = bus_.sent_on("sync-fulldb");
    ASSERT_GT(parts.size(), 1u);
    for (const BusMessage &part : parts)
        EXPECT_LT(part.text.size(), 5242880u);
    EXPECT_EQ(b.digest(), a.digest());
    EXPECT_EQ(b.position(), a.position());
    EXPECT_EQ(sqlite_cli(b.sql_path, "SELECT COUNT(*) FROM users; SELECT COUNT(*) FROM badges;"), "10001\n20000\n");
    EXPECT_EQ(sqldiff(a, b), "");
}

// Parts are collected until the copy is complete, and b's database must stay as it was until then.
// The order of arrival does not matter, but parts of two copies must not be mixed, and a late or
// oversized set is thrown away.
TEST_F(ReplicationTest, AnInterruptedCopyInPartsIsDiscarded) {
    struct Case {
        const char *name;
        // What happens after the first parts arrived.
        enum { kReversed, kOtherCopy, kTimeout, kTooLarge } what;
        bool installed;
        const char *logged;
    } cases[] = {
        {"parts out of order", Case::kReversed, true, nullptr},
        {"parts of another copy", Case::kOtherCopy, false, "Discarding the unfinished full database copy"},
        {"too slow", Case::kTimeout, false, "Discarding the unfinished full database copy"},
        {"too large", Case::kTooLarge, false, "exceeds"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        FullSyncLinks small;
        // Limits this small make even a one-row database travel in more than four parts.
        small.single_limit = 1024;
        small.part_size = 2048;
        if (k.what == Case::kTooLarge)
            small.assembly_limit = 8192;
        reset_modules({"a.local", "b.local"}, small);
        Module &a = module(0), &b = module(1);
        bus_.drop.insert({"a.local", "b.local"});
        ASSERT_TRUE(a.write("INSERT INTO users VALUES (1, 'ann', 'x')"));
        ASSERT_TRUE(bus_.pump());
        ASSERT_TRUE(b.sync->request_from("a.local", FullSync::Reason::kBehind));
        bus_.queue.clear();
        std::vector<std::string> first = a.copy_parts(), second = a.copy_parts();
        ASSERT_GT(first.size(), 4u);
        auto give = [&](const std::string &text) {
            tul::JsonPtr part(json_tokener_parse(text.c_str()));
            b.sync->on_copy(part.get());
        };
        const std::string rows_before = b.rows();
        switch (k.what) {
        case Case::kReversed:
            for (auto it = first.rbegin(); it != first.rend(); ++it)
                give(*it);
            break;
        case Case::kOtherCopy:
            for (std::size_t i = 0; i + 1 < first.size(); ++i)
                give(first[i]);
            // The first part of the second copy displaces what was collected; the missing part of
            // the first copy then comes too late to finish it.
            give(second[0]);
            give(first.back());
            break;
        case Case::kTimeout:
            for (std::size_t i = 0; i + 1 < first.size(); ++i)
                give(first[i]);
            bus_.advance(seconds(31));
            ASSERT_TRUE(b.sync->request_from("a.local", FullSync::Reason::kBehind)); // asked again, afresh
            // The old copy lacks just this part, but the parts before it went with the expired
            // request, so it completes nothing.
            give(first.back());
            break;
        case Case::kTooLarge:
            for (const std::string &part : first)
                give(part);
            break;
        }
        if (k.installed) {
            EXPECT_EQ(b.rows(), "1|ann|x\n");
            EXPECT_EQ(b.position(), a.position());
        } else {
            EXPECT_EQ(b.rows(), rows_before);
            EXPECT_EQ(b.position(), Position{});
        }
        if (k.logged) {
            EXPECT_TRUE(logged(k.logged));
        }
    }
}

} // namespace
} // namespace distridb::test
