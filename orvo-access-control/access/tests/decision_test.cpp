// The access decision over the real access database, one table of cases:
// each builds its own zones, passage, reader, user and groups, presents one
// code and checks the reader's feedback, the passage command, the user's
// position afterwards and the event-log entry written.
#include "db_test_support.hpp"

#include "access/decision.h"
#include "access/eventlog.h"
#include "db/badge_db.h"
#include "db/config_db.h"
#include "db/group_db.h"
#include "db/passage_db.h"
#include "db/schedule_db.h"
#include "db/user_db.h"
#include "db/zone_db.h"
#include "hal/hal.h"
#include "olep/olep.h"
#include "people/user_qr.h"

#include <json-c/json.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace {

// The two module ids a reader can carry here. SetUp registers the board hooks under kLocal and
// build gives the passage's output to it; a reader stored under kOther is expected to give no
// signal and no log entry.
constexpr const char *kLocal = "0011223344556677";
constexpr const char *kOther = "8899aabbccddeeff";

// What the board, the module eventing and the event log were asked.
struct Seen {
    // Taken by the three hooks that write here as well as by snapshot() and forget_seen(), so a
    // hook may run on another thread than the test body.
    std::mutex mutex;
    std::vector<int> signals; // 1 granted, 0 denied
    int passage_commands = 0;
    std::vector<std::string> topics;
    struct Entry {
        // reason and evt are -1 when the entry's data has no such key, which lets a case assert
        // their absence.
        int level, origin, type, reason, evt;
        std::string badge, pin, code, barcode;
    };
    std::vector<Entry> entries;
};
// The hooks are plain function pointers, so they reach the recorder through this function-local
// instance. It outlives each case, which is why run_cases has to empty it with forget_seen().
Seen &seen() {
    static Seen instance;
    return instance;
}

// Installed as the board's reader signal. The two numbers before the result are ignored; run_cases
// checks only how many signals came and what they said.
bool board_signal(int, int, bool granted) {
    std::lock_guard lock(seen().mutex);
    seen().signals.push_back(granted ? 1 : 0);
    return true;
}

// Replaces the real sender, so a passage command is recorded and no door is driven. The payload is
// dropped; the topic alone tells a passage command from any other message, and run_cases refuses
// the others.
void olep_capture(const char *topic, const char *, size_t) {
    std::lock_guard lock(seen().mutex);
    seen().topics.push_back(topic);
    if (std::string(topic).find("cmd/passage") != std::string::npos)
        ++seen().passage_commands;
}

std::string text_at(json_object *data, const char *object, const char *key) {
    json_object *o = nullptr;
    json_object *v = nullptr;
    if (object != nullptr && !json_object_object_get_ex(data, object, &o))
        return "<none>";
    if (!json_object_object_get_ex(object != nullptr ? o : data, key, &v))
        return "<none>";
    return json_object_get_string(v);
}

// Returns -1 for a missing key, the same value LogEntry::reason defaults to; a granted entry
// therefore passes only if it carries no reason.
int int_at(json_object *data, const char *key) {
    json_object *v = nullptr;
    return json_object_object_get_ex(data, key, &v) ? json_object_get_int(v) : -1;
}

// Copies what the checks need out of the JSON data while the log is still calling, because the
// test looks at it only after the decision has returned.
void observe_entry(int level, int origin, int type, json_object *data, void *) {
    std::lock_guard lock(seen().mutex);
    seen().entries.push_back({level, origin, type, int_at(data, "reason"), int_at(data, "evt"),
                              text_at(data, "code", "badge"), text_at(data, "code", "pin"),
                              text_at(data, nullptr, "code"), text_at(data, "barcode", "data")});
}

// The recorded data without the mutex: Seen itself cannot be copied because of it, and the checks
// can read this copy without holding a lock.
struct Snapshot {
    std::vector<int> signals;
    int passage_commands = 0;
    std::vector<std::string> topics;
    std::vector<Seen::Entry> entries;
};
// All four members are copied under one lock, so the signals, commands and entries belong to the
// same moment.
Snapshot snapshot() {
    std::lock_guard lock(seen().mutex);
    return {seen().signals, seen().passage_commands, seen().topics, seen().entries};
}

// Called after the installation is built and the code is made, so that messages and entries caused
// by the setup do not count for the case.
void forget_seen() {
    std::lock_guard lock(seen().mutex);
    seen().signals.clear();
    seen().passage_commands = 0;
    seen().topics.clear();
    seen().entries.clear();
}

// Whole seconds, as the user and anti-passback times are stored. Cases call it while arranging and
// again while checking, so their bounds leave room for the seconds that pass in between.
int64_t now() { return static_cast<int64_t>(std::time(nullptr)); }

// Pins the second alone and leaves the other fields at -1. kAlways uses it for second 0 as start
// and second 59 as stop.
std::string time_text(int second) {
    return "{\"second\":" + std::to_string(second) +
           ",\"minute\":-1,\"hour\":-1,\"day_in_week\":-1,\"day_in_month\":-1,\"week\":-1,\"month\":-1,\"year\":-1}";
}
// Active all the time while enabled.
const std::string kAlways = "[{\"repetition\":1,\"start\":" + time_text(0) + ",\"stop\":" + time_text(59) +
                            ",\"days\":[],\"weeks\":[],\"months\":[]}]";

// One schedule linked to a group. active becomes the schedule's enabled flag and allowed the kind
// of link: an active link with allowed false forbids access, and allowing links need at least one
// of them active.
struct ScheduleSpec {
    bool active;
    bool allowed;
};

// One group of the user under test. The defaults give access to zone B at all times, without
// anti-passback; the times are seconds counted from the user's last move.
struct GroupSpec {
    char zone = 'B';
    bool apb_enabled = false;
    // Extra passes within retry_time. With 2 retries a user with 1 attempt used gets through and
    // one with 2 used does not.
    int32_t retries = 0;
    // How long after the last move the extra passes are available: with 60, a move 10 seconds ago
    // still qualifies and one 61 seconds ago does not.
    int64_t retry_time = 0;
    // How long a passback is refused: with 60, a move 30 seconds ago is refused and one 90 seconds
    // ago is let through.
    int64_t blanking_time = 0;
    // Once this much time has passed the passback rule lapses, even if the blanking time is
    // longer: 90 seconds after the move, a reset time of 60 wins over a blanking time of 600.
    int64_t reset_time = 0;
    // Also refuses a user whose stored position is a third zone, neither the reader's nor the
    // destination.
    bool strict = false;
    // Left empty, the group's access is not limited in time.
    std::vector<ScheduleSpec> schedules = {};
};

