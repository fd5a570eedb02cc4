// Period and moment JSON: every error code in its check order, and writers
// that read back to the same record.
#include <libkvr-schedule/model.h>

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// Deleter for Json. json_object_put gives up one reference, and dropping the last one on a root
// also releases its children, so only roots may be held in a Json; pointers fetched from inside a
// tree are borrowed.
struct Put {
    void operator()(json_object *o) const { json_object_put(o); }
};
using Json = std::unique_ptr<json_object, Put>;

// Malformed text gives a null pointer, which is reported here but still returned. The JSON text
// null also parses to a null pointer, so it cannot serve as a document here.
Json parse(const char *text) {
    Json j(json_tokener_parse(text));
    EXPECT_NE(j, nullptr) << text;
    return j;
}

// Walks a path of object keys ("start.hour") to the object that holds the last key.
json_object *parent_of(json_object *root, const std::string &path, std::string &leaf) {
    // Each round steps into one object and cuts its key off rest. For "start.hour", at becomes the
    // start object and leaf becomes "hour"; "days" has no dot, so the root is returned. The
    // objects on the way must exist, so an edit below start cannot follow one that removes start.
    json_object *at = root;
    std::string rest = path;
    for (size_t dot; (dot = rest.find('.')) != std::string::npos; rest = rest.substr(dot + 1))
        json_object_object_get_ex(at, rest.substr(0, dot).c_str(), &at);
    leaf = rest;
    return at;
}

using Edit = std::function<void(json_object *)>;

// The path is captured by value because the edit runs long after the arguments of drop are gone.
Edit drop(const std::string &path) {
    return [path](json_object *root) {
        std::string leaf;
        json_object *parent = parent_of(root, path, leaf);
        json_object_object_del(parent, leaf.c_str());
    };
}

// Sets the value from JSON text, so that any type can be put in.
Edit set(const std::string &path, const std::string &json) {
    // The value is parsed anew on each run, since json_object_object_add takes over the reference
    // it is given. An existing key gets the new value in place of the old. The text null parses to
    // a null pointer, which json-c stores as a JSON null.
    return [path, json](json_object *root) {
        std::string leaf;
        json_object *parent = parent_of(root, path, leaf);
        json_object_object_add(parent, leaf.c_str(), json_tokener_parse(json.c_str()));
    };
}

// Applies a, then b, to the same document. Two faults in one document show which check comes
// first; nesting the calls allows three or more edits.
Edit both(Edit a, Edit b) {
    return [a, b](json_object *root) {
        a(root);
        b(root);
    };
}

// One edit of a valid document and the code the reader must then return, with 0 for success.
struct Case {
    const char *what;
    Edit edit;
    int code;
};

// The valid base for the period cases: since it reads without error, a code other than 0 comes
// from the edit alone. Here -1 marks a time field as not set, and each time field accepts it.
constexpr const char *kPeriod = R"({
  "repetition": 4,
  "start": {"second": 0, "minute": 0, "hour": 8, "day_in_week": -1, "day_in_month": -1, "week": -1, "month": -1, "year": -1},
  "stop": {"second": 0, "minute": 0, "hour": 18, "day_in_week": -1, "day_in_month": -1, "week": -1, "month": -1, "year": -1},
  "days": [1, 2, 3, 4, 5], "weeks": [0, 4], "months": [0, 11]})";

// The order of both key arrays is part of the test: the loops at the end of period_cases derive
// the expected code from the index.
const char *const kTimeKeys[] = {"second", "minute", "hour", "day_in_week", "day_in_month", "week", "month", "year"};
const char *const kPeriodKeys[] = {"repetition", "start", "stop", "days", "weeks", "months"};

