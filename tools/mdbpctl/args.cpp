// mdbpctl's command line read into the call to make and its arguments.
#include "args.hpp"

#include <libmdbp/member.h>
#include <libtul/hex.hpp>

#include <json-c/json.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>

namespace mdbpctl {

const char *const kUsage =
    "usage: mdbpctl [OPTION...] COMMAND [ARGUMENT...]\n"
    "\n"
    "Options (before the command):\n"
    "  --address A      database daemon address (127.0.0.1)\n"
    "  --port N         database daemon port (23456)\n"
    "  --sql-dir DIR    directory of distri-db-sql.db  } both needed by the\n"
    "  --log-dir DIR    directory of distri-db-log.db  } local commands\n"
    "  --timeout-ms T   how long to keep trying to connect (3000)\n"
    "\n"
    "Commands on the daemon:\n"
    "  tx SQL [VALUE...] [-- SQL [VALUE...]]...   one transaction\n"
    "  stmt SQL [VALUE...]                        one replicated statement\n"
    "  local-stmt SQL [VALUE...]                  one statement, not replicated\n"
    "  log-insert LEVEL ORIGIN TYPE [JSON]\n"
    "  log-delete id TIME ID | window START STOP | all   (window in seconds)\n"
    "  members\n"
    "  member-add NAME HOSTNAME PORT METHOD MECHANISM [--key K] [--address A]\n"
    "  member-rename HOSTNAME NAME\n"
    "  member-delete HOSTNAME\n"
    "  watch [--count N] [--timeout-ms T]        print pushed events\n"
    "Local commands:\n"
    "  query SQL [VALUE...]                       read the SQL database\n"
    "  log-list [--start MS --stop MS]            read the event log\n"
    "\n"
    "VALUE: null, int:N, int64:N, double:X, text:S or blob:HEX, bound to ?1, ?2...\n"
    "METHOD: LAN or BROKER (or its code); MECHANISM: STATIC, DNS, BROKER or\n"
    "KVR-NETWORK-DISCOVERY (or its code).\n"
    "Output: JSON lines on standard output. Exit status: 0 done, 1 the call\n"
    "failed (its status on standard error), 2 bad usage.\n";

namespace {

// Reads the whole text as one decimal number within min and max, or gives nothing. The number is
// held in 64 bits and compared before it is narrowed, so for a 16-bit port 70000 is turned down
// instead of wrapping to 4464. T has to fit in std::int64_t, because both bounds are cast to it.
template <typename T> std::optional<T> integer(std::string_view text, T min, T max) {
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character that is no digit and still reports success, so the
    // end pointer is compared too: "12x" stops after 12 and is refused. A leading plus sign or
    // space fails at once, and a number beyond 64 bits comes back as an out-of-range error.
    if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
        value < static_cast<std::int64_t>(min) || value > static_cast<std::int64_t>(max))
        return std::nullopt;
    return static_cast<T>(value);
}

std::optional<std::int64_t> int64(std::string_view text) {
    return integer<std::int64_t>(text, std::numeric_limits<std::int64_t>::min(),
                                 std::numeric_limits<std::int64_t>::max());
}

std::optional<std::int32_t> int32(std::string_view text) {
    return integer<std::int32_t>(text, std::numeric_limits<std::int32_t>::min(),
                                 std::numeric_limits<std::int32_t>::max());
}

// Judges by the tokener's error state and not by the returned pointer, since the text null parses
// well and yields a null pointer.
bool is_json(const std::string &text) {
    json_tokener *tokener = json_tokener_new();
    if (!tokener)
        return false;
    // The terminator is handed over too, so a bare number is complete.
    json_object *value = json_tokener_parse_ex(tokener, text.c_str(), static_cast<int>(text.size() + 1));
    // Parsing stops after the first complete value, so what follows is searched for anything but
    // white space: {"a":1} x is refused, while a trailing newline passes.
    bool ok = json_tokener_get_error(tokener) == json_tokener_success &&
              text.find_first_not_of(" \t\r\n", json_tokener_get_parse_end(tokener)) == std::string::npos;
    // json_object_put accepts a null pointer, which is what the text null or a failed parse leaves
    // here.
    json_object_put(value);
    json_tokener_free(tokener);
    return ok;
}

// Options of the form --name VALUE or --name=VALUE among the arguments;
// the rest stay positional, in order.
struct Split {
    // The transparent std::less<> lets count() and find() take a literal or a view without
    // building a std::string.
    std::map<std::string, std::string, std::less<>> options;
    // These views point into the argument text of the caller, which has to outlive them; option
    // values are copies.
    std::vector<std::string_view> positional;
};

// Walks the words once from index from, so options may stand before, between or after the
// positional words. Names in known are written without dashes; a name outside it ends the walk
// with error set.
std::optional<Split> split_options(const std::vector<std::string_view> &arguments, std::size_t from,
                                   std::initializer_list<std::string_view> known, std::string &error) {
    Split split;
    for (std::size_t i = from; i < arguments.size(); ++i) {
        std::string_view a = arguments[i];
        // Only a double dash marks an option here, so a word such as -5 stays positional, and so
        // does a bare --.
        if (!a.starts_with("--") || a == "--") {
            split.positional.push_back(a);
            continue;
        }
        std::string_view name = a.substr(2), value;
        bool inline_value = false;
        // The first = divides name from value: --key=a=b gives key and a=b, and --key= gives an
        // empty value that still counts as given.
        if (auto eq = name.find('='); eq != std::string_view::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            inline_value = true;
        }
        bool is_known = false;
        for (std::string_view k : known)
            is_known = is_known || k == name;
        if (!is_known) {
            error = "unknown option --" + std::string(name);
            return std::nullopt;
        }
        if (!inline_value) {
            if (i + 1 >= arguments.size()) {
                error = "--" + std::string(name) + " needs a value";
                return std::nullopt;
            }
            // The next word is taken whatever it looks like, so --start -5 means minus five.
            // Advancing i here keeps the loop from visiting that word again.
            value = arguments[++i];
        }
        // A repeated option overwrites the earlier one, so the last value wins.
        split.options[std::string(name)] = std::string(value);
    }
    return split;
}

// The first word is the SQL text, taken as it is; each later word goes through parse_value(), so
// that words[1] becomes the value for ?1. One bad value drops the whole statement.
std::optional<Statement> statement(const std::vector<std::string_view> &words, std::string &error) {
    if (words.empty()) {
        error = "an SQL text is needed";
        return std::nullopt;
    }
    Statement st;
    st.sql = words[0];
    for (std::size_t i = 1; i < words.size(); ++i) {
        auto value = parse_value(words[i]);
        if (!value) {
            error = "bad value '" + std::string(words[i]) + "'";
            return std::nullopt;
        }
        st.values.push_back(*value);
    }
    return st;
}

// Tries the text as a name first and as a plain number second, so a code without a known name can
// still be typed. The number is only held to 32 bits, not compared with a list of codes.
bool code_of(std::string_view text, int (*convert)(const char *, int32_t *), std::int32_t &out) {
    // The converter wants a C string, and a view does not promise a terminator.
    std::string copy(text);
    if (convert(copy.c_str(), &out))
        return true;
    auto number = int32(text);
    if (!number)
        return false;
    out = *number;
    return true;
}

// Reads the command and its arguments into invocation; error set on failure.
bool command(const std::vector<std::string_view> &arguments, std::size_t at, Invocation &inv, std::string &error) {
    std::string_view verb = arguments[at];
    std::vector<std::string_view> rest(arguments.begin() + static_cast<std::ptrdiff_t>(at) + 1, arguments.end());
    // Counts the words in rest at the time of the call, because rest is captured by reference.
    // log-delete depends on this after it has removed its first word.
    auto want = [&](std::size_t n) {
        if (rest.size() == n)
            return true;
        error = std::string(verb) + " takes " + std::to_string(n) + " argument" + (n == 1 ? "" : "s");
        return false;
    };

    if (verb == "tx") {
        inv.verb = Verb::tx;
        std::vector<std::string_view> words;
        // Runs one step past the last word, so the end closes a statement just as -- does. With A
        // int:1 -- B, the step at index 2 builds A with one value and the step at index 4 builds
        // B. An empty group, from no words at all or from a doubled or trailing --, makes
        // statement() fail.
        for (std::size_t i = 0; i <= rest.size(); ++i) {
            if (i < rest.size() && rest[i] != "--") {
                words.push_back(rest[i]);
                continue;
            }
            auto st = statement(words, error);
            if (!st)
                return false;
            inv.statements.push_back(std::move(*st));
            words.clear();
        }
        return true;
    }
    // These three take the same words and leave exactly one statement, which commands.cpp reads as
    // statements[0] without checking the size.
    if (verb == "stmt" || verb == "local-stmt" || verb == "query") {
        inv.verb = verb == "stmt" ? Verb::stmt : verb == "query" ? Verb::query : Verb::local_stmt;
        auto st = statement(rest, error);
        if (!st)
            return false;
        inv.statements.push_back(std::move(*st));
        return true;
    }
    if (verb == "log-insert") {
        inv.verb = Verb::log_insert;
        if (rest.size() != 3 && rest.size() != 4) {
            error = "log-insert takes LEVEL ORIGIN TYPE [JSON]";
            return false;
        }
        auto level = int32(rest[0]), origin = int32(rest[1]), type = int32(rest[2]);
        if (!level || !origin || !type) {
            error = "LEVEL, ORIGIN and TYPE are integers";
            return false;
        }
        inv.level = *level;
        inv.origin = *origin;
        inv.type = *type;
        if (rest.size() == 4) {
            inv.data = std::string(rest[3]);
            // Checked before any connection is made, so malformed JSON is reported as a usage
            // error. log_insert() parses the same text again and relies on this check.
            if (!is_json(*inv.data)) {
                error = "the data is not JSON";
                return false;
            }
        }
        return true;
    }
    if (verb == "log-delete") {
        if (rest.empty()) {
            error = "log-delete needs id, window or all";
            return false;
        }
        std::string_view how = rest[0];
        // From here on rest holds only what follows the word id, window or all, so that want()
        // does not count that word.
        rest.erase(rest.begin());
        if (how == "all") {
            inv.verb = Verb::log_delete_all;
            return want(0);
        }
        if (how != "id" && how != "window") {
            error = "log-delete needs id, window or all";
            return false;
        }
        inv.verb = how == "id" ? Verb::log_delete_id : Verb::log_delete_window;
        if (!want(2))
            return false;
        auto a = int64(rest[0]), b = int64(rest[1]);
        if (!a || !b) {
            error = "log-delete " + std::string(how) + " takes two integers";
            return false;
        }
        // Both forms share first and second; the verb set above is what tells a time and an id
        // from the start and stop of a window.
        inv.first = *a;
        inv.second = *b;
        return true;
    }
    if (verb == "log-list") {
        inv.verb = Verb::log_list;
        // split_options() works on the full argument list, so at + 1 is passed to skip the verb
        // itself.
        auto split = split_options(arguments, at + 1, {"start", "stop"}, error);
        if (!split)
            return false;
        if (!split->positional.empty()) {
            error = "log-list takes only --start and --stop";
            return false;
        }
        bool has_start = split->options.count("start"), has_stop = split->options.count("stop");
        // One bound alone is refused. With neither, window stays false and local() lists the whole
        // log.
        if (has_start != has_stop) {
            error = "--start and --stop go together";
            return false;
        }
        if (has_start) {
            // Both names are known to be present here, so operator[] finds them and does not
            // insert empty entries.
            auto a = int64(split->options["start"]), b = int64(split->options["stop"]);
            if (!a || !b) {
                error = "--start and --stop are milliseconds";
                return false;
            }
            inv.window = true;
            inv.first = *a;
            inv.second = *b;
        }
        return true;
    }
    if (verb == "members") {
        inv.verb = Verb::members;
        return want(0);
    }
    if (verb == "member-add") {
        inv.verb = Verb::member_add;
        auto split = split_options(arguments, at + 1, {"key", "address"}, error);
        if (!split)
            return false;
        const auto &p = split->positional;
        // Counted after the options are taken out, so --key and --address may stand anywhere after
        // the command.
        if (p.size() != 5) {
            error = "member-add takes NAME HOSTNAME PORT METHOD MECHANISM";
            return false;
        }
        inv.name = p[0];
        inv.hostname = p[1];
        // Zero is accepted for a member, unlike for the --port option, which names a port to
        // connect to.
        auto port = integer<std::uint16_t>(p[2], 0, 65535);
        if (!port) {
            error = "PORT is 0 to 65535";
            return false;
        }
        inv.member_port = *port;
        if (!code_of(p[3], mdbp_member_string_to_connection_method, inv.connection_method)) {
            error = "unknown connection method '" + std::string(p[3]) + "'";
            return false;
        }
        if (!code_of(p[4], mdbp_member_string_to_resolve_mechanism, inv.resolve_mechanism)) {
            error = "unknown resolve mechanism '" + std::string(p[4]) + "'";
            return false;
        }
        // An option left out keeps the field unset, and run() then passes a null pointer. An empty
        // value, as in --key=, is passed on as an empty text instead.
        if (auto k = split->options.find("key"); k != split->options.end())
            inv.key = k->second;
        if (auto a = split->options.find("address"); a != split->options.end())
            inv.resolved_address = a->second;
        return true;
    }
    if (verb == "member-rename") {
        inv.verb = Verb::member_rename;
        if (!want(2))
            return false;
        // The hostname comes first here and the name second, the reverse of member-add.
        inv.hostname = rest[0];
        inv.name = rest[1];
        return true;
    }
    if (verb == "member-delete") {
        inv.verb = Verb::member_delete;
        if (!want(1))
            return false;
        inv.hostname = rest[0];
        return true;
    }
    if (verb == "watch") {
        inv.verb = Verb::watch;
        // This --timeout-ms belongs to watch and sets watch_time; the one before the command sets
        // connect_timeout.
        auto split = split_options(arguments, at + 1, {"count", "timeout-ms"}, error);
        if (!split)
            return false;
        if (!split->positional.empty()) {
            error = "watch takes only --count and --timeout-ms";
            return false;
        }
        if (auto c = split->options.find("count"); c != split->options.end()) {
            // Zero is refused because Watch::limit uses 0 for no limit.
            auto n = integer<std::int64_t>(c->second, 1, std::numeric_limits<std::int64_t>::max());
            if (!n) {
                error = "--count is a number of events, at least 1";
                return false;
            }
            inv.count = *n;
        }
        if (auto t = split->options.find("timeout-ms"); t != split->options.end()) {
            // The upper bound of 2147483647 ms, just under 25 days, keeps the sum with the clock
            // in watch() well within range.
            auto ms = integer<std::int64_t>(t->second, 0, std::numeric_limits<std::int32_t>::max());
            if (!ms) {
                error = "--timeout-ms is a number of milliseconds";
                return false;
            }
            inv.watch_time = std::chrono::milliseconds(*ms);
        }
        return true;
    }
    error = "unknown command '" + std::string(verb) + "'";
    return false;
}

} // namespace