// A group with anti-passback switched on and the given rules.
GroupSpec apb(GroupSpec g) {
    // The parameter is a copy, so a case can pass a braced list of just the rules it is about and
    // the default group stays as it is.
    g.apb_enabled = true;
    return g;
}

// The installation one case runs in; the defaults grant a badge at a
// reader in zone A of a passage from A to B.
struct Spec {
    // 1 admits only into zone 1, which build makes A, and 2 only into zone 2, which is B. The
    // default 3 leaves the way from A to B open.
    int32_t direction = 3;
    // The passage's own switch; when it is off, the anti-passback rules of the groups do not apply
    // there and a passback leaves last_move as it was.
    bool apb_active = true;
    // The side of the passage the reader is on. The destination is the opposite side, so changing
    // this to B turns the request into one for zone A.
    char reader_zone = 'A';
    bool reader_elsewhere = false;
    bool passage_missing = false;
    int64_t ticket_template = 0;
    int32_t max_users = 100;
    // Added to the number of users counted in zone B, so 9 users and an offset of 1 fill a zone
    // for 10.
    int32_t offset = 0;
    int users_inside = 0; // other users already in the destination
    // The user is in all of these groups and their rules combine: anti-passback and the strict
    // check are on if one group has them on, retries and retry time take the smallest value,
    // blanking and reset time the largest.
    std::vector<GroupSpec> groups{GroupSpec{}};
    // Decides the kind of proof a user QR code gets: the keyed one while this is empty, the one
    // from the password otherwise.
    std::string passwd;
    int64_t temp_start = 0;
    // 0 means the user is not temporary, and temp_start is then ignored even if it lies ahead.
    int64_t temp_stop = 0;
    char position = 'A';
    int64_t last_move_ago = -1; // -1: never moved
    // Extra attempts already used up before the code is presented.
    int32_t attempts = 0;
    std::string badge = "BADGE-1";
    // An owned badge is created with its user and switched off afterwards; one without an owner
    // gets the flag as it is created.
    bool badge_active = true;
    bool badge_owned = true;
    // Every other user of the database has moved just now.
    bool everyone_moved = false;
    GlobalApbRecord global{.enabled = true};
};

// The spec of a case together with the ids the database gave its records. The ids are valid only
// after build(), so arrange gets the bare Spec, while the code and check functions get the World.
struct World {
    Spec spec;
    int64_t zone_a = 0, zone_b = 0, zone_c = 0;
    PassageRecord passage;
    int64_t reader = 0;
    // Read back at the end of build(), so it has the stored password and position from before the
    // decision. For the state afterwards use user_now().
    UserRecord user;
    // Turns the letters of the specs into database ids; a letter other than A, B or C gives 0.
    int64_t zone_of(char z) const { return z == 'A' ? zone_a : z == 'B' ? zone_b : z == 'C' ? zone_c : 0; }
    int64_t reader_zone() const { return zone_of(spec.reader_zone); }
};

enum class Signal { none, granted, denied };

// Reads the user afresh, because the decision changes the database and not w.user. The check is an
// EXPECT since a fatal assertion cannot be used in a function that returns a value.
UserRecord user_now(const World &w) {
    UserRecord u;
    EXPECT_TRUE(db_user_get(w.user.id, u));
    return u;
}

// The code types of a code event.
enum CodeType : int { kCodeText = 1, kCodePin = 2 };

// The entry a case expects in the event log.
struct LogEntry {
    int origin = 0; // 0: no entry at all
    int type = 0;
    int reason = -1; // access denied: the reason; system event: its evt
};
// The numbers below are written out rather than taken from the event log's headers, and are
// compared with the plain numbers the observer receives.
constexpr int kOriginAccess = 1;
constexpr int kOriginSystem = 2;
constexpr int kTypeGranted = 1;
constexpr int kTypeDenied = 2;
constexpr int kTypeSystemEvent = 5;
constexpr int kTypeUnknownBarcode = 9;

constexpr LogEntry kNoEntry{};
constexpr LogEntry kGrantedEntry{kOriginAccess, kTypeGranted};
constexpr LogEntry kUnknownBarcodeEntry{kOriginAccess, kTypeUnknownBarcode};
// The reason matters only for this type; the other access entries keep -1 and so require that none
// was logged.
constexpr LogEntry denied(eventlog_denial_reason reason) { return {kOriginAccess, kTypeDenied, reason}; }
// For a code that leads to no usable user, the type itself says what was wrong with it, so there
// is no reason to compare.
constexpr LogEntry code_entry(eventlog_code_entry type) { return {kOriginAccess, type}; }
// Puts the event number in the reason slot. run_cases compares it with evt instead when the origin
// is kOriginSystem.
constexpr LogEntry system_event(eventlog_system_event evt) { return {kOriginSystem, kTypeSystemEvent, evt}; }

// The text equals the default of Spec::badge. A case that changes the badge has to supply its own
// code function as well, or it presents a code nobody has.
std::string badge(World &) { return "BADGE-1"; }
// The same PIN build() gives the user under test.
std::string pin(World &) { return "4711"; }

// One row of the tables. The rows use designated initialisers, which must keep the order of these
// members; whatever a row leaves out keeps its default, so an outcome left out means no signal, a
// closed passage, the user in zone A and no entry.
struct Case {
    const char *name;
    // Changes to the default installation (a badge at a reader in zone A of
    // a passage from A to B).
    std::function<void(Spec &)> arrange = [](Spec &) {};
    // The code presented, and its type.
    std::function<std::string(World &)> code = badge;
    // Passed to the decision along with the code; a PIN has to set kCodePin, since the text alone
    // does not tell it from a badge.
    int type = kCodeText;
    // What follows: the reader's feedback, whether the passage opens once,
    // where the user is afterwards and the entry written.
    Signal signal = Signal::none;
    bool opens = false;
    // The zone letter expected to be stored for the user afterwards. A refused passback has to say
    // B here, because that is where the user already was.
    char position = 'A';
    LogEntry entry;
    // Runs last, once the common checks are done and case_log() holds the lines of this case.
    std::function<void(World &)> check = nullptr;
    // Lines the decision logs.
    std::vector<std::string> logged = {};
};

