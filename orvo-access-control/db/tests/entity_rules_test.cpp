// The rules of the catalogue beyond the plain round trip: the last user
// who can log in stays, badges outlive their owner, zone 0 stays, offsets
// and counters never go below 0, badge lists skip existing codes, empty
// PINs are NULL, the user and group link lists, lookups and settings.
#include "badge_db.h"
#include "camera_db.h"
#include "config_db.h"
#include "counter_db.h"
#include "db_test_support.hpp"
#include "group_db.h"
#include "schedule_db.h"
#include "statement.h"
#include "user_db.h"
#include "zone_db.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using orvo_test::AccessDbTest;
using Rows = std::vector<std::vector<std::string>>;

// Several tests count whole tables, so they rely on starting from a fresh schema. The helpers
// create a record through the layer and return it with the id that create filled in.
class Rules : public AccessDbTest {
  protected:
    UserRecord user(const std::string &lastname, const std::string &passwd = "", std::vector<UserBadge> badges = {},
                    std::vector<UserGroup> groups = {}) {
        UserRecord u;
        u.firstname = "F";
        u.lastname = lastname;
        u.email = passwd.empty() ? "" : lastname + "@example.test";
        u.passwd = passwd;
        u.badges = std::move(badges);
        u.groups = std::move(groups);
        EXPECT_TRUE(db_user_create(u)) << log_text();
        return u;
    }
    GroupRecord group(const std::string &name) {
        GroupRecord g;
        g.name = name;
        EXPECT_TRUE(db_group_create(g)) << log_text();
        return g;
    }
    static std::string id(std::int64_t value) { return std::to_string(value); }
};

TEST_F(Rules, LastUserWithPasswordStaysWithBadgesAndGroups) {
    GroupRecord staff = group("Staff");
    UserRecord admin = user("Admin", "$hash-a", {{0, "A-1"}, {0, "A-2"}}, {{staff.id, ""}});
    UserRecord plain = user("Plain", "", {{0, "P-1"}}, {{staff.id, ""}});

    // Refused without an error: the transaction succeeds and changes nothing.
    ASSERT_TRUE(db_user_delete(admin.id));
    UserRecord still;
    ASSERT_TRUE(db_user_get(admin.id, still));
    EXPECT_EQ(still.id, admin.id);
    // The refusal has to cover the badges and group links too; otherwise the user would stay but
    // be stripped of them.
    EXPECT_EQ(still.badges.size(), 2u);
    ASSERT_EQ(still.groups.size(), 1u);
    EXPECT_EQ(still.groups[0].name, "Staff");

    // Users without a password always go; their badges stay ownerless.
    ASSERT_TRUE(db_user_delete(plain.id));
    ASSERT_TRUE(db_user_get(plain.id, still));
    EXPECT_EQ(still.id, 0);
    EXPECT_EQ(rows("SELECT code, user FROM badge WHERE code = 'P-1'", 2), (Rows{{"P-1", "0"}}));

    // With a second login the first may go.
    UserRecord second = user("Second", "$hash-b");
    ASSERT_TRUE(db_user_delete(admin.id));
    ASSERT_TRUE(db_user_get(admin.id, still));
    EXPECT_EQ(still.id, 0);
    EXPECT_EQ(rows("SELECT code, user FROM badge WHERE code LIKE 'A-%' ORDER BY code", 2),
              (Rows{{"A-1", "0"}, {"A-2", "0"}}));
    // Both staff members are gone by now and Second joined no group, so a remaining row would be a
    // link to a deleted user.
    EXPECT_EQ(number("SELECT COUNT(*) FROM grp_user"), 0);

    // A list that holds both last logins keeps exactly one of them.
    UserRecord third = user("Third", "$hash-c");
    ASSERT_TRUE(db_user_delete_list({second.id, third.id}));
    EXPECT_EQ(number("SELECT COUNT(*) FROM user WHERE passwd != ''"), 1);
}