// The cases pin down the order of checks: presence of all top-level keys, then repetition, start,
// stop, days, weeks and months. Within a time, all eight keys must be there before any range is
// checked, so second 99 with a missing year gives 42, not 20. For lists, the length is checked
// before the entries.
std::vector<Case> period_cases() {
    std::vector<Case> cases = {
        {"valid", [](json_object *) {}, 0},
        {"two keys missing: the first in key order", both(drop("stop"), drop("repetition")), 29},
        {"repetition -1", set("repetition", "-1"), 43},
        {"repetition 7", set("repetition", "7"), 43},
        {"repetition 0", set("repetition", "0"), 0},
        {"repetition 6", set("repetition", "6"), 0},
        {"repetition checked before start is read", both(set("repetition", "9"), drop("start.hour")), 43},
        {"start not an object", set("start", "3"), 35},
        {"second 60", set("start.second", "60"), 20},
        {"second -2", set("start.second", "-2"), 20},
        {"second 59", set("start.second", "59"), 0},
        {"minute 60", set("start.minute", "60"), 21},
        {"hour 24", set("start.hour", "24"), 22},
        {"hour as text is converted", set("start.hour", "\"25\""), 22},
        {"day_in_week 7", set("start.day_in_week", "7"), 23},
        {"day_in_week 6", set("start.day_in_week", "6"), 0},
        {"day_in_month 0", set("start.day_in_month", "0"), 24},
        {"day_in_month 32", set("start.day_in_month", "32"), 24},
        {"day_in_month -2", set("start.day_in_month", "-2"), 24},
        {"day_in_month 31", set("start.day_in_month", "31"), 0},
        {"day_in_month 1", set("start.day_in_month", "1"), 0},
        {"week 5", set("start.week", "5"), 26},
        {"week 4", set("start.week", "4"), 0},
        {"month 12", set("start.month", "12"), 27},
        {"month 11", set("start.month", "11"), 0},
        {"year 1969", set("start.year", "1969"), 28},
        {"year 3000", set("start.year", "3000"), 28},
        {"year 1970", set("start.year", "1970"), 0},
        {"year 2999", set("start.year", "2999"), 0},
        {"stop is checked like start", set("stop.minute", "60"), 21},
        {"ranges in field order", both(set("start.year", "1969"), set("start.second", "60")), 20},
        {"all keys before any range", both(set("start.second", "99"), drop("start.year")), 42},
        {"start before stop", both(set("start.hour", "24"), drop("stop.second")), 22},
        {"8 days, entries not read", set("days", "[9, 9, 9, 9, 9, 9, 9, 9]"), 44},
        {"7 days", set("days", "[0, 1, 2, 3, 4, 5, 6]"), 0},
        {"day entry 7", set("days", "[1, 7]"), 23},
        {"day entry -1", set("days", "[-1]"), 23},
        {"6 weeks, entries not read", set("weeks", "[9, 9, 9, 9, 9, 9]"), 45},
        {"5 weeks", set("weeks", "[0, 1, 2, 3, 4]"), 0},
        {"week entry 5", set("weeks", "[5]"), 26},
        {"13 months, entries not read", set("months", "[99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99]"), 46},
        {"12 months", set("months", "[0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11]"), 0},
        {"month entry 12", set("months", "[12]"), 27},
        {"days before weeks", both(set("days", "[7]"), set("weeks", "[9, 9, 9, 9, 9, 9]")), 23},
        {"weeks before months", both(set("weeks", "[5]"), set("months", "[12]")), 26},
        {"empty lists", both(set("days", "[]"), both(set("weeks", "[]"), set("months", "[]"))), 0},
        {"days not an array", set("days", "3"), 32},
        {"weeks not an array", set("weeks", "{}"), 33},
        {"months not an array", set("months", "null"), 34},
    };
    // A missing top-level key gives 29 plus its index, so "stop" at index 2 gives 31. A list of
    // the wrong type gives the same code as a missing one, as with 32 for days.
    for (int i = 0; i < 6; ++i)
        cases.push_back({kPeriodKeys[i], drop(kPeriodKeys[i]), 29 + i});
    // A missing time key gives 35 plus its index, from 35 for "second" to 42 for "year". Start and
    // stop share these codes, so the code alone does not tell which of them was incomplete.
    for (int i = 0; i < 8; ++i) {
        cases.push_back({kTimeKeys[i], drop(std::string("start.") + kTimeKeys[i]), 35 + i});
        cases.push_back({kTimeKeys[i], drop(std::string("stop.") + kTimeKeys[i]), 35 + i});
    }
    return cases;
}

