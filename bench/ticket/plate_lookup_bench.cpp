// Fuzzy plate lookup at an exit: the daemon's lookup (the template's plates
// read through the client library in row order, the nearest within the
// distance, then its ticket) beside plain SQLite doing the same on the same
// file (same query, same distance, same ticket read). Printed: ms per
// lookup for 10 000 and 50 000 tickets and the ratio to the peer.
//   plate_lookup_bench [lookups per size, default 50]
#include "db_daemons.hpp"

#include "db/schema.h"
#include "db/statement.h"
#include "ticket/ticket_anpr.h"
#include "ticket/ticket_db.h"

#include <libtul/log.h>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

// Two letters, three digits and two letters, seven characters in all. The divisors 22 and 10 are
// the lengths of the two strings without their terminators, so they must change together with
// them. Stored plates and looked-up plates both come from here.
std::string random_plate(std::mt19937 &rng) {
    static const char letters[] = "ABCDEFGHJKLMNPRSTVWXYZ";
    static const char digits[] = "0123456789";
    std::string p;
    for (int i = 0; i < 2; ++i)
        p += letters[rng() % 22];
    for (int i = 0; i < 3; ++i)
        p += digits[rng() % 10];
    for (int i = 0; i < 2; ++i)
        p += letters[rng() % 22];
    return p;
}

// The peer's own edit distance, upper-cased as the daemon compares.
int distance(std::string a, std::string b) {
    for (char &c : a)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (char &c : b)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // One row of the edit-distance table is kept: after round i, row[j] is the distance between
    // the first i characters of a and the first j of b. Before the first round it is j, the cost
    // of inserting j characters. For AB1 against AC1 the row goes 0 1 2 3, then 1 0 1 2, then 2 1
    // 1 2, then 3 2 2 1, and the last cell gives 1.
    std::vector<int> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j)
        row[j] = static_cast<int>(j);
    for (std::size_t i = 1; i <= a.size(); ++i) {
        // Holds the previous row's cell to the upper left, which the single row has already
        // overwritten by the time it is needed; up saves the next one before row[j] changes.
        int diagonal = row[0];
        row[0] = static_cast<int>(i);
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const int up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = up;
        }
    }
    return row[b.size()];
}

struct Peer {
    sqlite3 *db = nullptr;
    sqlite3_stmt *plates = nullptr;
    sqlite3_stmt *ticket = nullptr;
    // The chain stops at the first failure and leaves the later pointers null, which the
    // destructor can still pass to SQLite.
    bool open(const std::string &path) {
        return sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
               sqlite3_prepare_v2(db,
                                  "SELECT id, txt_field_0 FROM ticket WHERE template = ? AND txt_field_0 != '' "
                                  "ORDER BY rowid",
                                  -1, &plates, nullptr) == SQLITE_OK &&
               sqlite3_prepare_v2(db, "SELECT * FROM ticket WHERE id = ?", -1, &ticket, nullptr) == SQLITE_OK;
    }
    // Statements go before the connection, because sqlite3_close refuses to close while prepared
    // statements remain.
    ~Peer() {
        sqlite3_finalize(plates);
        sqlite3_finalize(ticket);
        sqlite3_close(db);
    }
    // Returns 0 when no plate lies within max. That is unambiguous here because fill hands out ids
    // from 1000 upwards.
    std::int64_t lookup(std::int64_t tpl, const std::string &plate, int max) {
        // The previous lookup left this statement stepped, and SQLite rejects a bind until it has
        // been reset.
        sqlite3_reset(plates);
        sqlite3_bind_int64(plates, 1, tpl);
        std::int64_t best = 0;
        int best_d = 0;
        while (sqlite3_step(plates) == SQLITE_ROW) {
            const int d = distance(plate, reinterpret_cast<const char *>(sqlite3_column_text(plates, 1)));
            // The strict comparison keeps the earlier row on a tie: distances 2, 1, 1 with max 2
            // select the second row. Testing best against 0 lets the first match in without a
            // starting distance.
            if (d <= max && (best == 0 || d < best_d)) {
                best = sqlite3_column_int64(plates, 0);
                best_d = d;
            }
        }
        if (best == 0)
            return 0;
        sqlite3_reset(ticket);
        sqlite3_bind_int64(ticket, 1, best);
        const std::int64_t id = sqlite3_step(ticket) == SQLITE_ROW ? sqlite3_column_int64(ticket, 0) : 0;
        // An open statement would keep its read snapshot past later writes.
        sqlite3_reset(ticket);
        return id;
    }
};