TEST_F(Rules, EmptyPinIsStoredAsNull) {
    // Two users without a PIN can exist side by side because a unique column accepts several
    // NULLs, while a second empty string would be refused.
    UserRecord a = user("A"), b = user("B");
    EXPECT_EQ(number("SELECT COUNT(*) FROM user WHERE pin IS NULL"), 2);
    a.pin = "4711";
    ASSERT_TRUE(db_user_update(a));
    UserRecord by_pin;
    ASSERT_TRUE(db_user_get_by_pin("4711", by_pin));
    EXPECT_EQ(by_pin.id, a.id);
    b.pin = "4711";
    EXPECT_FALSE(db_user_update(b)) << "PINs are unique";
    EXPECT_NE(log_text().find("Error (19): UNIQUE constraint failed: user.pin\n"), std::string::npos) << log_text();
    a.pin.clear();
    ASSERT_TRUE(db_user_update(a));
    EXPECT_EQ(number("SELECT COUNT(*) FROM user WHERE pin IS NULL"), 2);
    // by_pin still holds user a from the lookup above, so the layer has to reset it. Two users
    // have no PIN here, and an empty search must match neither.
    ASSERT_TRUE(db_user_get_by_pin("", by_pin));
    EXPECT_EQ(by_pin.id, 0);
}

TEST_F(Rules, UserUpdateReassignsBadgesReplacesGroupsAndKeepsThePassword) {
    GroupRecord g1 = group("G1"), g2 = group("G2");
    BadgeRecord loose;
    loose.code = "LOOSE";
    ASSERT_TRUE(db_badge_create(loose));
    UserRecord u = user("U", "$hash", {{0, "U-1"}, {0, "U-2"}}, {{g1.id, ""}});
    ASSERT_TRUE(db_user_set_position_and_apb(u.id, 0, 3, 12345));

    UserRecord read;
    ASSERT_TRUE(db_user_get(u.id, read));
    ASSERT_EQ(read.badges.size(), 2u);
    const std::int64_t kept = read.badges[0].code == "U-1" ? read.badges[0].id : read.badges[1].id;
    // The new list covers four cases: U-1 is kept, LOOSE is taken over by its id, U-3 with id 0 is
    // created, and U-2 is missing and so loses its owner.
    read.badges = {{kept, "U-1"}, {loose.id, "LOOSE"}, {0, "U-3"}};
    read.groups = {{g2.id, ""}};
    // An empty password in the record means leave the stored one as it is. The attempts and last
    // move are not written by a user update either: 3 and 12345, set above, must survive the zeros
    // put here.
    read.passwd.clear();
    read.apb_attempts = 0;
    read.last_move = 0;
    ASSERT_TRUE(db_user_update(read)) << log_text();

    // The query compares the owner with the user's id, giving 1 or 0. LOOSE is now owned but keeps
    // its inactive flag, U-2 lost its owner but stays active, and the newly created U-3 starts
    // active.
    EXPECT_EQ(rows("SELECT code, user = " + id(u.id) + ", active FROM badge ORDER BY code", 3),
              (Rows{{"LOOSE", "1", "0"}, {"U-1", "1", "1"}, {"U-2", "0", "1"}, {"U-3", "1", "1"}}));
    EXPECT_EQ(rows("SELECT grp FROM grp_user", 1), (Rows{{id(g2.id)}}));
    EXPECT_EQ(rows("SELECT passwd, apb_attempts, last_move FROM user", 3), (Rows{{"$hash", "3", "12345"}}));

    read.passwd = "$new-hash";
    ASSERT_TRUE(db_user_update(read));
    EXPECT_EQ(number("SELECT COUNT(*) FROM user WHERE passwd = '$new-hash'"), 1);
    ASSERT_TRUE(db_user_set_password(u.id, "$third"));
    UserRecord by_email;
    ASSERT_TRUE(db_user_get_by_email("U@example.test", by_email));
    EXPECT_EQ(by_email.passwd, "$third");
    EXPECT_EQ(by_email.groups.size(), 1u);
    ASSERT_TRUE(db_user_get_by_email("", by_email));
    EXPECT_EQ(by_email.id, 0) << "an empty e-mail names nobody";
}