// Each case parses its own copy of the base because the edits change the tree. The edited document
// is printed on failure, which also tells apart the start and stop cases that carry the same name.
TEST(PeriodJson, CodesInCheckOrder) {
    for (const Case &c : period_cases()) {
        Json j = parse(kPeriod);
        c.edit(j.get());
        kvrsch_period p{};
        EXPECT_EQ(kvrsch_period_from_json(&p, j.get()), c.code) << c.what << ": " << json_object_to_json_string(j.get());
    }
}

// Null, an array and a string are all treated as an object without keys, so the first key in check
// order is reported: 29 for a period and 35 for a time. The parsed temporaries live until the end
// of the full expression, long enough for the call to use the raw pointer.
TEST(PeriodJson, NotAnObjectIsMissingItsFirstKey) {
    kvrsch_period p{};
    EXPECT_EQ(kvrsch_period_from_json(&p, nullptr), 29);
    EXPECT_EQ(kvrsch_period_from_json(&p, parse("[1, 2]").get()), 29);
    kvrsch_period_time t{};
    EXPECT_EQ(kvrsch_period_time_from_json(&t, parse("\"x\"").get()), 35);
}

TEST(PeriodJson, ReadsEveryField) {
    Json j = parse(R"({"repetition": 5,
      "start": {"second": 1, "minute": 2, "hour": 3, "day_in_week": 4, "day_in_month": 5, "week": 1, "month": 7, "year": 2024},
      "stop": {"second": 11, "minute": 12, "hour": 13, "day_in_week": 6, "day_in_month": 31, "week": 4, "month": 11, "year": 2999},
      "days": [6, 0], "weeks": [3], "months": [2, 4, 8]})");
    kvrsch_period p{};
    ASSERT_EQ(kvrsch_period_from_json(&p, j.get()), 0);
    EXPECT_EQ(p.repetition, 5);
    // The initializers follow the field order of the record, which matches kTimeKeys: second,
    // minute, hour, day_in_week, day_in_month, week, month, year.
    const kvrsch_period_time start{1, 2, 3, 4, 5, 1, 7, 2024};
    const kvrsch_period_time stop{11, 12, 13, 6, 31, 4, 11, 2999};
    EXPECT_EQ(std::memcmp(&p.start, &start, sizeof start), 0);
    EXPECT_EQ(std::memcmp(&p.stop, &stop, sizeof stop), 0);
    // The entries 6, 0 must come back in the order given, so the reader neither sorts nor
    // otherwise rearranges the list.
    ASSERT_EQ(p.day_count, 2);
    EXPECT_EQ(p.days[0], 6);
    EXPECT_EQ(p.days[1], 0);
    ASSERT_EQ(p.week_count, 1);
    EXPECT_EQ(p.weeks[0], 3);
    ASSERT_EQ(p.month_count, 3);
    EXPECT_EQ(p.months[2], 8);
}

// Covers both ends of the record: full has the longest lists allowed (7, 5 and 12 entries) and top
// values in its stop time, while empty has no list entries and repetition 0. Days and months run
// downwards so that sorting by the writer or reader would show.
TEST(PeriodJson, WrittenPeriodReadsBackTheSame) {
    kvrsch_period full{};
    full.repetition = 6;
    full.start = {0, 30, 7, -1, -1, -1, -1, -1};
    full.stop = {59, 59, 23, 6, 31, 4, 11, 2999};
    full.day_count = 7;
    for (int i = 0; i < 7; ++i)
        full.days[i] = 6 - i;
    full.week_count = 5;
    for (int i = 0; i < 5; ++i)
        full.weeks[i] = i;
    full.month_count = 12;
    for (int i = 0; i < 12; ++i)
        full.months[i] = 11 - i;
    kvrsch_period empty{};
    empty.start = {1, 2, 3, -1, 15, -1, 6, 2030};
    empty.stop = {4, 5, 6, -1, 16, -1, 6, 2030};

    for (const kvrsch_period &p : {full, empty}) {
        Json j(json_object_new_object());
        ASSERT_EQ(kvrsch_period_to_json(&p, j.get()), 0);
        // Through text, as the daemon stores it.
        Json back = parse(json_object_to_json_string(j.get()));
        // Must start out zeroed. The memcmp below covers the whole record, including list entries
        // past the counts, which are zero in p as well.
        kvrsch_period q{};
        ASSERT_EQ(kvrsch_period_from_json(&q, back.get()), 0) << json_object_to_json_string(j.get());
        EXPECT_EQ(std::memcmp(&p, &q, sizeof p), 0) << json_object_to_json_string(j.get());
    }
}

