// Comparison and left-to-right logic of a rule's conditions.
#include "scenario_eval.h"

#include <libtul/log.h>

#include <algorithm>
#include <cstdint>

namespace {

// Decides whether a rule applies by setting current parameter values against the values in its
// conditions. scenario_conditions_hold walks the conditions in order, gets the left-hand value
// from the caller's fetch and passes the pair to scenario_compare, which works through compare on
// the parameter's kind. Results stay three-valued until scenario_compare, so that a refused
// comparison can bypass the inversion. Nothing is remembered between calls.
constexpr const char *kTag = "SCENARIO";

// refused is kept apart from is_false because inversion turns is_false into true, while a refusal
// must stay false.
enum class Outcome { is_false, is_true, refused };

Outcome of(bool b) { return b ? Outcome::is_true : Outcome::is_false; }

Outcome refuse(const char *message) {
    tul_log_error(kTag, "%s", message);
    return Outcome::refused;
}

// A value that cannot stand beside the parameter's kind.
Outcome mismatch(const ScenarioValue &p, const ScenarioValue &v) {
    tul_log_error(kTag, "A value of kind %d cannot be compared with a parameter of kind %d\n", static_cast<int>(v.kind),
                  static_cast<int>(p.kind));
    return Outcome::refused;
}

template <typename T> Outcome ordered(int comparator, const T &p, const T &v) {
    switch (comparator) {
    case SCENARIO_EQUAL:
        return of(p == v);
    case SCENARIO_LESS:
        return of(p < v);
    case SCENARIO_GREATER:
        return of(p > v);
    case SCENARIO_LESS_OR_EQUAL:
        return of(p <= v);
    case SCENARIO_GREATER_OR_EQUAL:
        return of(p >= v);
    default:
        return Outcome::is_false;
    }
}

bool is_integral(const ScenarioValue &v) {
    return v.kind == ScenarioValueKind::integer || v.kind == ScenarioValueKind::uid;
}

// Call after is_integral: for a kind other than integer this reads the uid member, whatever the
// kind is.
int64_t integral(const ScenarioValue &v) { return v.kind == ScenarioValueKind::integer ? v.integer : v.uid; }

// Numbers compare by value whatever their kinds: an int parameter against
// a float limit, a uid against an integer.
Outcome numeric(const ScenarioValue &p, int comparator, const ScenarioValue &v, const char *no_contains) {
    // Tested before v is looked at, so 'contains' on a number is refused with its own message even
    // when v is of a foreign kind.
    if (comparator == SCENARIO_CONTAINS)
        return refuse(no_contains);
    const bool p_real = p.kind == ScenarioValueKind::real, v_real = v.kind == ScenarioValueKind::real;
    if (!v_real && !is_integral(v))
        return mismatch(p, v);
    // One real side is enough to widen both to double: integer 3 against real 3.5 is less, where
    // cutting the limit to 3 would make them equal.
    if (p_real || v_real)
        return ordered(comparator, p_real ? p.real : static_cast<double>(integral(p)),
                       v_real ? v.real : static_cast<double>(integral(v)));
    // Two integral sides stay in 64 bits, so large uids are compared exactly and not through a
    // rounded double.
    return ordered(comparator, integral(p), integral(v));
}

// v_items is null when v is not an array of the same kind. Equality is then plain false and not
// refused, so an inverted condition comes out true. Equal arrays need the same order: 1, 2 does
// not equal 2, 1.
template <typename T> Outcome array(const std::vector<T> &items, int comparator, const ScenarioValue &v,
                                    const std::vector<T> *v_items, const char *only) {
    if (comparator == SCENARIO_EQUAL) {
        if (v_items == nullptr)
            return Outcome::is_false;
        return of(items == *v_items);
    }
    if (comparator == SCENARIO_CONTAINS) {
        if (!is_integral(v))
            return Outcome::is_false;
        // Both sides are widened to 64 bits, so an item 5 matches an integer 5 and a uid 5 alike.
        const int64_t wanted = integral(v);
        return of(std::any_of(items.begin(), items.end(), [&](T item) { return static_cast<int64_t>(item) == wanted; }));
    }
    // Equal and contains have returned by now, so of the known comparators just 2 to 5 reach the
    // refusal.
    if (comparator < 1 || comparator > 6)
        return Outcome::is_false;
    return refuse(only);
}

// The scalar kinds test the comparator's range before they refuse anything: an unknown number has
// to end as is_false, which inversion may still turn, and not as refused.
Outcome compare(const ScenarioValue &p, int comparator, const ScenarioValue &v) {
    switch (p.kind) {
    case ScenarioValueKind::boolean:
        if (comparator != SCENARIO_EQUAL) {
            if (comparator < 1 || comparator > 6)
                return Outcome::is_false;
            return refuse("Boolean values can only be compared on equality\n");
        }
        if (v.kind != ScenarioValueKind::boolean)
            return mismatch(p, v);
        return of(p.boolean == v.boolean);
    case ScenarioValueKind::integer:
        if (comparator < 1 || comparator > 6)
            return Outcome::is_false;
        return numeric(p, comparator, v, "Integer values cannot be compared on 'contains'\n");
    case ScenarioValueKind::real:
        if (comparator < 1 || comparator > 6)
            return Outcome::is_false;
        return numeric(p, comparator, v, "Float values cannot be compared on 'contains'\n");
    case ScenarioValueKind::uid:
        if (comparator < 1 || comparator > 6)
            return Outcome::is_false;
        return numeric(p, comparator, v, "UID values cannot be compared on 'contains'\n");
    case ScenarioValueKind::text:
        if (comparator < 1 || comparator > 6)
            return Outcome::is_false;
        if (v.kind != ScenarioValueKind::text)
            return mismatch(p, v);
        if (comparator == SCENARIO_CONTAINS)
            return of(p.text.find(v.text) != std::string::npos);
        // compare gives a negative, zero or positive number, which is ordered against 0: "abc"
        // with "abd" is negative, hence less. The order is by bytes, without regard to language.
        return ordered(comparator, p.text.compare(v.text), 0);
    case ScenarioValueKind::int_array:
        return array(p.ints, comparator, v, v.kind == ScenarioValueKind::int_array ? &v.ints : nullptr,
                     "Integer array values can only be compared on 'contains' and 'equal'\n");
    case ScenarioValueKind::uid_array:
        return array(p.uids, comparator, v, v.kind == ScenarioValueKind::uid_array ? &v.uids : nullptr,
                     "UID array values can only be compared on 'contains' and 'equal'\n");
    case ScenarioValueKind::unset:
        break;
    }
    return mismatch(p, v);
}

} // namespace