// What the daemon logged during the case being decided.
std::string &case_log() {
    // Replaced for each case by run_cases just before the expected lines and the check look at it.
    static std::string text;
    return text;
}

// Pass a user as it is stored now, since the proof depends on the password in the record. Changing
// the password after this call leaves a code with an outdated proof, which two cases rely on.
std::string qr_for(const UserRecord &user) {
    std::string code = user_qr_make(user);
    EXPECT_EQ(code.size(), kUserQrLength);
    return code;
}

// The id digits of a user QR code with a proof of the caller's.
std::string qr_with_proof(int64_t id, const std::string &proof) {
    // 16 hexadecimal digits and the terminating zero.
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(id));
    std::string code = "ACSQR";
    // Each id digit is followed by a filler character. Id 0x7fff123 is padded to 0000000007fff123
    // and becomes 07, 07 and so on up to 37. With the 5 letters in front and a proof of 9
    // characters that makes 5 + 32 + 9 = 46 characters, one more than the badge of 45 characters
    // that also starts with ACSQR.
    for (char d : std::string(digits)) {
        code += d;
        code += '7';
    }
    return code + proof;
}

// Connects the access database of the base fixture with the three hooks and builds an installation
// per case. The tables are static members and the cases of one table share a single database.
class Decision : public orvo_test::AccessDbTest {
  protected:
    void SetUp() override {
        AccessDbTest::SetUp();
        // A fatal assertion in the base SetUp returns only from that function, so the failure has
        // to be asked for here before anything relies on the database.
        if (HasFatalFailure())
            return;
        // Value-initialised, so the reader signal is the one operation this board provides.
        hal_board_ops ops{};
        ops.access_reader_signal_access = board_signal;
        hal_set_board(kLocal, ops);
        olep_set_sender(olep_capture);
        eventlog_set_observer(observe_entry, nullptr);
    }
    // The hooks are detached before the base fixture takes the database down, so its shutdown is
    // not recorded.
    void TearDown() override {
        eventlog_set_observer(nullptr, nullptr);
        olep_set_sender(nullptr);
        AccessDbTest::TearDown();
    }

    // The id is filled in by the create call. A failure is reported but does not stop here, as the
    // function returns a value.
    static int64_t zone(const std::string &name, int32_t max_users) {
        ZoneRecord z;
        z.name = name;
        z.max_users = max_users;
        EXPECT_TRUE(db_zone_create(z));
        return z.id;
    }

    // The periods cover all of the time, so the enabled flag alone decides whether the schedule is
    // active and the outcome does not depend on when the test runs.
    static int64_t schedule(bool active) {
        ScheduleRecord s;
        s.name = active ? "on" : "off";
        s.enabled = active;
        s.periods = kAlways;
        EXPECT_TRUE(db_schedule_create(s));
        return s.id;
    }

    // Creates the records in the order of their references: zones, passage with reader, groups
    // with schedules, then the user and the badge. A fatal assertion leaves only this function, so
    // the caller must test HasFatalFailure() before using the World.
    static void build(World &w) {
        const Spec &s = w.spec;
        // Zones, passages and groups of earlier cases stay in the database under the same names.
        // The cases are kept apart by the new ids alone, so look records up by id and not by name.
        w.zone_a = zone("A", 100);
        w.zone_b = zone("B", s.max_users);
        w.zone_c = zone("C", 100);
        ASSERT_TRUE(db_zone_set_population_offset(w.zone_b, s.offset));
        PassageRecord &p = w.passage;
        p.name = "P";
        // A is zone 1 and B is zone 2, which gives the direction numbers of the cases their
        // meaning.
        p.zone_1.id = w.zone_a;
        p.zone_2.id = w.zone_b;
        p.direction = s.direction;
        p.type = 1;
        p.apb_active = s.apb_active;
        p.out_pulse = PassageOutput{kLocal, 1, 300};
        ReaderRecord r;
        r.name = "R";
        r.moduleid = s.reader_elsewhere ? kOther : kLocal;
        r.zone = w.reader_zone();
        r.type = 4;
        r.port = 1;
        r.ticket_template = s.ticket_template;
        p.readers.push_back(r);
        ASSERT_TRUE(db_passage_create(p));
        ASSERT_FALSE(p.readers.empty());
        // The reader is created along with the passage, which writes the new id into the record.
        w.reader = p.readers[0].id;
        // Deleted only after creation, so the World keeps an id that once was valid, just as a
        // reader would still report it.
        if (s.passage_missing) {
            ASSERT_TRUE(run("DELETE FROM passage WHERE id = " + std::to_string(p.id)));
        }

        std::vector<GroupRecord> groups;
        for (const GroupSpec &g : s.groups) {
            GroupRecord group;
            // Numbered by the groups made so far: G0, G1 and so on.
            group.name = "G" + std::to_string(groups.size());
            group.apb_enabled = g.apb_enabled;
            group.apb_retries = g.retries;
            group.apb_retry_time = g.retry_time;
            group.apb_blanking_time = g.blanking_time;
            group.apb_reset_time = g.reset_time;
            group.apb_strict_zone_check = g.strict;
            group.zones.push_back({w.zone_of(g.zone), ""});
            // Each link gets a schedule of its own, so two links of a case do not influence each
            // other.
            for (const ScheduleSpec &link : g.schedules)
                group.schedules.push_back({schedule(link.active), link.allowed, ""});
            ASSERT_TRUE(db_group_create(group));
            groups.push_back(group);
        }

        // A reference into the World: the id set by the create call and the final read both end up
        // in w.user.
        UserRecord &u = w.user;
        u.firstname = "Ada";
        u.lastname = "Lovelace";
        u.email = "ada@example.org";
        u.pin = "4711";
        u.cur_position = w.zone_of(s.position);
        u.temp_start = s.temp_start;
        u.temp_stop = s.temp_stop;
        u.passwd = s.passwd;
        for (const GroupRecord &g : groups)
            u.groups.push_back({g.id, g.name});
        if (s.badge_owned)
            u.badges.push_back({0, s.badge});
        ASSERT_TRUE(db_user_create(u));
        // Without an owner the badge cannot come in with the user, so it gets a record of its own,
        // where the active flag can be set directly.
        if (!s.badge_owned) {
            BadgeRecord b;
            b.code = s.badge;
            b.active = s.badge_active;
            ASSERT_TRUE(db_badge_create(b));
        } else if (!s.badge_active) {
            // The badge entered the database through the user record, which was given only its
            // code, so it is switched off afterwards by the id of its owner.
            ASSERT_TRUE(run("UPDATE badge SET active = 0 WHERE user = " + std::to_string(u.id)));
        }
        if (!s.passwd.empty()) {
            ASSERT_TRUE(db_user_set_password(u.id, s.passwd));
        }
        // A negative age is stored as 0, meaning never moved; an age of 30 becomes the time 30
        // seconds ago.
        const int64_t last_move = s.last_move_ago < 0 ? 0 : now() - s.last_move_ago;
        ASSERT_TRUE(db_user_set_position_and_apb(u.id, u.cur_position, s.attempts, last_move));
        // These users have neither groups nor badges; they only add to the number of people in
        // zone B.
        for (int i = 0; i < s.users_inside; ++i) {
            UserRecord other;
            other.firstname = "Other" + std::to_string(i);
            other.cur_position = w.zone_b;
            ASSERT_TRUE(db_user_create(other));
        }
        // The user under test is left out, so the time derived from last_move_ago stays.
        if (s.everyone_moved) {
            ASSERT_TRUE(run("UPDATE user SET last_move = " + std::to_string(now()) + " WHERE id != " +
                            std::to_string(u.id)));
        }
        // Written for each case, because a decision can change this record and a reset of one case
        // would otherwise reach into the next.
        ASSERT_TRUE(db_global_apb_update(s.global));
        // Fetches what was stored by the separate calls above, such as the password that qr_for()
        // needs.
        ASSERT_TRUE(db_user_get(u.id, u));
    }