// Looks at the written JSON itself, because a round trip alone would miss extra keys or a wrong
// value type.
TEST(PeriodJson, WriterAddsExactlyTheKeysAndCountedEntries) {
    kvrsch_period p{};
    p.repetition = 4;
    p.start = {0, 0, 8, -1, -1, -1, -1, -1};
    p.stop = {0, 0, 18, -1, -1, -1, -1, -1};
    p.day_count = 2;
    p.days[0] = 1;
    p.days[1] = 5;
    p.days[2] = 3; // beyond the count: not written
    Json j(json_object_new_object());
    ASSERT_EQ(kvrsch_period_to_json(&p, j.get()), 0);
    EXPECT_EQ(json_object_object_length(j.get()), 6);
    json_object *start = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(j.get(), "start", &start));
    EXPECT_EQ(json_object_object_length(start), 8);
    json_object *hour = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(start, "hour", &hour));
    // The reader converts text to numbers, so an hour written as a string would still read back
    // correctly. Only this check on the type catches it.
    EXPECT_TRUE(json_object_is_type(hour, json_type_int));
    json_object *days = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(j.get(), "days", &days));
    EXPECT_STREQ(json_object_to_json_string_ext(days, JSON_C_TO_STRING_PLAIN), "[1,5]");
    json_object *months = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(j.get(), "months", &months));
    // An empty list is written as an empty array and not left out, since the reader fails with 34
    // when months is missing.
    EXPECT_STREQ(json_object_to_json_string_ext(months, JSON_C_TO_STRING_PLAIN), "[]");
}

// A null target gives 6 and a target that is not an object gives 2. The array must still be empty
// afterwards, so nothing is added before the target is checked.
TEST(PeriodJson, WriterRefusesAMissingOrWrongTarget) {
    kvrsch_period p{};
    EXPECT_EQ(kvrsch_period_to_json(&p, nullptr), 6);
    Json array(json_object_new_array());
    EXPECT_EQ(kvrsch_period_to_json(&p, array.get()), 2);
    EXPECT_EQ(json_object_array_length(array.get()), 0u);
    kvrsch_moment m{};
    EXPECT_EQ(kvrsch_moment_to_json(&m, nullptr), 6);
}

// The valid base for the moment cases, of type 1, which needs all five keys. In a moment of type
// 0, time is a plain number instead of an object.
constexpr const char *kMoment = R"({
  "type": 1,
  "time": {"umpteenth": 3, "second": 0, "minute": 0, "hour": 9, "day": 1, "week": 0, "month": 0, "year": 2024},
  "occurrence": 0,
  "relative_to_time": {"umpteenth": 0, "second": 0, "minute": 0, "hour": 0, "day": 0, "week": 0, "month": 0, "year": 1970},
  "relative_to": 0})";

// In check order, like the period keys: moment_cases expects 7 plus the index for a missing key.
const char *const kMomentTimeKeys[] = {"umpteenth", "second", "minute", "hour", "day", "week", "month", "year"};

