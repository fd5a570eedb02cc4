// Plate tickets over the real access database: entries make tickets, exits
// find them exactly or within the template's accuracy and use them up; the
// nearest plate wins and ties go to the first row; the hourly purge.
#include "db_test_support.hpp"

#include "db/records.h"
#include "dblink/members.h"
#include "ticket/ticket_anpr.h"
#include "ticket/ticket_db.h"
#include "ticket/tickets.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

namespace {

// The first three are zones and the last is the passage; make_template lists 12 and 13 as allowed,
// so 11 plays the street outside.
constexpr std::int64_t kStreet = 11, kCarPark = 12, kInner = 13, kPassage = 21;

// Reports no members: the handler is never called.
int no_members(mdbp_member_handler, void *) { return 1; }

// Fixture with one passage between street and car park and one reader. A test calls make_template
// first, which points the reader at a new template, then seeds rows with plate_ticket or drives
// the real decision through entry and exit, and checks the ticket table with SQL.
class PlateTickets : public orvo_test::AccessDbTest {
  protected:
    void SetUp() override {
        AccessDbTest::SetUp();
        if (HasFatalFailure())
            return;
        passage_.id = kPassage;
        passage_.name = "Lane";
        passage_.zone_1.id = kStreet;
        passage_.zone_1.name = "Street";
        passage_.zone_2.id = kCarPark;
        passage_.zone_2.name = "Car park";
        reader_.id = 31;
        reader_.zone = kStreet;
    }

    // Each call makes another template and switches the reader to it. Lookups go by template id,
    // so tickets made under the previous template no longer count for the decisions that follow.
    std::int64_t make_template(std::int64_t accuracy, std::int64_t option = 0, bool free_exit = false) {
        TicketTemplateRecord tpl;
        tpl.name = "Plates";
        tpl.type = TICKET_TYPE_ANPR;
        tpl.title = "Car park";
        tpl.f.ints[ONLINE_FREE_TIME] = 600;
        tpl.f.ints[ONLINE_LEAVE_TIME] = 600;
        tpl.f.ints[ANPR_ACCURACY] = accuracy;
        tpl.f.ints[ANPR_CREATION_OPTION] = option;
        tpl.f.ints[ANPR_FREE_EXIT] = free_exit ? 1 : 0;
        tpl.allowed_zones = {kCarPark, kInner};
        EXPECT_TRUE(db_ticket_template_create(tpl));
        reader_.ticket_template = tpl.id;
        return tpl.id;
    }

    // Puts a row straight into the table, so a test can pick its id and age. The ticket belongs to
    // the reader's current template, which is why make_template has to come first.
    void plate_ticket(std::int64_t id, const std::string &plate, std::int64_t valid_from) {
        ASSERT_TRUE(run("INSERT INTO ticket (id, template, created, int_field_1, int_field_2, txt_field_0) VALUES (" +
                        std::to_string(id) + ", " + std::to_string(reader_.ticket_template) + ", " +
                        std::to_string(valid_from) + ", " + std::to_string(valid_from) + ", " +
                        std::to_string(valid_from) + ", '" + plate + "')"));
    }

    // Direction comes from the zone order alone: street to car park enters the allowed zones, the
    // reverse leaves them.
    int entry(const std::string &plate) { return ticket_anpr_decide(reader_, plate, passage_, kStreet, kCarPark, now()); }
    int exit(const std::string &plate) { return ticket_anpr_decide(reader_, plate, passage_, kCarPark, kStreet, now()); }
    std::int64_t tickets_with(const std::string &plate) {
        return number("SELECT COUNT(*) FROM ticket WHERE txt_field_0 = '" + plate + "'");
    }
    static std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