std::optional<Value> parse_value(std::string_view text) {
    Value v;
    if (text == "null")
        return v;
    // Only the first colon divides, so text:a:b keeps a:b as its body. A word without a colon,
    // other than null, is refused and not taken as text.
    auto colon = text.find(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    std::string_view kind = text.substr(0, colon), body = text.substr(colon + 1);
    if (kind == "int") {
        auto n = int32(body);
        if (!n)
            return std::nullopt;
        v.kind = Value::Kind::int32;
        v.integer = *n;
    } else if (kind == "int64") {
        auto n = int64(body);
        if (!n)
            return std::nullopt;
        v.kind = Value::Kind::int64;
        v.integer = *n;
    } else if (kind == "double") {
        std::string copy(body);
        char *end = nullptr;
        // strtod does not clear errno, so an ERANGE left by an earlier call would make a good
        // number fail the test below.
        errno = 0;
        // The end pointer has to reach the terminator, so 1.5x is refused. The separate test for
        // an empty copy is needed because strtod leaves end on the terminator there too and
        // returns 0.
        double d = std::strtod(copy.c_str(), &end);
        // JSON has no place for infinities or NaN.
        if (copy.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(d))
            return std::nullopt;
        v.kind = Value::Kind::real;
        v.real = d;
    } else if (kind == "text") {
        v.kind = Value::Kind::text;
        v.bytes = body;
    } else if (kind == "blob") {
        // Two digits make one byte, so an odd count would leave half a byte over. No digits at all
        // give an empty blob.
        if (body.size() % 2)
            return std::nullopt;
        v.kind = Value::Kind::blob;
        for (std::size_t i = 0; i < body.size(); i += 2) {
            int high = tul::hex_digit(body[i]), low = tul::hex_digit(body[i + 1]);
            if (high < 0 || low < 0)
                return std::nullopt;
            // The first digit fills the upper four bits: 4a becomes 4 * 16 + 10, which is 74.
            v.bytes.push_back(static_cast<char>(high << 4 | low));
        }
    } else {
        return std::nullopt;
    }
    return v;
}

// The invocation is filled in only for help or for a command line read to its end; every other
// return leaves it empty and error set.
Parsed parse_arguments(const std::vector<std::string_view> &arguments) {
    Parsed parsed;
    Invocation inv;
    std::size_t i = 0;
    // Common options come before the command; after it, options belong to it.
    for (; i < arguments.size() && arguments[i].starts_with("-"); ++i) {
        std::string_view a = arguments[i];
        // Help ends the reading at once, so no command is needed and later words go unchecked. The
        // verb still has its default, so help has to be looked at before verb.
        if (a == "-h" || a == "--help") {
            inv.help = true;
            parsed.invocation = inv;
            return parsed;
        }
        // A single dash works as well, so -port 5000 equals --port 5000.
        std::string_view name = a.substr(a.starts_with("--") ? 2 : 1), value;
        bool inline_value = false;
        if (auto eq = name.find('='); eq != std::string_view::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            inline_value = true;
        }
        if (!inline_value) {
            if (i + 1 >= arguments.size()) {
                parsed.error = std::string(a) + " needs a value";
                return parsed;
            }
            value = arguments[++i];
        }
        if (name == "address") {
            inv.address = value;
        } else if (name == "port") {
            auto port = integer<std::uint16_t>(value, 1, 65535);
            if (!port) {
                parsed.error = "--port is 1 to 65535";
                return parsed;
            }
            inv.port = *port;
        } else if (name == "sql-dir") {
            inv.sql_dir = value;
        } else if (name == "log-dir") {
            inv.log_dir = value;
        } else if (name == "timeout-ms") {
            auto ms = integer<std::int64_t>(value, 0, std::numeric_limits<std::int32_t>::max());
            if (!ms) {
                parsed.error = "--timeout-ms is a number of milliseconds";
                return parsed;
            }
            inv.connect_timeout = std::chrono::milliseconds(*ms);
        } else {
            parsed.error = "unknown option " + std::string(a);
            return parsed;
        }
    }
    if (i >= arguments.size()) {
        parsed.error = "no command given";
        return parsed;
    }
    // On failure inv may be half filled, which does no harm because it is dropped with this
    // return.
    if (!command(arguments, i, inv, parsed.error))
        return parsed;
    // Tested after command() because the verb is not known earlier. Both directories are wanted
    // whichever database is read, since local() opens the two together.
    if ((inv.verb == Verb::query || inv.verb == Verb::log_list) && (inv.sql_dir.empty() || inv.log_dir.empty())) {
        parsed.error = "local commands need --sql-dir and --log-dir";
        return parsed;
    }
    parsed.invocation = std::move(inv);
    return parsed;
}

} // namespace mdbpctl
