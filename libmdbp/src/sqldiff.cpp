// The statements that turn one database into another, table by table and
// row by row, matched by the declared primary keys (or the rowid). Every
// statement is one line; the only SQL text taken from the databases
// themselves is an index definition, and only when it is one.
#include <libmdbp/backup.h>

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

struct DbClose {
    void operator()(sqlite3 *db) const { sqlite3_close_v2(db); }
};
struct StmtFinalize {
    void operator()(sqlite3_stmt *statement) const { sqlite3_finalize(statement); }
};
struct FileClose {
    void operator()(FILE *file) const { std::fclose(file); }
};
using Db = std::unique_ptr<sqlite3, DbClose>;
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalize>;

// Ends the comparison: an engine error, with its statement.
struct Failure {};

class Differ {
  public:
    Differ(sqlite3 *db, FILE *out) : db_(db), out_(out) {}

    void run() {
        for (const std::string &table : tables())
            diff_table(table);
    }

  private:
    struct Columns {
        std::vector<std::string> names; // key columns first, then the others in table order
        size_t keys = 0;
        bool readable = false;
    };

    Stmt prepare(const std::string &sql) {
        sqlite3_stmt *raw = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
            sqlite3_finalize(raw);
            std::fprintf(stderr, "sqldiff: SQL statement error: %s\n\"%s\"\n", sqlite3_errmsg(db_), sql.c_str());
            throw Failure{};
        }
        return Stmt(raw);
    }
    bool step(sqlite3_stmt *statement) {
        const int rc = sqlite3_step(statement);
        if (rc == SQLITE_ROW)
            return true;
        if (rc == SQLITE_DONE)
            return false;
        std::fprintf(stderr, "sqldiff: SQL statement error: %s\n\"%s\"\n", sqlite3_errmsg(db_), sqlite3_sql(statement));
        throw Failure{};
    }
    void put(const std::string &line) {
        if (std::fputs(line.c_str(), out_) < 0)
            throw Failure{};
    }

    static std::string text_of(sqlite3_stmt *statement, int column) {
        const unsigned char *text = sqlite3_column_text(statement, column);
        return text ? std::string(reinterpret_cast<const char *>(text),
                                  static_cast<size_t>(sqlite3_column_bytes(statement, column)))
                    : std::string();
    }

    static bool equal_nocase(const std::string &a, const std::string &b) {
        return a.size() == b.size() && sqlite3_strnicmp(a.c_str(), b.c_str(), static_cast<int>(a.size())) == 0;
    }

  public:
    static std::string ident(const std::string &name) {
        bool bare = !name.empty() && !std::isdigit(static_cast<unsigned char>(name[0])) &&
                    sqlite3_keyword_check(name.c_str(), static_cast<int>(name.size())) == 0;
        for (char c : name)
            bare = bare && (std::isalnum(static_cast<unsigned char>(c)) || c == '_');
        if (bare)
            return name;
        std::string out = "\"";
        for (char c : name) {
            if (c == '"')
                out += '"';
            out += c;
        }
        return out + "\"";
    }

    static std::string real_text(const char *format, double value) {
        std::unique_ptr<char, decltype(&sqlite3_free)> text(sqlite3_mprintf(format, value), &sqlite3_free);
        if (!text)
            throw std::bad_alloc();
        return text.get();
    }

    // A value as SQL text on one line: line breaks inside a text go as
    // char() so that every statement stays one line.
    static std::string literal(sqlite3_stmt *statement, int column) {
        switch (sqlite3_column_type(statement, column)) {
        case SQLITE_NULL:
            return "NULL";
        case SQLITE_INTEGER:
            return std::to_string(static_cast<long long>(sqlite3_column_int64(statement, column)));
        case SQLITE_FLOAT: {
            // The engine's 15 digits, unless they give back another number:
            // then 17, so that a restore brings back the value itself.
            const double value = sqlite3_column_double(statement, column);
            std::string text = real_text("%!.15g", value);
            if (std::strtod(text.c_str(), nullptr) != value)
                text = real_text("%!.17g", value);
            return text;
        }
        case SQLITE_BLOB: {
            const auto *bytes = static_cast<const unsigned char *>(sqlite3_column_blob(statement, column));
            const int size = sqlite3_column_bytes(statement, column);
            if (size == 0)
                return "X''";
            static const char hex[] = "0123456789abcdef";
            std::string out = "x'";
            for (int i = 0; i < size; ++i) {
                out += hex[bytes[i] >> 4];
                out += hex[bytes[i] & 15];
            }
            return out + "'";
        }
        default: {
            const std::string text = text_of(statement, column);
            std::string out;
            std::string run;
            bool open = false;
            auto close_run = [&] {
                if (open) {
                    out += (out.empty() ? "" : "||") + ("'" + run + "'");
                    run.clear();
                    open = false;
                }
            };
            for (char c : text) {
                if (c == '\n' || c == '\r') {
                    close_run();
                    out += std::string(out.empty() ? "" : "||") + (c == '\n' ? "char(10)" : "char(13)");
                    continue;
                }
                open = true;
                if (c == '\'')
                    run += '\'';
                run += c;
            }
            close_run();
            return out.empty() ? "''" : out;
        }
        }
    }

  private:
    std::vector<std::string> tables() {
        Stmt list = prepare("SELECT name FROM main.sqlite_schema WHERE type='table' AND sql NOT LIKE 'CREATE VIRTUAL%'"
                            " UNION SELECT name FROM aux.sqlite_schema WHERE type='table'"
                            " AND sql NOT LIKE 'CREATE VIRTUAL%' ORDER BY name");
        std::vector<std::string> names;
        while (step(list.get()))
            names.push_back(text_of(list.get(), 0));
        return names;
    }

    bool exists(const char *schema, const std::string &table) {
        Stmt find = prepare(std::string("SELECT 1 FROM ") + schema + ".sqlite_schema WHERE type='table' AND name=?1");
        sqlite3_bind_text(find.get(), 1, table.c_str(), -1, SQLITE_TRANSIENT);
        return step(find.get());
    }

    Columns columns(const char *schema, const std::string &table) {
        Columns result;
        Stmt info = prepare("SELECT name, pk FROM pragma_table_info(?1, ?2) ORDER BY cid");
        sqlite3_bind_text(info.get(), 1, table.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(info.get(), 2, schema, -1, SQLITE_STATIC);
        std::vector<std::pair<int, std::string>> keys;
        std::vector<std::string> others;
        while (step(info.get())) {
            const int pk = sqlite3_column_int(info.get(), 1);
            if (pk > 0)
                keys.emplace_back(pk, text_of(info.get(), 0));
            else
                others.push_back(text_of(info.get(), 0));
        }
        if (keys.empty() && others.empty())
            return result;
        std::sort(keys.begin(), keys.end());
        for (auto &[order, name] : keys)
            result.names.push_back(name);
        if (keys.empty()) {
            // Matched by the rowid, under a name that is no column.
            std::optional<std::string> rowid;
            for (const char *candidate : {"rowid", "_rowid_", "oid"}) {
                bool taken = false;
                for (const std::string &name : others)
                    taken = taken || equal_nocase(name, candidate);
                if (!taken) {
                    rowid = candidate;
                    break;
                }
            }
            if (!rowid)
                return result;
            sqlite3_stmt *probe = nullptr;
            const std::string sql = "SELECT " + *rowid + " FROM " + schema + "." + ident(table) + " LIMIT 0";
            const bool reachable = sqlite3_prepare_v2(db_, sql.c_str(), -1, &probe, nullptr) == SQLITE_OK;
            sqlite3_finalize(probe);
            if (!reachable)
                return result;
            result.names.push_back(*rowid);
        }
        result.keys = result.names.size();
        result.names.insert(result.names.end(), others.begin(), others.end());
        result.readable = true;
        return result;
    }

    std::vector<std::string> index_sql(const char *schema, const std::string &table) {
        Stmt list = prepare(std::string("SELECT sql FROM ") + schema +
                            ".sqlite_schema WHERE type='index' AND tbl_name=?1 AND sql IS NOT NULL ORDER BY rowid");
        sqlite3_bind_text(list.get(), 1, table.c_str(), -1, SQLITE_TRANSIENT);
        std::vector<std::string> sql;
        while (step(list.get()))
            sql.push_back(text_of(list.get(), 0));
        return sql;
    }

    std::vector<std::pair<std::string, std::string>> live_indexes(const std::string &table) {
        Stmt list = prepare("SELECT name, sql FROM main.sqlite_schema WHERE type='index' AND tbl_name=?1"
                            " AND sql IS NOT NULL ORDER BY rowid");
        sqlite3_bind_text(list.get(), 1, table.c_str(), -1, SQLITE_TRANSIENT);
        std::vector<std::pair<std::string, std::string>> found;
        while (step(list.get()))
            found.emplace_back(text_of(list.get(), 0), text_of(list.get(), 1));
        return found;
    }

    // No line break anywhere, and no statement end or comment outside the
    // quoted names and texts.
    static bool one_statement(const std::string &sql) {
        char quote = 0;
        for (size_t i = 0; i < sql.size(); ++i) {
            const char c = sql[i];
            if (c == '\n' || c == '\r')
                return false;
            if (quote != 0) {
                if (c == quote)
                    quote = 0;
                continue;
            }
            if (c == '\'' || c == '"' || c == '`')
                quote = c;
            else if (c == '[')
                quote = ']';
            else if (c == ';' || (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') ||
                     (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*'))
                return false;
        }
        return quote == 0;
    }

    // An index definition of the backup, written only when it is one line
    // that creates an index and nothing else.
    void put_index(const std::string &sql) {
        static const char *const kPrefixes[] = {"CREATE INDEX ", "CREATE UNIQUE INDEX "};
        bool accepted = false;
        for (const char *prefix : kPrefixes)
            accepted = accepted || sqlite3_strnicmp(sql.c_str(), prefix, static_cast<int>(std::strlen(prefix))) == 0;
        accepted = accepted && one_statement(sql);
        if (!accepted) {
            std::fprintf(stderr, "sqldiff: refusing index definition \"%s\"\n", sql.c_str());
            throw Failure{};
        }
        put(sql + ";\n");
    }

    static std::string join(const std::vector<std::string> &items, const char *separator) {
        std::string out;
        for (size_t i = 0; i < items.size(); ++i)
            out += (i ? separator : "") + items[i];
        return out;
    }

    void dump(const std::string &table) {
        const Columns backup = columns("aux", table);
        if (!backup.readable)
            throw Failure{};
        std::vector<std::string> names;
        for (const std::string &name : backup.names)
            names.push_back(ident(name));
        std::vector<std::string> order;
        for (size_t i = 1; i <= backup.keys; ++i)
            order.push_back(std::to_string(i));
        Stmt rows = prepare("SELECT " + join(names, ",") + " FROM aux." + ident(table) + " ORDER BY " +
                            join(order, ","));
        const std::string head = "INSERT INTO " + ident(table) + "(" + join(names, ",") + ") VALUES(";
        while (step(rows.get())) {
            std::vector<std::string> values;
            for (size_t i = 0; i < names.size(); ++i)
                values.push_back(literal(rows.get(), static_cast<int>(i)));
            put(head + join(values, ",") + ");\n");
        }
        for (const std::string &sql : index_sql("aux", table))
            put_index(sql);
    }

    void diff_table(const std::string &table) {
        const bool in_live = exists("main", table);
        const bool in_backup = exists("aux", table);
        const std::string name = ident(table);
        if (!in_backup) {
            put("DROP TABLE " + name + ";\n");
            return;
        }
        if (!in_live) {
            dump(table);
            return;
        }
        const Columns live = columns("main", table);
        const Columns backup = columns("aux", table);
        bool match = live.readable && backup.readable && live.keys == backup.keys &&
                     backup.names.size() >= live.names.size();
        for (size_t i = 0; match && i < live.names.size(); ++i)
            match = equal_nocase(live.names[i], backup.names[i]);
        if (!match) {
            put("DELETE FROM " + name + "; -- due to schema mismatch\n");
            dump(table);
            return;
        }
        const size_t keys = live.keys;
        std::vector<std::string> key, common, extra;
        for (size_t i = 0; i < keys; ++i)
            key.push_back(ident(live.names[i]));
        for (size_t i = keys; i < live.names.size(); ++i)
            common.push_back(ident(live.names[i]));
        for (size_t i = live.names.size(); i < backup.names.size(); ++i) {
            extra.push_back(ident(backup.names[i]));
            put("ALTER TABLE " + name + " ADD COLUMN " + extra.back() + ";\n");
        }
        const std::vector<std::string> backup_indexes = index_sql("aux", table);
        const std::vector<std::pair<std::string, std::string>> live_index = live_indexes(table);
        std::set<std::string> live_sql;
        for (const auto &[index, sql] : live_index) {
            live_sql.insert(sql);
            bool kept = false;
            for (const std::string &other : backup_indexes)
                kept = kept || other == sql;
            if (!kept)
                put("DROP INDEX " + ident(index) + ";\n");
        }
        diff_rows(name, key, common, extra);
        for (const std::string &sql : backup_indexes)
            if (live_sql.count(sql) == 0)
                put_index(sql);
    }

    void diff_rows(const std::string &table, const std::vector<std::string> &key, const std::vector<std::string> &common,
                   const std::vector<std::string> &extra) {
        auto keys_of = [&](const char *alias) {
            std::vector<std::string> out;
            for (const std::string &k : key)
                out.push_back(std::string(alias) + "." + k);
            return join(out, ",");
        };
        std::vector<std::string> same_key, key_not_null_a, key_not_null_b;
        for (const std::string &k : key) {
            same_key.push_back("A." + k + "=B." + k);
            key_not_null_a.push_back("A." + k + " IS NOT NULL");
            key_not_null_b.push_back("B." + k + " IS NOT NULL");
        }
        std::vector<std::string> changed_cols, changed_any, deleted_cols, inserted_cols;
        for (const std::string &c : common) {
            changed_cols.push_back("A." + c + " IS NOT B." + c + ",B." + c);
            changed_any.push_back("A." + c + " IS NOT B." + c);
            deleted_cols.push_back("NULL,NULL");
            inserted_cols.push_back("1,B." + c);
        }
        for (const std::string &e : extra) {
            changed_cols.push_back("B." + e + " IS NOT NULL,B." + e);
            changed_any.push_back("B." + e + " IS NOT NULL");
            deleted_cols.push_back("NULL,NULL");
            inserted_cols.push_back("1,B." + e);
        }
        auto tail = [](const std::vector<std::string> &cols) { return cols.empty() ? "" : "," + join(cols, ","); };
        const std::string main_t = "main." + table, aux_t = "aux." + table;
        const std::string on = join(same_key, " AND ");
        std::string sql = "SELECT " + keys_of("A") + ",1" + tail(changed_cols) + " FROM " + main_t + " A, " + aux_t +
                          " B WHERE " + on + " AND (" + (changed_any.empty() ? "0" : join(changed_any, " OR ")) + ")";
        sql += " UNION ALL SELECT " + keys_of("A") + ",2" + tail(deleted_cols) + " FROM " + main_t + " A WHERE " +
               join(key_not_null_a, " AND ") + " AND NOT EXISTS(SELECT 1 FROM " + aux_t + " B WHERE " + on + ")";
        sql += " UNION ALL SELECT " + keys_of("B") + ",3" + tail(inserted_cols) + " FROM " + aux_t + " B WHERE " +
               join(key_not_null_b, " AND ") + " AND NOT EXISTS(SELECT 1 FROM " + main_t + " A WHERE " + on + ")";
        std::vector<std::string> order;
        for (size_t i = 1; i <= key.size(); ++i)
            order.push_back(std::to_string(i));
        sql += " ORDER BY " + join(order, ",");

        std::vector<std::string> columns = key;
        columns.insert(columns.end(), common.begin(), common.end());
        columns.insert(columns.end(), extra.begin(), extra.end());
        const int n = static_cast<int>(key.size());
        Stmt rows = prepare(sql);
        while (step(rows.get())) {
            sqlite3_stmt *row = rows.get();
            std::vector<std::string> where;
            for (int i = 0; i < n; ++i)
                where.push_back(key[static_cast<size_t>(i)] + "=" + literal(row, i));
            const int op = sqlite3_column_int(row, n);
            const size_t values = common.size() + extra.size();
            if (op == 1) {
                std::vector<std::string> set;
                for (size_t v = 0; v < values; ++v) {
                    const int flag = n + 1 + 2 * static_cast<int>(v);
                    if (sqlite3_column_int(row, flag))
                        set.push_back(columns[key.size() + v] + "=" + literal(row, flag + 1));
                }
                put("UPDATE " + table + " SET " + join(set, ", ") + " WHERE " + join(where, " AND ") + ";\n");
            } else if (op == 2) {
                put("DELETE FROM " + table + " WHERE " + join(where, " AND ") + ";\n");
            } else {
                std::vector<std::string> all;
                for (int i = 0; i < n; ++i)
                    all.push_back(literal(row, i));
                for (size_t v = 0; v < values; ++v)
                    all.push_back(literal(row, n + 2 + 2 * static_cast<int>(v)));
                put("INSERT INTO " + table + "(" + join(columns, ",") + ") VALUES(" + join(all, ",") + ");\n");
            }
        }
    }

    sqlite3 *db_;
    FILE *out_;
};

} // namespace

extern "C" int sqldiff_generate_diff(const char *live_path, const char *backup_path, const char *output_path) {
    if (live_path == nullptr || backup_path == nullptr || output_path == nullptr)
        return 0;
    std::unique_ptr<FILE, FileClose> out(std::fopen(output_path, "we"));
    if (!out)
        return 0;
    sqlite3 *raw = nullptr;
    const int rc = sqlite3_open_v2(live_path, &raw, SQLITE_OPEN_READONLY, nullptr);
    Db db(raw);
    if (rc != SQLITE_OK)
        return 0;
    // Both files are read-only for the comparison (an attached database
    // takes the connection's flags), and nothing a crafted schema declares
    // runs functions on the way.
    std::unique_ptr<char, decltype(&sqlite3_free)> attach(sqlite3_mprintf("ATTACH %Q as aux;", backup_path),
                                                          &sqlite3_free);
    if (!attach || sqlite3_exec(db.get(), "PRAGMA trusted_schema=OFF;", nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_exec(db.get(), attach.get(), nullptr, nullptr, nullptr) != SQLITE_OK)
        return 0;
    try {
        Differ(db.get(), out.get()).run();
    } catch (const Failure &) {
        return 0;
    } catch (const std::bad_alloc &) {
        std::fprintf(stderr, "sqldiff: out of memory\n");
        return 0;
    }
    return std::fclose(out.release()) == 0 ? 1 : 0;
}