// Adds the rows from up to but not including to, in transactions of at most 5000. Ids are 1000
// plus the row index, so a later call must start where the last one ended or ids would collide.
bool fill(std::int64_t tpl, int from, int to, std::mt19937 &rng) {
    for (int start = from; start < to; start += 5000) {
        DbTransaction t;
        for (int i = start; i < std::min(to, start + 5000); ++i)
            t.add("INSERT INTO ticket (id, template, created, txt_field_0) VALUES (?, ?, 1700000000, ?)")
                .bind_int64(1, 1000 + i)
                .bind_int64(2, tpl)
                .bind_text(3, random_plate(rng));
        if (!t.run())
            return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv) {
    // Text that is not a number becomes 0 through atoi and is raised to 1, which also keeps the
    // averages below from dividing by zero.
    const int lookups = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
    tul_log_setup("W", "stdout");
    orvo_test::DbDaemons daemons;
    const std::string error = daemons.start();
    if (!error.empty()) {
        std::fprintf(stderr, "database daemons: %s\n", error.c_str());
        return 1;
    }
    if (!schema_attach_memdb() || !schema_create())
        return 1;
    TicketTemplateRecord tpl;
    tpl.name = "Plates";
    tpl.type = TICKET_TYPE_ANPR;
    tpl.title = "Car park";
    tpl.f.ints[ANPR_ACCURACY] = 2;
    if (!db_ticket_template_create(tpl))
        return 1;
    // The fixed seed gives the same plates and lookups on each run with the same arguments.
    std::mt19937 rng(20);
    // Declared after daemons, so it is destroyed first and its connection is closed before they
    // go.
    Peer peer;
    std::printf("%-8s %14s %14s %8s\n", "tickets", "orvo ms/lookup", "sqlite ms/lookup", "ratio");
    int filled = 0;
    for (int size : {10000, 50000}) {
        // The table grows instead of being rebuilt: the first round adds 10000 rows, the second
        // the 40000 that are missing.
        if (!fill(tpl.id, filled, size, rng))
            return 1;
        filled = size;
        // Opened once, after the first fill, and kept for the second size.
        if (peer.db == nullptr && !peer.open(daemons.sql_path()))
            return 1;
        std::vector<std::string> reads;
        for (int i = 0; i < lookups; ++i)
            reads.push_back(random_plate(rng));
        using Clock = std::chrono::steady_clock;
        Clock::duration ours{}, theirs{};
        int agree = 0;
        // Interleaved, so that the machine's noise falls on both sides.
        for (const std::string &plate : reads) {
            auto t0 = Clock::now();
            TicketRecord ticket;
            bool found = false;
            ticket_plate_fuzzy(tpl.id, plate, 2, ticket, found);
            auto t1 = Clock::now();
            const std::int64_t other = peer.lookup(tpl.id, plate, 2);
            auto t2 = Clock::now();
            ours += t1 - t0;
            theirs += t2 - t1;
            // A miss counts as 0 on both sides, so two lookups that find nothing also agree.
            agree += (found ? ticket.id : 0) == other;
        }
        const double a = std::chrono::duration<double, std::milli>(ours).count() / lookups;
        const double b = std::chrono::duration<double, std::milli>(theirs).count() / lookups;
        std::printf("%-8d %14.3f %14.3f %8.2f   (%d of %d lookups found the same ticket)\n", size, a, b, a / b, agree,
                    lookups);
    }
    return 0;
}
