// The event log calls of the client API: reads run on the local log file,
// inserts and deletes go to the daemon.
#include "client.hpp"
#include "local_db.hpp"
#include "log_query.hpp"
#include "status.hpp"

#include <libmdbp/log.h>
#include <libmdbp/uid.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace mdbp {

namespace {

constexpr const char *kNoHandler = "no log handler is set";
constexpr const char *kInvalidRules = "invalid page rules object";
constexpr const char *kInvalidEntry = "got invalid log entry from the database";

// Exactly one JSON value, any kind (null included, which json-c gives as
// no object). The text's terminator is part of what the tokener sees, so a
// number at the end of the text is complete.
bool parse_data(const char *text, std::size_t length, tul::JsonPtr &out) {
    // Strictly below INT32_MAX because length + 1, which takes in the terminator, must still fit
    // an int. A NULL column arrives as a null text and is refused.
    if (!text || length >= static_cast<std::size_t>(INT32_MAX))
        return false;
    std::unique_ptr<json_tokener, void (*)(json_tokener *)> tokener(json_tokener_new(), json_tokener_free);
    if (!tokener)
        return false;
    out.reset(json_tokener_parse_ex(tokener.get(), text, static_cast<int>(length + 1)));
    // Success is judged by the error code and not by the pointer, since a JSON null leaves out
    // empty although it parsed correctly.
    if (json_tokener_get_error(tokener.get()) != json_tokener_success)
        return false;
    for (std::size_t i = json_tokener_get_parse_end(tokener.get()); i < length; ++i)
        if (text[i] != ' ' && text[i] != '\t' && text[i] != '\n' && text[i] != '\r') {
            out.reset();
            return false;
        }
    return true;
}

// A text or int64 parameter of a local read.
struct Param {
    std::string text;
    std::int64_t number = 0;
    // Chooses which of the two fields is bound; the other one is ignored.
    bool is_text = false;
};

// The values of a statement over params, which must outlive them.
std::vector<mdbp_value> values_of(const std::vector<Param> &params) {
    std::vector<mdbp_value> values(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
        mdbp_value &v = values[i];
        // SQLite numbers parameters from 1, so params[0] fills the first question mark.
        v.index = static_cast<std::int32_t>(i + 1);
        if (params[i].is_text) {
            v.type = MDBP_TYPE_TEXT;
            v.value.text = const_cast<char *>(params[i].text.c_str());
            v.length = static_cast<std::uint32_t>(params[i].text.size() + 1);
        } else {
            v.type = MDBP_TYPE_INT64;
            v.value.int64 = params[i].number;
        }
    }
    return values;
}

bool run_log_read(const std::string &sql, const std::vector<Param> &params,
                  const std::function<int(sqlite3_stmt *)> &on_row) {
    std::vector<mdbp_value> values = values_of(params);
    // The statement only borrows the SQL text and the values, which stay alive until the read
    // below has finished.
    mdbp_statement statement{const_cast<char *>(sql.c_str()), static_cast<std::uint32_t>(values.size()),
                             values.data()};
    return run_local_statement(LocalDb::log, statement, on_row);
}

// Hands each row to the handler as an entry.
bool read_entries(const std::string &sql, const std::vector<Param> &params, mdbp_log_handler handler, void *arg) {
    bool invalid = false;
    bool ok = run_log_read(sql, params, [&](sqlite3_stmt *row) {
        tul::JsonPtr data;
        // Column numbers here and below follow the order time, id, level, origin, type, data;
        // every query given to read_entries must select in that order.
        const char *text = reinterpret_cast<const char *>(sqlite3_column_text(row, 5));
        if (!parse_data(text, static_cast<std::size_t>(sqlite3_column_bytes(row, 5)), data)) {
            invalid = true;
            return 0;
        }
        mdbp_log entry{};
        entry.time = sqlite3_column_int64(row, 0);
        entry.id = sqlite3_column_int64(row, 1);
        entry.level = sqlite3_column_int(row, 2);
        entry.origin = sqlite3_column_int(row, 3);
        entry.type = sqlite3_column_int(row, 4);
        // Ownership moves into the entry, and mdbp_free_log ends it after the handler returns. The
        // entry itself lives on the stack, so a handler must not keep its address.
        entry.data = data.release();
        handler(&entry, arg);
        mdbp_free_log(&entry);
        // The read goes on whatever the handler did; only an unreadable data column stops it,
        // after earlier rows were already delivered.
        return 1;
    });
    // Replaces the general "row handler returned without success" that run_local_statement
    // recorded when the row was refused, so this must come after the read.
    if (invalid)
        set_status(kError, kInvalidEntry, -1);
    return ok;
}

// The daemon's verdict is the status; the result only says it answered.
int run_log_request(std::uint8_t type, const tul::JsonPtr &body) {
    Result result;
    int early;
    // early is set only when there is no answer: 0 for a failure, 1 when called on the receive
    // thread, where the request is sent but its result is not known.
    if (!request_answered(type, body, &result, nullptr, early))
        return early;
    set_status(result.status, result.msg);
    return 1;
}

std::int64_t now_ms() {
    // Wall-clock milliseconds, because the value is stored with the entry and later compared with
    // time windows; a steady clock has no meaning outside the running system.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

} // namespace mdbp

using namespace mdbp;

extern "C" {

int mdbp_log_insert(int32_t level, int32_t origin, int32_t type, json_object *data) {
    mdbp_log entry{};
    entry.time = now_ms();
    entry.id = mdbp_uid_generate();
    entry.level = level;
    entry.origin = origin;
    entry.type = type;
    entry.data = data; // borrowed: the encoder takes its own reference
    return run_log_request(MDBP_LOG_INSERT_REQUEST, encode_log(entry));
}

int mdbp_log_insert_entry(const mdbp_log *entry) {
    if (!entry) {
        set_status(kError, "no log entry given");
        return 0;
    }
    return run_log_request(MDBP_LOG_INSERT_REQUEST, encode_log(*entry));
}

int mdbp_log_get_all(mdbp_log_handler handler, void *arg) {
    if (!handler) {
        set_status(kError, kNoHandler, -1);
        return 0;
    }
    // No ORDER BY, so callers cannot rely on the order of the entries.
    return read_entries("SELECT time,id,level,origin,type,data FROM log", {}, handler, arg) ? 1 : 0;
}

int mdbp_log_get_in_timewindow(int64_t start, int64_t stop, mdbp_log_handler handler, void *arg) {
    if (!handler) {
        set_status(kError, kNoHandler, -1);
        return 0;
    }
    std::vector<Param> params(2);
    params[0].number = start;
    params[1].number = stop;
    // BETWEEN includes both ends, so entries at exactly start or stop are returned; a start after
    // stop matches nothing.
    return read_entries("SELECT time,id,level,origin,type,data FROM log WHERE time BETWEEN ? AND ?", params, handler,
                        arg)
               ? 1
               : 0;
}

int mdbp_log_get_paged_and_filtered(json_object *page_rules, int64_t *total_pages, mdbp_log_handler handler,
                                    void *arg) {
    if (!handler) {
        set_status(kError, kNoHandler, -1);
        return 0;
    }
    // The daemon adds these when it opens the file; an older file is read
    // without them.
    LogIndexes indexes;
    int search_parts = 0;
    if (!run_log_read("SELECT name FROM sqlite_master WHERE name IN ('log_fts', 'log_fts_state', 'log_entry_count')",
                      {},
                      [&](sqlite3_stmt *row) {
                          const std::string_view name(reinterpret_cast<const char *>(sqlite3_column_text(row, 0)));
                          if (name == "log_entry_count")
                              indexes.counts = true;
                          else
                              ++search_parts;
                          return 1;
                      }))
        return 0;
    indexes.search = search_parts == 2;
    std::optional<PageQuery> query = build_page_query(page_rules, indexes);
    if (!query) {
        set_status(kError, kInvalidRules, -1);
        return 0;
    }
    std::vector<Param> params(query->patterns.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
        params[i].text = std::move(query->patterns[i]);
        params[i].is_text = true;
    }
    std::int64_t count = 0;
    if (!run_log_read(query->count_sql, params, [&](sqlite3_stmt *row) {
            count = sqlite3_column_int64(row, 0);
            return 1;
        }))
        return 0;
    if (total_pages)
        *total_pages = page_count(count, query->items_per_page);
    // Matches one in every total / count entries: the walk passes about
    // rows_needed times that many.
    std::int64_t total = 0;
    if (!query->walk_sql.empty() && count > 0 &&
        run_log_read(query->total_sql, {},
                     [&](sqlite3_stmt *row) {
                         total = sqlite3_column_int64(row, 0);
                         return 1;
                     }) &&
        static_cast<double>(query->rows_needed) * static_cast<double>(total) <=
            static_cast<double>(kMaxWalkedEntries) * static_cast<double>(count)) {
        std::vector<Param> walk(query->walk_patterns.size());
        for (std::size_t i = 0; i < walk.size(); ++i) {
            walk[i].text = std::move(query->walk_patterns[i]);
            walk[i].is_text = true;
        }
        return read_entries(query->walk_sql, walk, handler, arg) ? 1 : 0;
    }
    return read_entries(query->row_sql, params, handler, arg) ? 1 : 0;
}

int mdbp_log_delete_by_id(int64_t time, int64_t id) {
    // Only time and id identify the entry to delete; the other fields stay zero.
    mdbp_log entry{};
    entry.time = time;
    entry.id = id;
    return run_log_request(MDBP_LOG_DELETE_REQUEST, encode_log_delete_entries(&entry, 1));
}

int mdbp_log_delete_multiple_by_id(const mdbp_log *entries, uint32_t count) {
    // A null list is accepted with a count of 0, and the request is then still sent.
    if (!entries && count) {
        set_status(kError, "no log entries given");
        return 0;
    }
    return run_log_request(MDBP_LOG_DELETE_REQUEST, encode_log_delete_entries(entries, count));
}

int mdbp_log_delete_in_timewindow(int64_t start, int64_t stop) {
    return run_log_request(MDBP_LOG_DELETE_REQUEST, encode_log_delete_window(start, stop));
}

int mdbp_log_delete_all(void) { return run_log_request(MDBP_LOG_DELETE_REQUEST, encode_log_delete_all()); }

}
