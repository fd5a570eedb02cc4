// One round trip per entity through the real database daemons: create,
// get, get of an unknown id, update, search, page, count, delete and
// delete of a list. The entities differ only in their traits below.
#include "badge_db.h"
#include "camera_db.h"
#include "counter_db.h"
#include "db_test_support.hpp"
#include "group_db.h"
#include "schedule_db.h"
#include "user_db.h"
#include "zone_db.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using orvo_test::AccessDbTest;

// Each entity: make a record named name, change it, compare two records,
// and its functions.
struct ZoneTraits {
    using Record = ZoneRecord;
    // The page test sends this as the sort column, so it has to name the column that name() reads,
    // or the expected page order breaks.
    static constexpr const char *kSort = "name";
    static Record make(const std::string &name, int i) {
        Record r;
        r.name = name;
        r.max_users = 10 + i;
        return r;
    }
    static void change(Record &r) {
        // Appending keeps "Rt bravo changed" between "Rt alpha" and "Rt charlie" in sort order and
        // still findable by "bravo"; the shared test depends on both.
        r.name += " changed";
        r.max_users += 100;
    }
    static std::string name(const Record &r) { return r.name; }
    static void expect_same(const Record &a, const Record &b) {
        EXPECT_EQ(a.id, b.id);
        EXPECT_EQ(a.name, b.name);
        EXPECT_EQ(a.max_users, b.max_users);
        // Checked on b alone, which is the record read back: nobody stands in the new zone and its
        // offset was never set.
        EXPECT_EQ(b.population, 0);
        EXPECT_EQ(b.population_offset, 0);
    }
    static bool create(Record &r) { return db_zone_create(r); }
    static bool update(Record &r) { return db_zone_update(r); }
    static bool get(std::int64_t id, Record &r) { return db_zone_get(id, r); }
    static bool get_all(std::vector<Record> &all) { return db_zone_get_all(db_collect(all)); }
    static bool count(std::int64_t &n) { return db_zone_count(n); }
    static bool remove(std::int64_t id) { return db_zone_delete(id); }
    static bool remove_list(const std::vector<std::int64_t> &ids) { return db_zone_delete_list(ids); }
    static bool search(const std::string &s, std::vector<Record> &found) {
        return db_zone_search(s, db_collect(found));
    }
    static DbPage page(const PageRequest &p, std::vector<Record> &found, std::int64_t &pages) {
        return db_zone_page(p, db_collect(found), pages);
    }
};

struct UserTraits {
    using Record = UserRecord;
    static constexpr const char *kSort = "lastname";
    static Record make(const std::string &name, int i) {
        Record r;
        r.title = i;
        r.firstname = "First";
        r.lastname = name;
        r.company = "Company " + std::to_string(i);
        r.notes = "notes";
        // The pin column is unique, so the pin is built from the name, which differs for each of
        // the three records.
        r.pin = "pin-" + name;
        r.telno = "+32 " + std::to_string(i);
        r.email = std::to_string(i) + "@example.test";
        r.cur_position = 0;
        r.temp_start = 1000 + i;
        r.temp_stop = 2000 + i;
        // Id 0 marks a badge that does not exist yet; creating the user creates it under a code
        // made from the name.
        r.badges = {{0, name + "-badge"}};
        return r;
    }
    static void change(Record &r) {
        // The name changes first, so the added badge gets the code "Rt bravo changed-second" while
        // the existing one keeps "Rt bravo-badge".
        r.lastname += " changed";
        r.title = 7;
        // The update has to take a stored PIN back to none, and that must read as an empty string
        // again.
        r.pin.clear();
        r.notes = "other notes";
        r.temp_start = r.temp_stop = 0;
        r.badges.push_back({0, r.lastname + "-second"});
    }
    static std::string name(const Record &r) { return r.lastname; }
    static void expect_same(const Record &a, const Record &b) {
        EXPECT_EQ(a.id, b.id);
        EXPECT_EQ(a.title, b.title);
        EXPECT_EQ(a.firstname, b.firstname);
        EXPECT_EQ(a.lastname, b.lastname);
        EXPECT_EQ(a.company, b.company);
        EXPECT_EQ(a.notes, b.notes);
        EXPECT_EQ(a.pin, b.pin);
        EXPECT_EQ(a.telno, b.telno);
        EXPECT_EQ(a.email, b.email);
        EXPECT_EQ(a.cur_position, b.cur_position);
        EXPECT_EQ(a.temp_start, b.temp_start);
        EXPECT_EQ(a.temp_stop, b.temp_stop);
        // Sets make the comparison independent of the order in which badges come back. The ids are
        // part of it, so create and update must write the ids of new badges into the caller's
        // record; otherwise a keeps id 0 and the sets differ.
        std::set<std::pair<std::int64_t, std::string>> wanted, got;
        for (const UserBadge &badge : a.badges)
            wanted.insert({badge.id, badge.code});
        for (const UserBadge &badge : b.badges)
            got.insert({badge.id, badge.code});
        EXPECT_EQ(wanted, got);
    }
    static bool create(Record &r) { return db_user_create(r); }
    static bool update(Record &r) { return db_user_update(r); }
    static bool get(std::int64_t id, Record &r) { return db_user_get(id, r); }
    static bool get_all(std::vector<Record> &all) { return db_user_get_all(db_collect(all)); }
    static bool count(std::int64_t &n) { return db_user_count(n); }
    static bool remove(std::int64_t id) { return db_user_delete(id); }
    static bool remove_list(const std::vector<std::int64_t> &ids) { return db_user_delete_list(ids); }
    static bool search(const std::string &s, std::vector<Record> &found) {
        return db_user_search(s, db_collect(found));
    }
    static DbPage page(const PageRequest &p, std::vector<Record> &found, std::int64_t &pages) {
        return db_user_page(p, db_collect(found), pages);
    }
};