TEST_F(Rules, PositionsCountsAndExpiredUsers) {
    ZoneRecord hall;
    hall.name = "Hall";
    ASSERT_TRUE(db_zone_create(hall));
    GroupRecord g = group("G");
    UserRecord a = user("A", "", {}, {{g.id, ""}}), b = user("B", "", {}, {{g.id, ""}}), c = user("C");
    // Moves both members, A and B, to the hall. C follows on its own, and B then returns to zone 0
    // with a move time of 500. That leaves one group member in the hall, A, and a population of 2,
    // A and C.
    ASSERT_TRUE(db_user_set_group_position(g.id, hall.id));
    ASSERT_TRUE(db_user_set_position(c.id, hall.id));
    ASSERT_TRUE(db_user_set_position_and_apb(b.id, 0, 1, 500));
    std::int64_t in_zone = -1;
    ASSERT_TRUE(db_user_group_members_in_zone(g.id, hall.id, in_zone));
    EXPECT_EQ(in_zone, 1);
    std::int64_t total = -1, moved = -1;
    // All three users are counted, but just B has moved since 400; the position calls without a
    // time do not count as moves.
    ASSERT_TRUE(db_user_apb_counts(400, total, moved));
    EXPECT_EQ(total, 3);
    EXPECT_EQ(moved, 1);

    ZoneRecord read;
    ASSERT_TRUE(db_zone_get(hall.id, read));
    EXPECT_EQ(read.population, 2);
    ASSERT_TRUE(db_zone_set_population_offset(hall.id, 3));
    ASSERT_TRUE(db_zone_get(hall.id, read));
    EXPECT_EQ(read.population, 2);
    EXPECT_EQ(read.population_offset, 3);

    UserRecord permanent = user("Permanent");
    // Expiry is asked for time 200: A ended at 100 and B at exactly 200, so both are expired, as
    // the end itself counts. C runs to 300, and a stop of 0 means no end, so Permanent stays out.
    // The first entry spells out std::tuple, which fixes the type of the braced ones after it.
    for (auto [who, start, stop] : {std::tuple{&a, 0, 100}, {&b, 50, 200}, {&c, 0, 300}, {&permanent, 0, 0}}) {
        who->temp_start = start;
        who->temp_stop = stop;
        ASSERT_TRUE(db_user_update(*who));
    }
    std::vector<UserRecord> expired;
    ASSERT_TRUE(db_user_get_expired(200, expired));
    std::vector<std::string> names;
    for (const UserRecord &u : expired)
        names.push_back(u.lastname);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"A", "B"}));
    ASSERT_EQ(expired.size(), 2u);
    // Holds whichever of the two comes first, since A and B are both in group G.
    EXPECT_EQ(expired[0].groups.size(), 1u);
}

TEST_F(Rules, ZoneZeroStaysAndOffsetsNeverGoBelowZero) {
    // Deleting zone 0 is refused silently: the calls report success and the row stays, so a caller
    // cannot tell from the result.
    ASSERT_TRUE(db_zone_delete(0));
    ASSERT_TRUE(db_zone_delete_list({0}));
    ZoneRecord zero;
    ASSERT_TRUE(db_zone_get(0, zero));
    EXPECT_EQ(zero.name, "Uncontrolled");

    ZoneRecord z;
    z.name = "Z";
    ASSERT_TRUE(db_zone_create(z));
    // In a mixed list the refusal applies to zone 0 alone; z is still removed. Reading into z then
    // has to overwrite its old id with 0.
    ASSERT_TRUE(db_zone_delete_list({0, z.id}));
    ASSERT_TRUE(db_zone_get(z.id, z));
    EXPECT_EQ(z.id, 0);
    EXPECT_EQ(number("SELECT COUNT(*) FROM zone"), 1);

    // The steps run in order on one stored value: 0, 1, 2, 1, 0, 0. The first and last decrement
    // hit the floor at 0 and still report success.
    struct Step {
        bool (*apply)(std::int64_t);
        std::int32_t expected;
    } steps[] = {
        {db_zone_decrement_population_offset, 0}, {db_zone_increment_population_offset, 1},
        {db_zone_increment_population_offset, 2}, {db_zone_decrement_population_offset, 1},
        {db_zone_decrement_population_offset, 0}, {db_zone_decrement_population_offset, 0},
    };
    for (const Step &step : steps) {
        ASSERT_TRUE(step.apply(0));
        ASSERT_TRUE(db_zone_get(0, zero));
        EXPECT_EQ(zero.population_offset, step.expected);
    }
}