// Checks run in the order type, presence of the keys, relative_to, time, relative_to_time. Type 0
// stops after time, so occurrence and the two relative keys may be absent. Unlike period times,
// these fields have no unset value: second -1 gives 20. Week goes up to 52 here and has its own
// code, 25.
std::vector<Case> moment_cases() {
    std::vector<Case> cases = {
        {"valid", [](json_object *) {}, 0},
        {"type missing", drop("type"), 15},
        {"time missing", drop("time"), 16},
        {"time missing on a type 0", both(set("type", "0"), drop("time")), 16},
        {"occurrence missing", drop("occurrence"), 17},
        {"relative_to_time missing", drop("relative_to_time"), 18},
        {"relative_to missing", drop("relative_to"), 19},
        {"type 2", set("type", "2"), 1},
        {"type -1", set("type", "-1"), 1},
        {"type 0 needs no more keys", both(set("type", "0"), both(drop("occurrence"), drop("relative_to"))), 0},
        {"relative_to 6", set("relative_to", "6"), 4},
        {"relative_to -1", set("relative_to", "-1"), 4},
        {"relative_to 5", set("relative_to", "5"), 0},
        {"relative_to checked before the times", both(set("relative_to", "6"), drop("time.second")), 4},
        {"occurrence is not checked by the reader", set("occurrence", "7"), 0},
        {"umpteenth has no range", set("time.umpteenth", "99"), 0},
        {"second 60", set("time.second", "60"), 20},
        {"second -1", set("time.second", "-1"), 20},
        {"minute 60", set("time.minute", "60"), 21},
        {"hour 24", set("time.hour", "24"), 22},
        {"day 7", set("time.day", "7"), 23},
        {"week 53", set("time.week", "53"), 25},
        {"week 52", set("time.week", "52"), 0},
        {"month 12", set("time.month", "12"), 27},
        {"year 1969", set("time.year", "1969"), 28},
        {"year 3000", set("time.year", "3000"), 28},
        {"ranges in field order", both(set("time.minute", "60"), set("time.second", "60")), 20},
        {"all keys before any range", both(set("time.second", "60"), drop("time.year")), 14},
        {"time before relative_to_time", both(set("relative_to_time.hour", "24"), set("time.day", "9")), 23},
        {"relative_to_time is checked", set("relative_to_time.week", "53"), 25},
    };
    // Both time objects use the same codes, from 7 for "umpteenth" to 14 for "year".
    for (int i = 0; i < 8; ++i) {
        cases.push_back({kMomentTimeKeys[i], drop(std::string("time.") + kMomentTimeKeys[i]), 7 + i});
        cases.push_back({kMomentTimeKeys[i], drop(std::string("relative_to_time.") + kMomentTimeKeys[i]), 7 + i});
    }
    return cases;
}

TEST(MomentJson, CodesInCheckOrder) {
    for (const Case &c : moment_cases()) {
        Json j = parse(kMoment);
        c.edit(j.get());
        kvrsch_moment m{};
        EXPECT_EQ(kvrsch_moment_from_json(&m, j.get()), c.code) << c.what << ": " << json_object_to_json_string(j.get());
    }
}

// 32503680000 does not fit in 32 bits; cut down to that size it would become 2438908928. The
// writer must emit just type and time for this type, and the exact text also fixes their order.
TEST(MomentJson, AbsoluteMomentKeepsSixtyFourBits) {
    kvrsch_moment m{};
    ASSERT_EQ(kvrsch_moment_from_json(&m, parse(R"({"type": 0, "time": 32503680000})").get()), 0);
    EXPECT_EQ(m.type, 0);
    EXPECT_EQ(m.absolute_time, 32503680000);

    Json j(json_object_new_object());
    ASSERT_EQ(kvrsch_moment_to_json(&m, j.get()), 0);
    EXPECT_STREQ(json_object_to_json_string_ext(j.get(), JSON_C_TO_STRING_PLAIN), R"({"type":0,"time":32503680000})");
}

// Uses the highest accepted values for week, month, year and relative_to, so the writer's output
// must pass the reader's range checks at those limits. The five keys written are the ones the
// reader requires for type 1. Both records start zeroed because memcmp compares them whole.
TEST(MomentJson, RepeatingMomentReadsBackTheSame) {
    kvrsch_moment m{};
    m.type = 1;
    m.time = {3, 15, 30, 9, 1, 52, 11, 2999};
    m.occurrence = 0;
    m.relative_to_time = {2, 1, 2, 3, 4, 5, 6, 1970};
    m.relative_to = 5;
    Json j(json_object_new_object());
    ASSERT_EQ(kvrsch_moment_to_json(&m, j.get()), 0);
    EXPECT_EQ(json_object_object_length(j.get()), 5);
    kvrsch_moment back{};
    ASSERT_EQ(kvrsch_moment_from_json(&back, parse(json_object_to_json_string(j.get())).get()), 0);
    EXPECT_EQ(std::memcmp(&m, &back, sizeof m), 0) << json_object_to_json_string(j.get());
}

} // namespace