struct BadgeTraits {
    using Record = BadgeRecord;
    static constexpr const char *kSort = "code";
    static Record make(const std::string &name, int i) {
        Record r;
        r.code = name;
        r.type = i;
        r.active = i % 2 == 0;
        return r;
    }
    static void change(Record &r) {
        r.code += " changed";
        r.type = 9;
        r.active = !r.active;
    }
    static std::string name(const Record &r) { return r.code; }
    static void expect_same(const Record &a, const Record &b) {
        EXPECT_EQ(a.id, b.id);
        EXPECT_EQ(a.code, b.code);
        EXPECT_EQ(a.type, b.type);
        EXPECT_EQ(a.active, b.active);
        EXPECT_EQ(a.user, b.user);
        // make() sets no owner, so the owner fields of the record read back must show their
        // no-owner values: -1 for the title and an empty first name.
        EXPECT_EQ(b.user_title, -1) << "no owner";
        EXPECT_EQ(b.user_firstname, "");
    }
    static bool create(Record &r) { return db_badge_create(r); }
    static bool update(Record &r) { return db_badge_update(r); }
    static bool get(std::int64_t id, Record &r) { return db_badge_get(id, r); }
    static bool get_all(std::vector<Record> &all) { return db_badge_get_all(db_collect(all)); }
    static bool count(std::int64_t &n) { return db_badge_count(n); }
    static bool remove(std::int64_t id) { return db_badge_delete(id); }
    static bool remove_list(const std::vector<std::int64_t> &ids) { return db_badge_delete_list(ids); }
    static bool search(const std::string &s, std::vector<Record> &found) {
        return db_badge_search(s, db_collect(found));
    }
    static DbPage page(const PageRequest &p, std::vector<Record> &found, std::int64_t &pages) {
        return db_badge_page(p, db_collect(found), pages);
    }
};