    static std::vector<Case> cases();
    static std::vector<Case> barcode_cases();
    // barcode selects which of the two entry points gets the codes; the checks are the same for
    // both.
    void run_cases(const std::vector<Case> &table, bool barcode);
};

// Names make a failed comparison readable, where the enum would be printed as a number.
const char *signal_name(Signal s) { return s == Signal::granted ? "granted" : s == Signal::denied ? "denied" : "none"; }

// A row states only how it differs from a granted badge at a reader in A leading to B. For the
// passback cases the user is already stored in B and asks to enter B again; last_move_ago then
// decides which of the times still runs.
std::vector<Case> Decision::cases() {
    return {
        // Who the code names.
        {.name = "badge of a user with access",
         .signal = Signal::granted,
         .opens = true,
         .position = 'B',
         .entry = kGrantedEntry,
         .check = [](World &) { EXPECT_EQ(snapshot().entries.at(0).badge, "BADGE-1"); },
         .logged = {"Ada Lovelace is requesting access to zone B via passage P at reader R\n",
                    "Ada Lovelace has access to B\n"}},
        {.name = "PIN of a user with access",
         .code = pin,
         .type = kCodePin,
         .signal = Signal::granted,
         .opens = true,
         .position = 'B',
         .entry = kGrantedEntry,
         .check =
             [](World &) {
                 EXPECT_EQ(snapshot().entries.at(0).badge, "");
                 EXPECT_EQ(snapshot().entries.at(0).pin, "");
             }},
        {.name = "PIN nobody has, at a reader that takes tickets",
         .arrange = [](Spec &s) { s.ticket_template = 1; },
         .code = [](World &) { return std::string("9999"); },
         .type = kCodePin,
         .signal = Signal::denied,
         .entry = code_entry(EVENTLOG_UNKNOWN_PIN),
         .check = [](World &) { EXPECT_EQ(case_log().find("9999"), std::string::npos) << case_log(); },
         .logged = {"No user assigned to pin ''\n"}},
        {.name = "badge that does not exist",
         .code = [](World &) { return std::string("NOBODY"); },
         .signal = Signal::denied,
         .entry = code_entry(EVENTLOG_UNKNOWN_CODE)},
        {.name = "badge without owner",
         .arrange = [](Spec &s) { s.badge_owned = false; },
         .signal = Signal::denied,
         .entry = code_entry(EVENTLOG_CODE_WITHOUT_USER)},
        {.name = "inactive badge of a user",
         .arrange = [](Spec &s) { s.badge_active = false; },
         .signal = Signal::denied,
         .entry = code_entry(EVENTLOG_INACTIVE_BADGE)},
        {.name = "45 characters starting ACSQR are a badge",
         .arrange = [](Spec &s) { s.badge = "ACSQR" + std::string(40, '1'); },
         .code = [](World &) { return "ACSQR" + std::string(40, '1'); },
         .signal = Signal::granted,
         .opens = true,
         .position = 'B',
         .entry = kGrantedEntry,
         .check = [](World &) { EXPECT_EQ(snapshot().entries.at(0).badge, "ACSQR" + std::string(40, '1')); }},
        {.name = "QR code with the password proof",
         .arrange = [](Spec &s) { s.passwd = "stored-hash"; },
         .code = [](World &w) { return qr_for(w.user); },
         .signal = Signal::granted,
         .opens = true,
         .position = 'B',
         .entry = kGrantedEntry,
         .check = [](World &) { EXPECT_EQ(snapshot().entries.at(0).badge, ""); }},
        {.name = "QR code with the keyed proof",
         .code = [](World &w) { return qr_for(w.user); },
         .signal = Signal::granted,
         .opens = true,
         .position = 'B',
         .entry = kGrantedEntry},
        {.name = "QR code without a proof",
         .code = [](World &w) { return qr_with_proof(w.user.id, "000000000"); },
         .signal = Signal::denied,
         .entry = denied(kReasonNoAccess),
         .logged = {"User 'Ada Lovelace' password hash does not match hash in QR code\n"}},
        {.name = "QR code printed before the password changed",
         .arrange = [](Spec &s) { s.passwd = "old-hash"; },
         .code =
             [](World &w) {
                 // Made while the old password is stored. The change that follows leaves the code
                 // with the right id and a proof that no longer matches.
                 std::string code = qr_for(w.user);
                 EXPECT_TRUE(db_user_set_password(w.user.id, "new-hash"));
                 return code;
             },
         .signal = Signal::denied,
         .entry = denied(kReasonNoAccess)},
        {.name = "QR code of a user who set a password since the keyed code",
         .code =
             [](World &w) {
                 // The user has no password yet, so this code has the keyed proof. Once a password
                 // is set, that proof must stop working, or old codes would outlast the change.
                 std::string code = qr_for(w.user);
                 EXPECT_TRUE(db_user_set_password(w.user.id, "later-hash"));
                 return code;
             },
         .signal = Signal::denied,
         .entry = denied(kReasonNoAccess)},
        {.name = "QR code with an uppercase id digit",
         .code =
             [](World &w) {
                 std::string code = qr_for(w.user);
                 // Index 5 is the first id digit, right after the five letters. The length stays
                 // that of a user QR code, and the result is an unknown code instead of a refusal
                 // of this user.
                 code[5] = 'A';
                 return code;
             },
         .signal = Signal::denied,
         .entry = code_entry(EVENTLOG_UNKNOWN_CODE)},
        {.name = "QR code with a proof that is no hexadecimal number",
         .arrange = [](Spec &s) { s.passwd = "stored-hash"; },
         .code = [](World &w) { return qr_with_proof(w.user.id, "1abcd12zz"); },
         .signal = Signal::denied,
         .entry = code_entry(EVENTLOG_UNKNOWN_CODE)},
        {.name = "QR code of nobody",
         .code = [](World &) { return qr_with_proof(0x7fff123, "1deadbeef"); },
         .signal = Signal::denied,
         .entry = code_entry(EVENTLOG_UNKNOWN_CODE)},
        // Where the code comes from.
        {.name = "reader of another module",
         .arrange = [](Spec &s) { s.reader_elsewhere = true; },
         .signal = Signal::none,
         .entry = kNoEntry,
         .check =
             [](World &w) {
                 // A code from another module's reader is not decided here, but it is still kept
                 // as the last one scanned at that reader.
                 auto stored = rows("SELECT code FROM memdb.reader_last_scanned_code WHERE reader = " +
                                        std::to_string(w.reader),
                                    1);
                 // Stops the check before stored[0] is read if there is no row.
                 ASSERT_EQ(stored.size(), 1u);
                 EXPECT_EQ(stored[0][0], "BADGE-1");
             },
         .logged = {"Ignoring code not scanned on this hardware\n"}},
        {.name = "reader at a passage that is gone",
         .arrange = [](Spec &s) { s.passage_missing = true; },
         .signal = Signal::denied,
         .entry = system_event(kEventUnknownPassage),
         .logged = {"Received code from reader at unknown passage\n"}},
        // Temporary users.
        {.name = "temporary user before the validity",
         .arrange =
             [](Spec &s) {
                 // The validity starts in an hour, far enough away that a slow run cannot reach
                 // it. temp_stop must be set too, since without it the user would not count as
                 // temporary.
                 s.temp_start = now() + 3600;
                 s.temp_stop = now() + 7200;
             },
         .signal = Signal::denied,
         .entry = denied(kReasonNotYetValid)},
        {.name = "temporary user after the validity",
         .arrange =
             [](Spec &s) {
                 s.temp_start = now() - 7200;
                 s.temp_stop = now() - 3600;
             },
         .signal = Signal::denied,
         .entry = denied(kReasonExpired)},
        {.name = "temp_stop 0 is never temporary",
         .arrange = [](Spec &s) { s.temp_start = now() + 3600; },
         .signal = Signal::granted,
         .opens = true,
         .position = 'B',
         .entry = kGrantedEntry},
        {.name = "temporary user within the validity",
         .arrange =
             [](Spec &s) {
                 s.temp_start = now() - 60;
                 s.temp_stop = now() + 60;
             },
         .signal = Signal::granted,
         .opens = true,
         .position = 'B',
         .entry = kGrantedEntry},
        // Direction of the passage.
        {.name = "direction 1 refuses the way to zone 2",
         .arrange = [](Spec &s) { s.direction = 1; },
         .signal = Signal::denied,
         .entry = denied(kReasonDirection)},
        {.name = "direction 1 lets into zone 1",
         .arrange =
             [](Spec &s) {
                 // To ask for zone 1 the whole case is turned round: the reader and the user are
                 // on side B and the group covers A.
                 s.direction = 1;
                 s.reader_zone = 'B';
                 s.position = 'B';
                 s.groups[0].zone = 'A';
             },
         .signal = Signal::granted,
         .opens = true,
         .position = 'A',
         .entry = kGrantedEntry},
        {.name = "direction 2 lets into zone 2",
         .arrange = [](Spec &s) { s.direction = 2; },
         .signal = Signal::granted,
         .opens = true,
         .position = 'B',
         .entry = kGrantedEntry},
        {.name = "direction 2 refuses the way to zone 1",
         .arrange =
             [](Spec &s) {
                 // The same reversed request as for direction 1. The group covers A, so the
                 // direction is the only thing left to refuse it.
                 s.direction = 2;
                 s.reader_zone = 'B';
                 s.position = 'B';
                 s.groups[0].zone = 'A';
             },
         .signal = Signal::denied,
         .position = 'B',
         .entry = denied(kReasonDirection)},
        // Groups and their schedules.
        {.name = "no group for the destination",
         .arrange = [](Spec &s) { s.groups[0].zone = 'C'; },
         .signal = Signal::denied,
         .entry = denied(kReasonNoAccess)},
        {.name = "one group forbids by its inactive allowing schedule",
         .arrange = [](Spec &s) { s.groups.push_back({.schedules = {{.active = false, .allowed = true}}}); },
         .signal = Signal::denied,
         .entry = denied(kReasonSchedule)},
        {.name = "an active forbidding schedule",
         .arrange =
             [](Spec &s) {
                 // Both schedules are active and the forbidding one wins, although the allowing
                 // one would be enough by itself.
                 s.groups[0].schedules = {{.active = true, .allowed = true}, {.active = true, .allowed = false}};
             },
         .signal = Signal::denied,
         .entry = denied(kReasonSchedule)},
        {.name = "one active allowing schedule among inactive ones",
         .arrange =
             [](Spec &s) {
                 // One active allowing link suffices, and the forbidding link has no effect while
                 // its schedule is inactive.
                 s.groups[0].schedules = {{.active = false, .allowed = true},
                                          {.active = true, .allowed = true},
                                          {.active = false, .allowed = false}};
             },
         .signal = Signal::granted,
         .opens = true,
         .position = 'B',
         .entry = kGrantedEntry},
        // Capacity of the destination.
        {.name = "zone full with the offset",
         .arrange =
             [](Spec &s) {
                 // 9 users and the offset of 1 make 10, which reaches the limit of 10, so there is
                 // no place for one more.
                 s.max_users = 10;
                 s.users_inside = 9;
                 s.offset = 1;
             },
         .signal = Signal::denied,
         .entry = denied(kReasonZoneFull)},
        {.name = "zone with one place left",
         .arrange =
             [](Spec &s) {
                 // 8 users and the offset of 1 make 9, one below the limit, so exactly one more
                 // fits.
                 s.max_users = 10;
                 s.users_inside = 8;
                 s.offset = 1;
             },
         .signal = Signal::granted,
         .opens = true,
         .position = 'B',
         .entry = kGrantedEntry},
        // Anti-passback.
        {.name = "passback within the blanking time",
         .arrange =
             [](Spec &s) {
                 // 30 of the 60 seconds have passed, so 30 remain and the passback is refused; the
                 // position stays B.
                 s.groups = {apb({.blanking_time = 60, .reset_time = 600})};
                 s.position = 'B';
                 s.last_move_ago = 30;
             },
         .signal = Signal::denied,
         .position = 'B',
         .entry = denied(kReasonPassback),
         .logged = {"Remaining blanking time is ", "Anti-passback prevented access to B\n"}},
        {.name = "passback after the blanking time",
         .arrange =
             [](Spec &s) {
                 // 90 seconds are past the blanking time of 60 but well within the reset time of
                 // 600, so it is the end of the blanking that lets the user in. The move counts as
                 // a new one and last_move is renewed.
                 s.groups = {apb({.blanking_time = 60, .reset_time = 600})};
                 s.position = 'B';
                 s.last_move_ago = 90;
             },
         .signal = Signal::granted,
         .opens = true,
         .position = 'B',
         .entry = kGrantedEntry,
         .check = [](World &w) { EXPECT_GE(user_now(w).last_move, now() - 5); }},
        {.name = "passback after the reset period",
         .arrange =
             [](Spec &s) {
                 // The blanking time of 600 would still refuse after 90 seconds; the reset time of
                 // 60 has run out and takes precedence.
                 s.groups = {apb({.blanking_time = 600, .reset_time = 60})};
                 s.position = 'B';
                 s.last_move_ago = 90;
             },
         .signal = Signal::granted,
         .opens = true,
         .position = 'B',
         .entry = kGrantedEntry,
         .check = [](World &w) { EXPECT_GE(user_now(w).last_move, now() - 5); }},
        {.name = "passback with an extra attempt left",
         .arrange =
             [](Spec &s) {
                 // 10 seconds are within the retry time of 60 and 1 of 2 attempts is used, so the
                 // second one is granted although the blanking time of 600 still runs.
                 s.groups = {apb({.retries = 2, .retry_time = 60, .blanking_time = 600, .reset_time = 600})};
                 s.position = 'B';
                 s.last_move_ago = 10;
                 s.attempts = 1;
             },
         .signal = Signal::granted,
         .opens = true,
         .position = 'B',
         .entry = kGrantedEntry,
         .check =
             [](World &w) {
                 const UserRecord u = user_now(w);
                 EXPECT_EQ(u.apb_attempts, 2);
                 // last_move still dates from 10 seconds ago. Were it renewed, each extra attempt
                 // would start the retry time again.
                 EXPECT_LE(u.last_move, now() - 9);
             },
         .logged = {"Enabled: yes, retries: 2, retry: 60, blanking: 600, reset: 600, strict: no, last move: ",
                    "Access allowed: 1 attempts left for "}},
        {.name = "passback with the attempts used up",
         .arrange =
             [](Spec &s) {
                 // The same times as with an attempt left, but 2 of 2 are used, so the blanking
                 // time decides again.
                 s.groups = {apb({.retries = 2, .retry_time = 60, .blanking_time = 600, .reset_time = 600})};
                 s.position = 'B';
                 s.last_move_ago = 10;
                 s.attempts = 2;
             },
         .signal = Signal::denied,
         .position = 'B',
         .entry = denied(kReasonPassback)},
        {.name = "passback after the retry time",
         .arrange =
             [](Spec &s) {
                 // No attempt has been used, yet at 61 seconds the retry time of 60 is over by one
                 // second and the blanking time of 600 refuses.
                 s.groups = {apb({.retries = 2, .retry_time = 60, .blanking_time = 600, .reset_time = 600})};
                 s.position = 'B';
                 s.last_move_ago = 61;
             },
         .signal = Signal::denied,
         .position = 'B',
         .entry = denied(kReasonPassback)},
        {.name = "strict zone check with the user in a third zone",
         .arrange =
             [](Spec &s) {
                 // The reader leads from A to B while the user is stored in C, so this is no
                 // passback; only the strict check refuses it.
                 s.groups = {apb({.blanking_time = 60, .reset_time = 600, .strict = true})};
                 s.position = 'C';
             },
         .signal = Signal::denied,
         .position = 'C',
         .entry = denied(kReasonStrictZone)},
        {.name = "strict zone check with an attempt in the retry time",
         .arrange =
             [](Spec &s) {
                 // The extra attempts also cover the strict check: 10 seconds are within the retry
                 // time of 60 and none of the 1 retry is used. Afterwards the user is in B with
                 // the attempts at 0.
                 s.groups = {apb(
                     {.retries = 1, .retry_time = 60, .blanking_time = 60, .reset_time = 600, .strict = true})};
                 s.position = 'C';
                 s.last_move_ago = 10;
             },
         .signal = Signal::granted,
         .opens = true,
         .position = 'B',
         .entry = kGrantedEntry,
         .check = [](World &w) { EXPECT_EQ(user_now(w).apb_attempts, 0); }},
        {.name = "passback at a passage without anti-passback",
         .arrange =
             [](Spec &s) {
                 // The group's rules would refuse after 30 of 60 seconds; the passage's switch
                 // comes first. last_move keeps its old time, as the check shows.
                 s.groups = {apb({.blanking_time = 60, .reset_time = 600})};
                 s.apb_active = false;
                 s.position = 'B';
                 s.last_move_ago = 30;
             },
         .signal = Signal::granted,
         .opens = true,
         .position = 'B',
         .entry = kGrantedEntry,
         .check = [](World &w) { EXPECT_LE(user_now(w).last_move, now() - 29); }},
        {.name = "passback with anti-passback switched off globally",
         .arrange =
             [](Spec &s) {
                 s.groups = {apb({.blanking_time = 60, .reset_time = 600})};
                 // Same situation as the refused passback within the blanking time, with the
                 // global switch as the only difference.
                 s.global.enabled = false;
                 s.position = 'B';
                 s.last_move_ago = 30;
             },
         .signal = Signal::granted,
         .opens = true,
         .position = 'B',
         .entry = kGrantedEntry},
        {.name = "passback during a time reset",
         .arrange =
             [](Spec &s) {
                 s.groups = {apb({.blanking_time = 60, .reset_time = 600})};
                 // The reset period has another hour to run, during which a passback is granted
                 // despite the blanking time, the attempts go from 3 back to 0 and last_move is
                 // renewed.
                 s.global = {.enabled = true, .reset_time_set = 1, .reset_time_end = now() + 3600};
                 s.position = 'B';
                 s.last_move_ago = 30;
                 s.attempts = 3;
             },
         .signal = Signal::granted,
         .opens = true,
         .position = 'B',
         .entry = kGrantedEntry,
         .check =
             [](World &w) {
                 const UserRecord u = user_now(w);
                 EXPECT_EQ(u.apb_attempts, 0);
                 EXPECT_GE(u.last_move, now() - 5);
             }},
        {.name = "passback once the time reset has ended",
         .arrange =
             [](Spec &s) {
                 s.groups = {apb({.blanking_time = 60, .reset_time = 600})};
                 // The time reset ended a second ago. The only user moved 30 seconds ago, after
                 // the position reset began 100 seconds ago, so neither reset excuses the
                 // passback.
                 s.global = {.enabled = true,
                             .reset_time_set = 1,
                             .reset_time_end = now() - 1,
                             .reset_position_set = 1,
                             .reset_position_start = now() - 100};
                 s.position = 'B';
                 s.last_move_ago = 30;
             },
         .signal = Signal::denied,
         .position = 'B',
         .entry = denied(kReasonPassback),
         .check =
             [](World &) {
                 // Read from the database, as the decision itself stores that the resets are
                 // finished.
                 GlobalApbRecord g;
                 ASSERT_TRUE(db_global_apb_get(g));
                 // An expired time reset is marked with -1, unlike a finished position reset,
                 // which goes back to 0.
                 EXPECT_EQ(g.reset_time_set, -1);
                 EXPECT_EQ(g.reset_position_set, 0);
             }},
        {.name = "passback during a position reset some user has not moved in",
         .arrange =
             [](Spec &s) {
                 s.groups = {apb({.blanking_time = 60, .reset_time = 600})};
                 // The start lies an hour ahead, so the move of 30 seconds ago is before it. The
                 // user counts as not moved since the reset, which keeps it open and grants the
                 // passback.
                 s.global = {.enabled = true, .reset_position_set = 1, .reset_position_start = now() + 3600};
                 s.position = 'B';
                 s.last_move_ago = 30;
             },
         .signal = Signal::granted,
         .opens = true,
         .position = 'B',
         .entry = kGrantedEntry},
        {.name = "passback once every user moved since the position reset",
         .arrange =
             [](Spec &s) {
                 s.groups = {apb({.blanking_time = 60, .reset_time = 600})};
                 // The start is an hour back and the user moved 30 seconds ago. With the others
                 // moved as well the reset is complete, so the normal rules refuse and the flag is
                 // cleared.
                 s.global = {.enabled = true, .reset_position_set = 1, .reset_position_start = now() - 3600};
                 s.everyone_moved = true;
                 s.position = 'B';
                 s.last_move_ago = 30;
             },
         .signal = Signal::denied,
         .position = 'B',
         .entry = denied(kReasonPassback),
         .check =
             [](World &) {
                 GlobalApbRecord g;
                 ASSERT_TRUE(db_global_apb_get(g));
                 EXPECT_EQ(g.reset_position_set, 0);
             }},
        // Several groups: the rules combine.
        {.name = "anti-passback on through one group of two",
         .arrange =
             [](Spec &s) {
                 // The first group has no anti-passback and zeros for its times. It neither
                 // switches off the second group's rule nor shortens its blanking time of 60.
                 s.groups = {GroupSpec{}, apb({.blanking_time = 60, .reset_time = 600})};
                 s.position = 'B';
                 s.last_move_ago = 30;
             },
         .signal = Signal::denied,
         .position = 'B',
         .entry = denied(kReasonPassback)},
        {.name = "the smallest retry time of two groups",
         .arrange =
             [](Spec &s) {
                 // The smaller value, 30, applies, so at 60 seconds the retry time is over. With
                 // 120 the free attempt would have been granted.
                 s.groups = {apb({.retries = 1, .retry_time = 120, .blanking_time = 600, .reset_time = 600}),
                             apb({.retries = 1, .retry_time = 30, .blanking_time = 600, .reset_time = 600})};
                 s.position = 'B';
                 s.last_move_ago = 60;
             },
         .signal = Signal::denied,
         .position = 'B',
         .entry = denied(kReasonPassback)},
        {.name = "the smallest retries of two groups",
         .arrange =
             [](Spec &s) {
                 // The smaller value, 1, applies and is used up. With 3 retries the user would
                 // still get in.
                 s.groups = {apb({.retries = 3, .retry_time = 60, .blanking_time = 600, .reset_time = 600}),
                             apb({.retries = 1, .retry_time = 60, .blanking_time = 600, .reset_time = 600})};
                 s.position = 'B';
                 s.last_move_ago = 10;
                 s.attempts = 1;
             },
         .signal = Signal::denied,
         .position = 'B',
         .entry = denied(kReasonPassback)},
        {.name = "the largest blanking time of two groups",
         .arrange =
             [](Spec &s) {
                 // The larger value, 120, applies and still runs at 60 seconds. With 10 the
                 // passback would be granted.
                 s.groups = {apb({.blanking_time = 10, .reset_time = 600}),
                             apb({.blanking_time = 120, .reset_time = 600})};
                 s.position = 'B';
                 s.last_move_ago = 60;
             },
         .signal = Signal::denied,
         .position = 'B',
         .entry = denied(kReasonPassback)},
        {.name = "the largest reset time of two groups",
         .arrange =
             [](Spec &s) {
                 // The larger value, 120, applies, so the rule has not lapsed at 60 seconds. With
                 // 30 it would have, despite the blanking time.
                 s.groups = {apb({.blanking_time = 600, .reset_time = 30}),
                             apb({.blanking_time = 600, .reset_time = 120})};
                 s.position = 'B';
                 s.last_move_ago = 60;
             },
         .signal = Signal::denied,
         .position = 'B',
         .entry = denied(kReasonPassback)},
        {.name = "strict zone check on through one group of two",
         .arrange =
             [](Spec &s) {
                 // The groups differ in the strict check alone, and the one that has it is enough
                 // to refuse a user stored in C.
                 s.groups = {apb({.blanking_time = 60, .reset_time = 600}),
                             apb({.blanking_time = 60, .reset_time = 600, .strict = true})};
                 s.position = 'C';
             },
         .signal = Signal::denied,
         .position = 'C',
         .entry = denied(kReasonStrictZone)},
    };
}

