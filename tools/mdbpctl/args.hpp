#pragma once

// The command line of mdbpctl, read into what is to be done.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mdbpctl {

// A statement value as typed on the command line.
struct Value {
    enum class Kind { null, int32, int64, real, text, blob } kind = Kind::null;
    std::int64_t integer = 0;
    double real = 0;
    std::string bytes; // text, or the bytes of a blob
};

struct Statement {
    std::string sql;
    std::vector<Value> values; // bound to ?1, ?2... in order
};

enum class Verb {
    tx,
    stmt,
    local_stmt,
    query,
    log_insert,
    log_delete_id,
    log_delete_window,
    log_delete_all,
    log_list,
    members,
    member_add,
    member_rename,
    member_delete,
    watch,
};

struct Invocation {
    std::string address = "127.0.0.1";
    std::uint16_t port = 23456;
    std::string sql_dir;
    std::string log_dir;
    std::chrono::milliseconds connect_timeout{3000};

    Verb verb = Verb::members;
    std::vector<Statement> statements;

    // log-insert
    std::int32_t level = 0, origin = 0, type = 0;
    std::optional<std::string> data; // JSON text, checked

    // log-delete id (time, id), window (start, stop); log-list (start, stop)
    std::int64_t first = 0, second = 0;
    bool window = false;

    // members
    std::string name, hostname;
    std::uint16_t member_port = 0;
    std::int32_t connection_method = 0, resolve_mechanism = 0;
    std::optional<std::string> key, resolved_address;

    // watch
    std::optional<std::int64_t> count;
    std::optional<std::chrono::milliseconds> watch_time;

    bool help = false;
};

struct Parsed {
    std::optional<Invocation> invocation; // empty: error says why
    std::string error;
};

Parsed parse_arguments(const std::vector<std::string_view> &arguments);

// "null", "int:N", "int64:N", "double:X", "text:S", "blob:HEX".
std::optional<Value> parse_value(std::string_view text);

extern const char *const kUsage;

} // namespace mdbpctl