struct GroupTraits {
    using Record = GroupRecord;
    static constexpr const char *kSort = "grp.name";
    static Record make(const std::string &name, int i) {
        Record r;
        r.name = name;
        r.apb_type = i;
        r.apb_enabled = true;
        r.apb_retries = 2;
        // Above the 32-bit range, so a value cut to 32 bits anywhere on the way to the database
        // and back fails the comparison.
        r.apb_retry_time = 5000000000LL + i;
        r.apb_blanking_time = 30;
        r.apb_reset_time = 40;
        r.apb_strict_zone_check = true;
        r.max_members = 5;
        r.portal_access = i == 1;
        // Links the group to zone 0, which exists in a fresh schema; the name stays empty here
        // because the read fills it in from the zone.
        r.zones = {{0, ""}};
        return r;
    }
    static void change(Record &r) {
        r.name += " changed";
        r.apb_enabled = false;
        r.max_members = 2147483647;
        // With the list empty, the update has to remove the stored link to zone 0 rather than
        // leave it alone.
        r.zones.clear();
    }
    static std::string name(const Record &r) { return r.name; }
    static void expect_same(const Record &a, const Record &b) {
        EXPECT_EQ(a.id, b.id);
        EXPECT_EQ(a.name, b.name);
        EXPECT_EQ(a.apb_type, b.apb_type);
        EXPECT_EQ(a.apb_enabled, b.apb_enabled);
        EXPECT_EQ(a.apb_retries, b.apb_retries);
        EXPECT_EQ(a.apb_retry_time, b.apb_retry_time);
        EXPECT_EQ(a.apb_blanking_time, b.apb_blanking_time);
        EXPECT_EQ(a.apb_reset_time, b.apb_reset_time);
        EXPECT_EQ(a.apb_strict_zone_check, b.apb_strict_zone_check);
        EXPECT_EQ(a.max_members, b.max_members);
        EXPECT_EQ(a.portal_access, b.portal_access);
        // Fatal, because the loop below indexes b.zones by the size of a.zones. It leaves this
        // function alone; the calling test goes on.
        ASSERT_EQ(a.zones.size(), b.zones.size());
        for (std::size_t i = 0; i < a.zones.size(); ++i)
            EXPECT_EQ(a.zones[i].id, b.zones[i].id);
        // a holds the empty name given to make(), so the name is checked against the text of zone
        // 0 instead. Linking another zone first in make() would need another text here.
        if (!b.zones.empty()) {
            EXPECT_EQ(b.zones[0].name, "Uncontrolled");
        }
    }
    static bool create(Record &r) { return db_group_create(r); }
    static bool update(Record &r) { return db_group_update(r); }
    static bool get(std::int64_t id, Record &r) { return db_group_get(id, r); }
    static bool get_all(std::vector<Record> &all) { return db_group_get_all(db_collect(all)); }
    static bool count(std::int64_t &n) { return db_group_count(n); }
    static bool remove(std::int64_t id) { return db_group_delete(id); }
    static bool remove_list(const std::vector<std::int64_t> &ids) { return db_group_delete_list(ids); }
    static bool search(const std::string &s, std::vector<Record> &found) {
        return db_group_search(s, db_collect(found));
    }
    static DbPage page(const PageRequest &p, std::vector<Record> &found, std::int64_t &pages) {
        return db_group_page(p, db_collect(found), pages);
    }
};

struct ScheduleTraits {
    using Record = ScheduleRecord;
    static constexpr const char *kSort = "schedule.name";
    static Record make(const std::string &name, int i) {
        Record r;
        r.name = name;
        r.enabled = i % 2 == 1;
        // Record 1 gets the text [{"start":1}], and change() replaces it with an empty array. The
        // comparison is on the exact text, so the stored string must not be reformatted.
        r.periods = R"([{"start":)" + std::to_string(i) + "}]";
        return r;
    }
    static void change(Record &r) {
        r.name += " changed";
        r.enabled = !r.enabled;
        r.periods = "[]";
    }
    static std::string name(const Record &r) { return r.name; }
    static void expect_same(const Record &a, const Record &b) {
        EXPECT_EQ(a.id, b.id);
        EXPECT_EQ(a.name, b.name);
        EXPECT_EQ(a.enabled, b.enabled);
        EXPECT_EQ(a.periods, b.periods);
    }
    static bool create(Record &r) { return db_schedule_create(r); }
    static bool update(Record &r) { return db_schedule_update(r); }
    static bool get(std::int64_t id, Record &r) { return db_schedule_get(id, r); }
    static bool get_all(std::vector<Record> &all) { return db_schedule_get_all(db_collect(all)); }
    static bool count(std::int64_t &n) { return db_schedule_count(n); }
    static bool remove(std::int64_t id) { return db_schedule_delete(id); }
    static bool remove_list(const std::vector<std::int64_t> &ids) { return db_schedule_delete_list(ids); }
    static bool search(const std::string &s, std::vector<Record> &found) {
        return db_schedule_search(s, db_collect(found));
    }
    static DbPage page(const PageRequest &p, std::vector<Record> &found, std::int64_t &pages) {
        return db_schedule_page(p, db_collect(found), pages);
    }
};