// Takes each case through the same steps: remove the people, arrange and build, make the code,
// clear the recorder, decide, compare. The results are read straight after the call, so this
// counts on the decision being finished when it returns.
void Decision::run_cases(const std::vector<Case> &table, bool barcode) {
    for (const Case &c : table) {
        SCOPED_TRACE(c.name);
        // Codes and PINs are unique: every case starts without people.
        ASSERT_TRUE(run("DELETE FROM badge"));
        // The badges are deleted by a statement of their own, because a badge without an owner
        // would not go with any user and its code would collide in a later case.
        ASSERT_TRUE(run("DELETE FROM user"));
        World w;
        c.arrange(w.spec);
        build(w);
        // A failed build leaves the World incomplete, so the rest of the table is given up.
        if (HasFatalFailure())
            return;
        // Comes before forget_seen() because some code functions change the user's password.
        const std::string code = c.code(w);
        forget_seen();
        // The log text runs on across the cases; its length at this point marks where the lines of
        // this case begin.
        const std::size_t log_before = log_text().size();
        if (barcode)
            decision_barcode(w.reader, w.reader_zone(), w.passage.id, c.type, code.c_str());
        else
            decision_access_code(w.reader, w.reader_zone(), w.passage.id, c.type, code.c_str());

        const Snapshot after = snapshot();
        // Looks at the last signal. The check below allows at most one, so a reader that was told
        // two things fails even if the last was right.
        const Signal signal = after.signals.empty() ? Signal::none
                              : after.signals.back() != 0 ? Signal::granted
                                                          : Signal::denied;
        EXPECT_LE(after.signals.size(), 1u);
        EXPECT_STREQ(signal_name(signal), signal_name(c.signal));
        // The exact number is compared, so a passage that is opened twice fails as well.
        EXPECT_EQ(after.passage_commands, c.opens ? 1 : 0);
        // The decision runs on the module eventing's dispatcher thread: it
        // never asks another module and waits for the answer.
        for (const std::string &topic : after.topics)
            EXPECT_NE(topic.find("cmd/passage"), std::string::npos) << topic;
        EXPECT_EQ(user_now(w).cur_position, w.zone_of(c.position));
        if (c.entry.origin == 0) {
            EXPECT_TRUE(after.entries.empty());
        } else {
            // Fatal, because entries[0] is read next; a failure ends the table at this case.
            ASSERT_EQ(after.entries.size(), 1u);
            const Seen::Entry &e = after.entries[0];
            EXPECT_EQ(e.origin, c.entry.origin);
            EXPECT_EQ(e.type, c.entry.type);
            // System events have their number in evt, access entries have theirs in reason. Where
            // no reason is expected, both sides are -1.
            EXPECT_EQ(c.entry.origin == kOriginSystem ? e.evt : e.reason, c.entry.reason);
        }
        // Has to be set before the loop and before c.check, as both read it.
        case_log() = log_text().substr(log_before);
        // Searches for a part of the text, so an expected line can stop short of a value that
        // changes, such as the remaining blanking time.
        for (const std::string &line : c.logged)
            EXPECT_NE(case_log().find(line), std::string::npos) << line << "\nin:\n" << case_log();
        if (c.check)
            c.check(w);
    }
}