    ReaderRecord reader_;
    PassageRecord passage_;
};

TEST_F(PlateTickets, EntryMakesATicketAndAnExitOneCharacterOffUsesItUp) {
    make_template(1);
    ASSERT_EQ(entry("AB123CO"), TICKET_ANPR_GRANT);
    EXPECT_EQ(tickets_with("AB123CO"), 1);
    EXPECT_EQ(number("SELECT int_field_3 FROM ticket WHERE txt_field_0 = 'AB123CO'"), kStreet);
    // The read plate ends in D where the stored one ends in O, which is distance 1 and within the
    // accuracy of 1.
    EXPECT_EQ(exit("AB123CD"), TICKET_ANPR_GRANT);
    EXPECT_EQ(tickets_with("AB123CO"), 0);
    // Nothing left to leave with.
    EXPECT_EQ(exit("AB123CD"), TICKET_ANPR_DENY);
}

TEST_F(PlateTickets, ExitLookupsByAccuracy) {
    struct Case {
        const char *what;
        std::int64_t accuracy;
        const char *stored, *read;
        int result;
    } cases[] = {
        {"exact plate", 0, "AB123CO", "AB123CO", TICKET_ANPR_GRANT},
        {"one off, exact only", 0, "AB123CO", "AB123CD", TICKET_ANPR_DENY},
        {"one off, accuracy 1", 1, "AB123CO", "AB123CD", TICKET_ANPR_GRANT},
        {"two off, accuracy 1", 1, "AB123CO", "AB124CD", TICKET_ANPR_DENY},
        {"two off, accuracy 2", 2, "AB123CO", "AB124CD", TICKET_ANPR_GRANT},
        {"other case, exact only", 0, "AB123CO", "ab123co", TICKET_ANPR_DENY},
        {"other case, fuzzy at distance 0", 1, "AB123CO", "ab123co", TICKET_ANPR_GRANT},
    };
    std::int64_t id = 1000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The table is emptied per case, so the count after the exit speaks for this case's ticket
        // alone.
        ASSERT_TRUE(run("DELETE FROM ticket"));
        make_template(c.accuracy);
        plate_ticket(++id, c.stored, now());
        EXPECT_EQ(exit(c.read), c.result);
        // A granted exit deletes the row and a refused one must leave it, so the count is checked
        // along with the answer.
        EXPECT_EQ(tickets_with(c.stored), c.result == TICKET_ANPR_GRANT ? 0 : 1);
    }
}

TEST_F(PlateTickets, NearestPlateWinsAndTiesGoToTheFirstRow) {
    const std::int64_t tpl = make_template(2);
    // Inserted out of id order: the row order decides, not the insert.
    plate_ticket(300, "AB123CX", now());
    plate_ticket(100, "AB123CY", now());
    // Against AB123CZ this plate differs in the first and fifth characters, distance 2, while
    // tickets 100 and 300 are at 1. The tie between those two goes to 100.
    plate_ticket(200, "XB128CZ", now());
    TicketRecord found;
    bool hit = false;
    ASSERT_TRUE(ticket_plate_fuzzy(tpl, "AB123CZ", 2, found, hit));
    ASSERT_TRUE(hit);
    EXPECT_EQ(found.id, 100);
    plate_ticket(400, "AB123C", now());
    ASSERT_TRUE(ticket_plate_fuzzy(tpl, "AB123C", 2, found, hit));
    EXPECT_EQ(found.id, 400); // distance 0 beats the earlier rows at 1
    // Each stored plate is more than 2 edits away. That is still a successful lookup, with hit set
    // to false.
    ASSERT_TRUE(ticket_plate_fuzzy(tpl, "ZZ999ZZ", 2, found, hit));
    EXPECT_FALSE(hit);
}