bool scenario_compare(const ScenarioValue &p, int comparator, const ScenarioValue &v, bool invert) {
    const Outcome outcome = compare(p, comparator, v);
    if (outcome == Outcome::refused)
        return false;
    // The inequality flips the result when invert is set: is_false with invert gives false !=
    // true, which is true.
    return (outcome == Outcome::is_true) != invert;
}

bool scenario_conditions_hold(const std::vector<ScenarioCondition> &conditions, const ScenarioFetch &fetch) {
    // Starting from true with a pending AND makes the first condition decide by itself, and lets a
    // rule without conditions hold.
    bool result = true;
    int pending = SCENARIO_AND;
    for (const ScenarioCondition &condition : conditions) {
        ScenarioValue value;
        if (!fetch(condition.parameter, value)) {
            tul_log_error(kTag, "Could not retrieve value of condition parameter\n");
            return false;
        }
        // A condition is compared just when it can change the result. There is no precedence: A
        // true OR B AND C false skips B, then C decides and the result is false, though A or (B
        // and C) would be true. A pending value other than AND or OR leaves the result as it is.
        const bool decides = (pending == SCENARIO_AND && result) || (pending == SCENARIO_OR && !result);
        if (decides)
            result = scenario_compare(value, condition.comparator, condition.value, condition.invert);
        // Applies to the following condition, so the last one's next_logic has no effect.
        pending = condition.next_logic;
    }
    return result;
}