// The rows for decision_barcode(). A user QR code is decided there as at any reader, with the same
// entries, while other texts are looked up as tickets.
std::vector<Case> Decision::barcode_cases() {
    // Longer than what the event log keeps: the entry is expected to hold the first 63 of the 100
    // characters. The lambdas capture it by value, since they run after this function has
    // returned.
    const std::string long_code(100, 'x');
    return {
        {.name = "barcode that is no ticket",
         .code = [long_code](World &) { return long_code; },
         .signal = Signal::denied,
         .entry = kUnknownBarcodeEntry,
         .check = [long_code](World &) { EXPECT_EQ(snapshot().entries.at(0).barcode, long_code.substr(0, 63)); },
         .logged = {"Barcode requests access to B via passage P at reader R\n", "No ticket matching the barcode\n"}},
        {.name = "barcode that is no ticket at a reader with a ticket template",
         .arrange = [](Spec &s) { s.ticket_template = 1; },
         .code = [](World &) { return std::string("TICKET-X"); },
         .signal = Signal::denied,
         .entry = kUnknownBarcodeEntry},
        {.name = "barcode at a reader of another module",
         .arrange = [](Spec &s) { s.reader_elsewhere = true; },
         .code = [](World &) { return std::string("TICKET-X"); },
         .signal = Signal::none,
         .entry = kNoEntry,
         .check =
             [](World &w) {
                 // As with a badge, the barcode is stored as the reader's last scanned code
                 // although nothing is decided.
                 auto stored = rows("SELECT code FROM memdb.reader_last_scanned_code WHERE reader = " +
                                        std::to_string(w.reader),
                                    1);
                 ASSERT_EQ(stored.size(), 1u);
                 EXPECT_EQ(stored[0][0], "TICKET-X");
             }},
        {.name = "barcode at a passage that is gone",
         .arrange = [](Spec &s) { s.passage_missing = true; },
         .code = [](World &) { return std::string("TICKET-X"); },
         .signal = Signal::denied,
         .entry = system_event(kEventUnknownPassage)},
        {.name = "user QR code at a barcode reader",
         .code = [](World &w) { return qr_for(w.user); },
         .signal = Signal::granted,
         .opens = true,
         .position = 'B',
         .entry = kGrantedEntry},
        {.name = "refused user QR code at a barcode reader",
         .code = [](World &w) { return qr_with_proof(w.user.id, "000000000"); },
         .signal = Signal::denied,
         .entry = denied(kReasonNoAccess)},
    };
}

// One test runs the whole table; the trace set in run_cases names the case a failure belongs to.
TEST_F(Decision, EachCodeGivesItsSignalDoorPositionAndEntry) { run_cases(cases(), false); }

TEST_F(Decision, EachBarcodeGivesItsSignalDoorPositionAndEntry) { run_cases(barcode_cases(), true); }

} // namespace