struct CameraTraits {
    using Record = CameraRecord;
    static constexpr const char *kSort = "name";
    static Record make(const std::string &name, int i) {
        Record r;
        r.name = name;
        r.display_on_control_page = true;
        // The order is alias, url, auth, username, password. The two streams differ in all five,
        // so columns swapped between video and still are noticed.
        r.video = {"v" + std::to_string(i), "rtsp://cam/" + std::to_string(i), 1, "vu", "vp"};
        r.still = {"s" + std::to_string(i), "http://cam/still", 2, "su", "sp"};
        // No passage with this id is created by the test, so the camera row has to keep the number
        // without one.
        r.passage = 77;
        r.zone = 0;
        return r;
    }
    static void change(Record &r) {
        r.name += " changed";
        r.video.url = "rtsp://other";
        r.still.auth = 3;
        r.display_on_control_page = false;
    }
    static std::string name(const Record &r) { return r.name; }
    static void expect_same_stream(const CameraStream &a, const CameraStream &b) {
        EXPECT_EQ(a.alias, b.alias);
        EXPECT_EQ(a.url, b.url);
        EXPECT_EQ(a.auth, b.auth);
        EXPECT_EQ(a.username, b.username);
        EXPECT_EQ(a.password, b.password);
    }
    static void expect_same(const Record &a, const Record &b) {
        EXPECT_EQ(a.id, b.id);
        EXPECT_EQ(a.name, b.name);
        EXPECT_EQ(a.display_on_control_page, b.display_on_control_page);
        expect_same_stream(a.video, b.video);
        expect_same_stream(a.still, b.still);
        EXPECT_EQ(a.passage, b.passage);
        EXPECT_EQ(a.zone, b.zone);
    }
    static bool create(Record &r) { return db_camera_create(r); }
    static bool update(Record &r) { return db_camera_update(r); }
    static bool get(std::int64_t id, Record &r) { return db_camera_get(id, r); }
    static bool get_all(std::vector<Record> &all) { return db_camera_get_all(db_collect(all)); }
    static bool count(std::int64_t &n) { return db_camera_count(n); }
    static bool remove(std::int64_t id) { return db_camera_delete(id); }
    static bool remove_list(const std::vector<std::int64_t> &ids) { return db_camera_delete_list(ids); }
    static bool search(const std::string &s, std::vector<Record> &found) {
        return db_camera_search(s, db_collect(found));
    }
    static DbPage page(const PageRequest &p, std::vector<Record> &found, std::int64_t &pages) {
        return db_camera_page(p, db_collect(found), pages);
    }
};

struct CounterTraits {
    using Record = CounterRecord;
    static constexpr const char *kSort = "counter.name";
    static Record make(const std::string &name, int i) {
        Record r;
        r.name = name;
        // Past the 32-bit range; change() then brings record 1 down to 3.
        r.value = 5000000000LL + i;
        return r;
    }
    static void change(Record &r) {
        r.name += " changed";
        r.value = 3;
    }
    static std::string name(const Record &r) { return r.name; }
    static void expect_same(const Record &a, const Record &b) {
        EXPECT_EQ(a.id, b.id);
        EXPECT_EQ(a.name, b.name);
        EXPECT_EQ(a.value, b.value);
    }
    static bool create(Record &r) { return db_counter_create(r); }
    static bool update(Record &r) { return db_counter_update(r); }
    static bool get(std::int64_t id, Record &r) { return db_counter_get(id, r); }
    static bool get_all(std::vector<Record> &all) { return db_counter_get_all(db_collect(all)); }
    static bool count(std::int64_t &n) { return db_counter_count(n); }
    static bool remove(std::int64_t id) { return db_counter_delete(id); }
    static bool remove_list(const std::vector<std::int64_t> &ids) { return db_counter_delete_list(ids); }
    static bool search(const std::string &s, std::vector<Record> &found) {
        return db_counter_search(s, db_collect(found));
    }
    static DbPage page(const PageRequest &p, std::vector<Record> &found, std::int64_t &pages) {
        return db_counter_page(p, db_collect(found), pages);
    }
};

template <typename Traits> class RoundTrip : public AccessDbTest {};

using Entities =
    ::testing::Types<ZoneTraits, UserTraits, BadgeTraits, GroupTraits, ScheduleTraits, CameraTraits, CounterTraits>;
// Runs the test below once for each type in Entities; a new entity needs a traits struct with the
// same static functions and a place in that list.
TYPED_TEST_SUITE(RoundTrip, Entities);

// T has to be written out at the call, as in names<T>(found), because it cannot be deduced from
// the nested Record type. The order of the records is kept, which the search and page checks rely
// on.
template <typename T> std::vector<std::string> names(const std::vector<typename T::Record> &records) {
    std::vector<std::string> out;
    for (const auto &r : records)
        out.push_back(T::name(r));
    return out;
}