TEST_F(Rules, CountersNeverGoBelowZero) {
    CounterRecord c;
    c.name = "Cars";
    ASSERT_TRUE(db_counter_create(c));
    // The counter was created with its default value, and the first decrement must show 0. The
    // steps then give 1, 2, 1, 0, and a decrement at 0 succeeds without going negative.
    struct Step {
        bool (*apply)(std::int64_t);
        std::int64_t expected;
    } steps[] = {{db_counter_decrement, 0}, {db_counter_increment, 1}, {db_counter_increment, 2},
                 {db_counter_decrement, 1}, {db_counter_decrement, 0}, {db_counter_decrement, 0}};
    for (const Step &step : steps) {
        ASSERT_TRUE(step.apply(c.id));
        CounterRecord read;
        ASSERT_TRUE(db_counter_get(c.id, read));
        EXPECT_EQ(read.value, step.expected);
    }
    ASSERT_TRUE(db_counter_set_value(c.id, 41));
    ASSERT_TRUE(db_counter_increment(c.id));
    CounterRecord read;
    ASSERT_TRUE(db_counter_get(c.id, read));
    EXPECT_EQ(read.value, 42);

    CounterRecord twin;
    twin.name = "Cars";
    EXPECT_FALSE(db_counter_create(twin)) << "names are unique";
    EXPECT_NE(log_text().find("Error (19): UNIQUE constraint failed: counter.name\n"), std::string::npos);
}

TEST_F(Rules, BadgeListSkipsExistingCodes) {
    UserRecord owner = user("Owner");
    BadgeRecord existing;
    existing.code = "B-2";
    existing.user = owner.id;
    existing.active = true;
    ASSERT_TRUE(db_badge_create(existing));

    std::vector<BadgeRecord> list(3);
    for (int i = 0; i < 3; ++i) {
        list[i].code = "B-" + std::to_string(i + 1);
        list[i].type = i;
    }
    ASSERT_TRUE(db_badge_create_list(list)) << log_text();
    // Create hands a distinct id to each entry, the skipped B-2 included. An id in the list is
    // thus no proof that the badge was stored; looking it up returns id 0.
    std::vector<std::int64_t> ids{list[0].id, list[1].id, list[2].id};
    EXPECT_EQ(std::set<std::int64_t>(ids.begin(), ids.end()).size(), 3u);

    BadgeRecord read;
    ASSERT_TRUE(db_badge_get(list[0].id, read));
    EXPECT_EQ(read.code, "B-1");
    ASSERT_TRUE(db_badge_get(list[1].id, read));
    EXPECT_EQ(read.id, 0) << "skipped: the code was there already";
    ASSERT_TRUE(db_badge_get(list[2].id, read));
    EXPECT_EQ(read.code, "B-3");
    EXPECT_EQ(read.type, 2);

    // The existing B-2 must come through untouched, with its own id and owner; the owner's names
    // are filled in from the user.
    ASSERT_TRUE(db_badge_get_by_code("B-2", read));
    EXPECT_EQ(read.id, existing.id);
    EXPECT_EQ(read.user, owner.id);
    EXPECT_EQ(read.user_lastname, "Owner");
    EXPECT_EQ(read.user_firstname, "F");
    ASSERT_TRUE(db_badge_get_by_code("nothing", read));
    EXPECT_EQ(read.id, 0);

    BadgeRecord duplicate;
    duplicate.code = "B-3";
    EXPECT_FALSE(db_badge_create(duplicate)) << "a single create is not silent";
}