TEST_F(PlateTickets, EntryRules) {
    make_template(1);
    plate_ticket(500, "CAR0001", now() - 100);
    // A second entry while the ticket exists and anti-passback is on.
    passage_.apb_active = true;
    // The exact plate is found, so anti-passback refuses the entry and the count stays at 1.
    EXPECT_EQ(entry("CAR0001"), TICKET_ANPR_DENY);
    EXPECT_EQ(tickets_with("CAR0001"), 1);
    // Without anti-passback a new ticket is made; the similar one takes its
    // times.
    passage_.apb_active = false;
    // CAR0002 is one character from CAR0001, so the fuzzy lookup finds ticket 500. With
    // anti-passback off that does not stop the entry, and the sync afterwards moves the valid-from
    // time of ticket 500 from 100 seconds ago to that of the new ticket.
    EXPECT_EQ(entry("CAR0002"), TICKET_ANPR_GRANT);
    EXPECT_EQ(number("SELECT int_field_1 FROM ticket WHERE id = 500"),
              number("SELECT int_field_1 FROM ticket WHERE txt_field_0 = 'CAR0002'"));
    // Moving inside the car park needs a ticket; neither zone inside is no
    // business of the plate tickets.
    EXPECT_EQ(ticket_anpr_decide(reader_, "CAR0001", passage_, kCarPark, kInner, now()), TICKET_ANPR_GRANT);
    EXPECT_EQ(ticket_anpr_decide(reader_, "NOBODY1", passage_, kCarPark, kInner, now()), TICKET_ANPR_DENY);
    // Neither 11 nor 99 is an allowed zone, so the call is refused before the plate is looked up.
    EXPECT_EQ(ticket_anpr_decide(reader_, "CAR0001", passage_, kStreet, 99, now()), TICKET_ANPR_DENY);
    // Print and scan waits for the printer; scan and print finds none here.
    make_template(0, 1);
    EXPECT_EQ(entry("CAR0003"), TICKET_ANPR_PENDING);
    make_template(0, 2);
    EXPECT_EQ(entry("CAR0003"), TICKET_ANPR_DENY);
    EXPECT_EQ(tickets_with("CAR0003"), 0);
    // Free exit without a ticket.
    make_template(0, 0, true);
    EXPECT_EQ(exit("UNKNOWN"), TICKET_ANPR_GRANT);
    // A reader whose template is not a plate template.
    reader_.ticket_template = 1; // the seeded user QR template
    EXPECT_EQ(entry("CAR0004"), TICKET_ANPR_DENY);
}

TEST_F(PlateTickets, ExitAfterTheFreeTimeNeedsPayment) {
    make_template(0);
    // The template gives 600 seconds of free time, so 601 seconds is just past it.
    plate_ticket(600, "LATE001", now() - 601);
    EXPECT_EQ(exit("LATE001"), TICKET_ANPR_DENY);
    // A refused exit must keep the ticket, otherwise the driver could not pay and leave with it.
    EXPECT_EQ(tickets_with("LATE001"), 1);
    // After the change to state 3, made at the current time, the same ticket opens the exit and is
    // used up.
    ASSERT_TRUE(db_ticket_set_state(600, 3, now()));
    EXPECT_EQ(exit("LATE001"), TICKET_ANPR_GRANT);
    EXPECT_EQ(tickets_with("LATE001"), 0);
}

TEST_F(PlateTickets, HourlyPurgeRemovesTicketsAtOrBeforeTheAge) {
    make_template(0);
    members_set_status_source(no_members);
    // One fixed time serves both the rows and the purge, so a clock tick in between cannot shift
    // the boundary.
    const std::int64_t t = now();
    plate_ticket(701, "OLD0001", t - 1000);
    plate_ticket(702, "EDGE001", t - 500);
    plate_ticket(703, "NEW0001", t - 499);
    ASSERT_TRUE(run("UPDATE ticket_config SET autopurge = 0, autopurge_age = 500"));
    // With autopurge off the round returns false and removes nothing, even though two tickets are
    // old enough.
    EXPECT_FALSE(tickets_autopurge_round("0011223344556677", t));
    EXPECT_EQ(number("SELECT COUNT(*) FROM ticket"), 3);
    ASSERT_TRUE(run("UPDATE ticket_config SET autopurge = 1"));
    // The limit is t - 500: ticket 701 is older and 702 exactly on it, so both go, while 703 is
    // one second younger and stays.
    EXPECT_TRUE(tickets_autopurge_round("0011223344556677", t));
    // With one row left, group_concat yields just its id, so this checks both how many survive and
    // which one.
    EXPECT_EQ(number("SELECT group_concat(id) FROM ticket"), 703);
    members_set_status_source(nullptr);
}

} // namespace