// The steps build on each other: the update renames record 1, later searches and pages expect the
// new name, and the deletes at the end bring the count back to its start.
TYPED_TEST(RoundTrip, CreateGetUpdateSearchPageDelete) {
    using T = TypeParam;
    using Record = typename T::Record;
    // Later counts are compared with this one and not with 0, since a fresh schema can already
    // hold rows, such as zone 0. The initial -1 keeps an unwritten result apart from a real count.
    std::int64_t before = -1;
    ASSERT_TRUE(T::count(before));

    std::vector<Record> records{T::make("Rt alpha", 0), T::make("Rt bravo", 1), T::make("Rt charlie", 2)};
    std::set<std::int64_t> ids;
    // By reference, because create stores the new id in the record, and the later gets, updates
    // and deletes use it.
    for (Record &r : records) {
        // The this-> is required: the base class depends on the template parameter, so a bare
        // log_text() would not be found.
        ASSERT_TRUE(T::create(r)) << this->log_text();
        EXPECT_NE(r.id, 0);
        ids.insert(r.id);
    }
    EXPECT_EQ(ids.size(), 3u);
    std::int64_t after = -1;
    ASSERT_TRUE(T::count(after));
    EXPECT_EQ(after, before + 3);

    for (const Record &r : records) {
        Record read;
        ASSERT_TRUE(T::get(r.id, read));
        T::expect_same(r, read);
    }
    Record unknown;
    // The set is sorted, so this is one above the largest id just created. An unknown id is no
    // error: get returns true and the id is 0, so callers have to test the id.
    ASSERT_TRUE(T::get(*ids.rbegin() + 1, unknown));
    EXPECT_EQ(unknown.id, 0);

    T::change(records[1]);
    ASSERT_TRUE(T::update(records[1])) << this->log_text();
    Record changed;
    ASSERT_TRUE(T::get(records[1].id, changed));
    T::expect_same(records[1], changed);

    std::vector<Record> all;
    ASSERT_TRUE(T::get_all(all));
    EXPECT_EQ(static_cast<std::int64_t>(all.size()), after);

    // The search rules by example: a word matches inside the name, a quoted text matches as one
    // phrase without regard to case, and separate words must all occur in the same record, though
    // not side by side. So "charlie alpha" finds nothing, as no record has both, while "Rt
    // changed" finds "Rt bravo changed".
    struct Search {
        const char *text;
        std::vector<std::string> names;
    } searches[] = {
        {"bravo", {"Rt bravo changed"}},
        {"'rt charlie'", {"Rt charlie"}},
        {"charlie alpha", {}},
        {"Rt changed", {"Rt bravo changed"}},
    };
    for (const Search &s : searches) {
        std::vector<Record> found;
        ASSERT_TRUE(T::search(s.text, found)) << s.text;
        EXPECT_EQ(names<T>(found), s.names) << s.text;
    }
    std::vector<Record> found;
    // The quotes keep the trailing space as part of the phrase; the three names of this test match
    // and the rows from before do not.
    ASSERT_TRUE(T::search("'Rt '", found));
    EXPECT_EQ(found.size(), 3u);
    // Search has to return complete records, child lists included, and not a shorter form than get
    // does. The order of the result is not assumed, so the changed record is picked by id.
    for (const Record &r : found)
        if (r.id == records[1].id)
            T::expect_same(records[1], r);

    // Order 2 sorts ascending and 1 descending. Three matches at two per page give two pages:
    // ascending, page 1 holds alpha and bravo, page 2 charlie alone. Page 3 lies past the end and
    // yields an empty list, not an error, with the page count still 2.
    struct Page {
        std::int64_t number;
        int order;
        std::vector<std::string> names;
    } pages[] = {
        {1, 2, {"Rt alpha", "Rt bravo changed"}},
        {2, 2, {"Rt charlie"}},
        {1, 1, {"Rt charlie", "Rt bravo changed"}},
        {3, 2, {}},
    };
    for (const Page &p : pages) {
        PageRequest request;
        request.page_number = p.number;
        request.items_per_page = 2;
        request.sort_rules = {{T::kSort, p.order}};
        // Keeps other rows out of the pages. For zones, "Uncontrolled" would otherwise follow "Rt
        // charlie" on ascending page 2 and lead the descending page 1.
        request.searchstring = "'Rt '";
        std::vector<Record> page;
        std::int64_t page_count = -1;
        ASSERT_EQ(T::page(request, page, page_count), DbPage::ok) << this->log_text();
        EXPECT_EQ(page_count, 2);
        EXPECT_EQ(names<T>(page), p.names) << "page " << p.number;
    }

    ASSERT_TRUE(T::remove(records[0].id));
    Record gone;
    ASSERT_TRUE(T::get(records[0].id, gone));
    EXPECT_EQ(gone.id, 0);
    ASSERT_TRUE(T::remove_list({records[1].id, records[2].id}));
    std::int64_t last = -1;
    ASSERT_TRUE(T::count(last));
    // Back at the starting count, so the deletes took the three records and no others.
    EXPECT_EQ(last, before);
    // An empty list is valid input and must report success.
    ASSERT_TRUE(T::remove_list({}));
}

} // namespace