TEST_F(Rules, GroupLinksAndLookups) {
    ZoneRecord hall;
    hall.name = "Hall";
    ASSERT_TRUE(db_zone_create(hall));
    ScheduleRecord day;
    day.name = "Day";
    ASSERT_TRUE(db_schedule_create(day));
    UserRecord a = user("A", "", {{0, "CODE-A"}}), b = user("B");
    a.pin = "1111";
    ASSERT_TRUE(db_user_update(a));

    GroupRecord g;
    g.name = "Night shift";
    g.users = {{a.id, 0, "", ""}, {b.id, 0, "", ""}, {a.id, 0, "", ""}};
    g.zones = {{hall.id, ""}};
    g.schedules = {{day.id, true, ""}};
    ASSERT_TRUE(db_group_create(g)) << log_text();
    // Has no members, zones or schedules, so it must not turn up in the lookups, and it has to
    // outlive the delete at the end.
    GroupRecord other = group("Other");

    GroupRecord read;
    ASSERT_TRUE(db_group_get(g.id, read));
    ASSERT_EQ(read.users.size(), 2u) << "a repeated member is stored once";
    ASSERT_EQ(read.zones.size(), 1u);
    EXPECT_EQ(read.zones[0].name, "Hall");
    ASSERT_EQ(read.schedules.size(), 1u);
    EXPECT_EQ(read.schedules[0].name, "Day");
    EXPECT_TRUE(read.schedules[0].allowed);

    // Lambdas without captures convert to plain function pointers, so differing calls fit one
    // table; each takes the user and the zone and ignores what it does not need. B belongs to
    // Night shift and has no PIN, so the empty PIN row shows that missing PINs are not matched.
    // The group is not linked to zone 0, which serves as the other zone.
    struct Lookup {
        const char *what;
        bool (*find)(std::vector<GroupRecord> &, const UserRecord &, const ZoneRecord &);
        std::vector<std::string> names;
    } lookups[] = {
        {"by user", [](auto &out, auto &u, auto &) { return db_group_get_by_user(u.id, out); }, {"Night shift"}},
        {"by pin", [](auto &out, auto &, auto &) { return db_group_get_by_pin("1111", out); }, {"Night shift"}},
        {"by empty pin", [](auto &out, auto &, auto &) { return db_group_get_by_pin("", out); }, {}},
        {"by badge",
         [](auto &out, auto &, auto &) { return db_group_get_by_badge_code("CODE-A", out); },
         {"Night shift"}},
        {"by user and zone",
         [](auto &out, auto &u, auto &z) { return db_group_get_by_user_and_zone(u.id, z.id, out); },
         {"Night shift"}},
        {"by user and other zone",
         [](auto &out, auto &u, auto &) { return db_group_get_by_user_and_zone(u.id, 0, out); },
         {}},
    };
    for (const Lookup &lookup : lookups) {
        std::vector<GroupRecord> found;
        ASSERT_TRUE(lookup.find(found, a, hall)) << lookup.what;
        std::vector<std::string> names;
        for (const GroupRecord &f : found)
            names.push_back(f.name);
        EXPECT_EQ(names, lookup.names) << lookup.what;
        if (!found.empty()) {
            EXPECT_EQ(found[0].schedules.size(), 1u) << lookup.what;
        }
    }

    // An update replaces the whole link lists: the members go from A and B to B, the zones to
    // none, and the same schedule id turns from allowed to not allowed.
    read.users = {{b.id, 0, "", ""}};
    read.zones.clear();
    read.schedules = {{day.id, false, ""}};
    ASSERT_TRUE(db_group_update(read));
    ASSERT_TRUE(db_group_get(g.id, read));
    ASSERT_EQ(read.users.size(), 1u);
    EXPECT_EQ(read.users[0].lastname, "B");
    EXPECT_TRUE(read.zones.empty());
    ASSERT_EQ(read.schedules.size(), 1u);
    EXPECT_FALSE(read.schedules[0].allowed);

    ASSERT_TRUE(db_group_delete(g.id));
    for (const char *table : {"grp_user", "grp_zone", "grp_schedule"})
        EXPECT_EQ(number(std::string("SELECT COUNT(*) FROM ") + table + " WHERE grp = " + id(g.id)), 0) << table;
    EXPECT_EQ(rows("SELECT name FROM grp", 1), (Rows{{"Other"}}));
    (void)other;
}

TEST_F(Rules, CameraAliasLookups) {
    CameraRecord cam;
    cam.name = "Gate";
    cam.video = {"gate-video", "rtsp://10.0.0.5/live", 1, "viewer", "secret"};
    cam.still = {"gate-still", "http://10.0.0.5/snap.jpg", 2, "snap", "pw"};
    ASSERT_TRUE(db_camera_create(cam));
    CameraRecord bare;
    bare.name = "No streams";
    bare.video.url = "rtsp://hidden";
    ASSERT_TRUE(db_camera_create(bare));

    CameraStream stream;
    bool found = false;
    ASSERT_TRUE(db_camera_find_video_alias("gate-video", stream, found));
    EXPECT_TRUE(found);
    EXPECT_EQ(stream.url, "rtsp://10.0.0.5/live");
    EXPECT_EQ(stream.password, "secret");
    // Video and still aliases are searched apart: the still alias is unknown to the video lookup.
    // A miss is reported through found, while the call itself succeeds.
    ASSERT_TRUE(db_camera_find_video_alias("gate-still", stream, found));
    EXPECT_FALSE(found);
    ASSERT_TRUE(db_camera_find_still_alias("gate-still", stream, found));
    EXPECT_TRUE(found);
    EXPECT_EQ(stream.auth, 2);
    EXPECT_EQ(stream.username, "snap");
    // The camera without aliases must not answer for an empty one.
    ASSERT_TRUE(db_camera_find_video_alias("", stream, found));
    EXPECT_FALSE(found);
    // stream held the data of the still image until this lookup, so a miss has to clear it.
    EXPECT_EQ(stream.url, "");
}

TEST_F(Rules, SettingsRows) {
    UserConfigRecord config;
    ASSERT_TRUE(db_user_config_get(config));
    EXPECT_FALSE(config.autopurge);
    ASSERT_TRUE(db_user_config_update({true, true}));
    ASSERT_TRUE(db_user_config_get(config));
    EXPECT_TRUE(config.autopurge);
    EXPECT_TRUE(config.easyui);

    GlobalApbRecord apb;
    ASSERT_TRUE(db_global_apb_get(apb));
    EXPECT_FALSE(apb.enabled);
    // The values follow the order of the fields checked below. The end time exceeds the largest
    // signed 32-bit integer, 2147483647, so it needs a wider type all the way.
    ASSERT_TRUE(db_global_apb_update({true, 1, 4102444800LL, 1, 3}));
    ASSERT_TRUE(db_global_apb_get(apb));
    EXPECT_TRUE(apb.enabled);
    EXPECT_EQ(apb.reset_time_set, 1);
    EXPECT_EQ(apb.reset_time_end, 4102444800LL);
    EXPECT_EQ(apb.reset_position_set, 1);
    EXPECT_EQ(apb.reset_position_start, 3);
    EXPECT_EQ(number("SELECT COUNT(*) FROM global_apb"), 1);
}

// Generic column updates in one transaction, as module re-assignment and
// I/O renumbering use them.
TEST_F(Rules, GenericColumnUpdates) {
    ASSERT_TRUE(run("INSERT INTO reader (id, name, moduleid, port) VALUES (1, 'r1', 'old', 17), "
                    "(2, 'r2', 'other', 18), (3, 'r3', 'old', 33)"));
    DbTransaction renumber;
    // The new value comes before the old one: port 17 becomes 49. These calls just queue
    // statements; run() carries them out together. Reader 1 changes in both columns, reader 3 in
    // moduleid alone, and reader 2 in neither.
    ASSERT_TRUE(db_add_update_int_column(renumber, "reader", "port", 49, 17));
    ASSERT_TRUE(db_add_update_text_column(renumber, "reader", "moduleid", "new", "old"));
    ASSERT_TRUE(renumber.run());
    EXPECT_EQ(rows("SELECT moduleid, port FROM reader ORDER BY id", 2),
              (Rows{{"new", "49"}, {"other", "18"}, {"new", "33"}}));
    DbTransaction adopt;
    // Has no old value to match, so all three readers are changed.
    ASSERT_TRUE(db_add_set_text_column(adopt, "reader", "moduleid", "mine"));
    ASSERT_TRUE(adopt.run());
    EXPECT_EQ(number("SELECT COUNT(*) FROM reader WHERE moduleid = 'mine'"), 3);

    // A failing statement takes the whole transaction with it.
    DbTransaction broken;
    // Valid on its own, so "lost" would show up in the table if the failure of the next statement
    // did not undo it.
    ASSERT_TRUE(db_add_set_text_column(broken, "reader", "moduleid", "lost"));
    broken.add("UPDATE no_such_table SET x = 1");
    EXPECT_FALSE(broken.run());
    EXPECT_EQ(number("SELECT COUNT(*) FROM reader WHERE moduleid = 'mine'"), 3);
    EXPECT_NE(log_text().find("Error (1): no such table: no_such_table\n"), std::string::npos) << log_text();
}

// The volatile tables are written on the local connection only, and a
// local transaction is all or nothing too.
TEST_F(Rules, LocalWritesStayLocal) {
    DbStatement state("REPLACE INTO memdb.passage_state (passage, state, obstacle_state) VALUES (?,?,?)");
    state.bind_uid(1, 5).bind_int(2, 1).bind_int(3, 0);
    ASSERT_TRUE(state.write_local());
    DbTransaction batch;
    // Leaves io_connection 9 in place for the collision further down. The second statement
    // replaces the values of passage 5, (1, 0), with (2, 1), so one row remains.
    batch.add("REPLACE INTO memdb.io_connection_state (io_connection, state) VALUES (?,?)")
        .bind_uid(1, 9)
        .bind_int(2, 1);
    batch.add("REPLACE INTO memdb.passage_state (passage, state, obstacle_state) VALUES (?,?,?)")
        .bind_uid(1, 5)
        .bind_int(2, 2)
        .bind_int(3, 1);
    ASSERT_TRUE(batch.run_local());
    EXPECT_EQ(rows("SELECT passage, state, obstacle_state FROM memdb.passage_state", 3), (Rows{{"5", "2", "1"}}));

    DbTransaction broken;
    // The delete comes first and works by itself; the insert then meets the existing key 9, as
    // INSERT does not overwrite where REPLACE would. The count of 1 below shows that the delete
    // was undone.
    broken.add("DELETE FROM memdb.passage_state");
    broken.add("INSERT INTO memdb.io_connection_state (io_connection, state) VALUES (?,?)")
        .bind_uid(1, 9)
        .bind_int(2, 0);
    EXPECT_FALSE(broken.run_local()) << "the second row collides on its key";
    EXPECT_EQ(number("SELECT COUNT(*) FROM memdb.passage_state"), 1);
    // One call takes several statements separated by semicolons.
    EXPECT_TRUE(db_local_query("DELETE FROM memdb.io_connection_state;DELETE FROM memdb.passage_state;"));
    EXPECT_FALSE(db_local_query("DELETE FROM memdb.no_such_state"));
    EXPECT_NE(log_text().find("Error (1): no such table: memdb.no_such_state\n"), std::string::npos) << log_text();

    // A replicated write of a volatile table is refused by the daemon, which
    // has no such database.
    DbStatement remote("REPLACE INTO memdb.passage_state (passage, state, obstacle_state) VALUES (1,1,1)");
    EXPECT_FALSE(remote.run());
}

} // namespace
