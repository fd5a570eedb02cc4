// Load generator of bench/db/run: writers, round trips and local reads
// against kvr-distridb over MDBP, and the same work on plain SQLite in
// this process. One mode per run:
//
//   db_bench_client write-mdbp     port=P clients=N seconds=S warmup=W [watch=PID,PID]
//   db_bench_client write-sqlite   db=FILE threads=N seconds=S warmup=W [peer=naps|timeout|queue|group]
//   db_bench_client latency-mdbp   port=P sql_dir=D log_dir=D count=N warmup=N
//   db_bench_client latency-sqlite db=FILE count=N warmup=N
//   db_bench_client read-local     port=P sql_dir=D log_dir=D writers=N rows=N seconds=S warmup=W [sqlite=FILE]
//                                  (sqlite=FILE: the reads go to that file by plain SQLite instead)
//
// MDBP writers are raw connections, one per thread (the client library
// keeps one connection per process); round trips and local reads go
// through the client library itself. Prints one line "RESULT key=value
// ..." on success; exit status 1 with a message on standard error
// otherwise. Every wait has a deadline.
#include "bench_util.hpp"
#include "mdbp_wire.hpp"
#include "peer_queue.hpp"
#include "sqlite_peer.hpp"
#include "workload.hpp"
#include "writers.hpp"

#include <libmdbp/client.h>
#include <libmdbp/sql.h>
#include <libmdbp/status.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace dbbench {

namespace {

constexpr auto kConnectBudget = std::chrono::seconds(10);
constexpr auto kResponseTimeout = std::chrono::seconds(5);
constexpr int kFillBatch = 500;
constexpr int kMaxReadWriters = 8;

// The range is checked on the long long, before the cast: 65536 would otherwise wrap to port 0.
std::uint16_t port_of(const Args &args) {
    long long port = args.integer("port");
    if (port <= 0 || port > 65535)
        fail("port=" + std::to_string(port) + " is out of range");
    return static_cast<std::uint16_t>(port);
}

int count_of(const Args &args, const char *key, int low, int high) {
    long long value = args.integer(key);
    if (value < low || value > high)
        fail(std::string(key) + "=" + std::to_string(value) + " is not in " + std::to_string(low) + ".." +
             std::to_string(high));
    return static_cast<int>(value);
}

std::vector<WireClient> connect_writers(std::uint16_t port, int count) {
    const auto deadline = Clock::now() + kConnectBudget;
    std::vector<WireClient> clients;
    for (int i = 0; i < count; ++i)
        clients.push_back(WireClient::connect_ready(port, deadline));
    return clients;
}

// Each operation keeps a reference to its element of clients, and its index becomes the writer id.
// The vector must therefore be complete before this call and must not grow, shrink or be destroyed
// while the operations can still run.
std::vector<WriteOp> wire_ops(std::vector<WireClient> &clients) {
    std::vector<WriteOp> ops;
    for (std::size_t i = 0; i < clients.size(); ++i)
        ops.push_back([&client = clients[i], id = static_cast<int>(i)](std::int64_t seq) {
            client.request_ok(kTransactionRequest, write_transaction_json(id, seq), kResponseTimeout);
        });
    return ops;
}

// The latencies are in microseconds, so 2500 is reported as 2.5 ms. percentile sorts them in
// place, which is why totals is not const. seconds is the measured window without the warm-up.
void add_write_figures(Result &result, WriterTotals &totals, double seconds) {
    result.add("tps", static_cast<double>(totals.count) / seconds);
    result.add("transactions", static_cast<double>(totals.count));
    result.add("p50_ms", percentile(totals.latency_us, 0.50) / 1000);
    result.add("p99_ms", percentile(totals.latency_us, 0.99) / 1000);
}

// The last entry is this process, the ones before it the watched processes in order: {0.5, 0.2,
// 1.1} gives cpu_0=0.5, cpu_1=0.2 and client_cpu=1.1. Writing i + 1 < size keeps an empty vector
// from wrapping the unsigned bound.
void add_cpu_figures(Result &result, const std::vector<double> &cores) {
    for (std::size_t i = 0; i + 1 < cores.size(); ++i)
        result.add("cpu_" + std::to_string(i), cores[i]);
    result.add("client_cpu", cores.empty() ? 0 : cores.back());
}

int write_mdbp(const Args &args) {
    const std::uint16_t port = port_of(args);
    const int count = count_of(args, "clients", 1, kMaxWriters);
    const double warmup = args.real("warmup"), seconds = args.real("seconds");
    std::vector<WireClient> clients = connect_writers(port, count);
    clients[0].request_ok(kTransactionRequest, schema_transaction_json(), kResponseTimeout);
    std::uint64_t pushed_before = 0;
    for (const WireClient &client : clients)
        pushed_before += client.pushed();

    CpuWindow cpu(args.pids("watch"));
    std::vector<double> cores;
    // Both limits come from one reading of the clock: warmup=2 and seconds=10 measure from 2 s to
    // 12 s after now.
    const auto from = after_seconds(Clock::now(), warmup), to = after_seconds(from, seconds);
    std::vector<WriteOp> ops = wire_ops(clients);
    WriterTotals totals = run_writers(ops, from, to, watch_window(cpu, from, to, cores));

    Result result;
    add_write_figures(result, totals, seconds);
    add_cpu_figures(result, cores);
    // The difference to the baseline includes the warm-up, so it is divided by totals.all and not
    // by the totals.count behind tps; the minimum of 1 avoids a division by zero when no
    // transaction went through.
    std::uint64_t pushed = 0;
    for (const WireClient &client : clients)
        pushed += client.pushed();
    // Every writer hears of every writer's transactions.
    const double all = static_cast<double>(std::max<std::uint64_t>(totals.all, 1));
    result.add("pushed_per_tx", static_cast<double>(pushed - pushed_before) / all);
    result.print();
    return 0;
}

// queue and group give all threads one shared QueuedWriter, while naps and timeout give each
// thread a PeerDb of its own and differ only in the Busy value passed to it. Any other name fails
// before anything is measured.
int write_sqlite(const Args &args) {
    const std::string path = args.text("db");
    const int count = count_of(args, "threads", 1, kMaxWriters);
    const double warmup = args.real("warmup"), seconds = args.real("seconds");
    const std::string peer = args.text("peer", "naps");
    std::vector<std::unique_ptr<PeerDb>> connections;
    std::unique_ptr<QueuedWriter> writer;
    // Declared after connections and writer because the operations hold raw pointers to what those
    // own: destruction in reverse order drops the operations first.
    std::vector<WriteOp> ops;
    if (peer == "queue" || peer == "group") {
        writer = std::make_unique<QueuedWriter>(path, peer == "group");
        for (int i = 0; i < count; ++i)
            ops.push_back([w = writer.get(), i](std::int64_t seq) { w->write_transaction(i, seq); });
    } else if (peer == "naps" || peer == "timeout") {
        const Busy busy = peer == "timeout" ? Busy::Timeout : Busy::Naps;
        for (int i = 0; i < count; ++i)
            connections.push_back(std::make_unique<PeerDb>(path, busy));
        connections[0]->create_schema();
        for (int i = 0; i < count; ++i)
            ops.push_back([db = connections[i].get(), i](std::int64_t seq) { db->write_transaction(i, seq); });
    } else {
        fail("peer=" + peer + " is none of naps, timeout, queue, group");
    }

    CpuWindow cpu({});
    std::vector<double> cores;
    const auto from = after_seconds(Clock::now(), warmup), to = after_seconds(from, seconds);
    WriterTotals totals = run_writers(ops, from, to, watch_window(cpu, from, to, cores));

    Result result;
    add_write_figures(result, totals, seconds);
    add_cpu_figures(result, cores);
    result.add("per_commit", writer ? writer->per_commit() : 1.0);
    result.print();
    return 0;
}

// --- through the client library -----------------------------------------------

[[noreturn]] void library_failure(const char *what) {
    fail(std::string(what) + ": status " + std::to_string(mdbp_status()) + " " + mdbp_status_msg());
}

// Owns one library statement and frees it at the end of its life; a copy would free it twice,
// hence no copying. The pointer from prepare or get points into this object and must not outlive
// it.
class Statement {
  public:
    Statement() = default;
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;
    ~Statement() { mdbp_free_statement(&statement_); }
    // Prepared anew: binding always appends.
    mdbp_statement *prepare(const char *sql) {
        if (!mdbp_sql_prepare_statement(&statement_, sql))
            library_failure("prepare a statement");
        return &statement_;
    }
    mdbp_statement *get() { return &statement_; }

  private:
    mdbp_statement statement_{};
};

// Returns only after a first statement has succeeded, so callers can start with the table in
// place. Any failure of that statement is retried every 100 ms; after 15 s the last status is
// reported.
void connect_library(const Args &args) {
    const std::string sql_dir = args.text("sql_dir"), log_dir = args.text("log_dir");
    if (!mdbp_client_connect(sql_dir.c_str(), log_dir.c_str(), "127.0.0.1", port_of(args)))
        library_failure("mdbp_client_connect");
    // The server may still be freeing the slot of a client that just left;
    // the library reconnects on its own, every 500 ms.
    const auto deadline = Clock::now() + 3 * kConnectBudget / 2;
    Statement schema;
    for (;;) {
        if (mdbp_sql_run_statement(schema.prepare(kCreateRows)))
            return;
        if (Clock::now() >= deadline)
            library_failure("first request to the server");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// The library's reader thread runs until the process ends and there is no
// disconnect call: leave without running the static destructors under it.
[[noreturn]] void leave(const Result &result) {
    result.print();
    // _exit does not flush stdio, so a RESULT line still buffered, as it can be when standard
    // output is a pipe, would be lost without this.
    std::fflush(nullptr);
    ::_exit(0);
}

// call returns its own duration in microseconds, so it can keep preparation out of the figure. Its
// argument runs on through the warm-up: with warmup=100 and count=1000 it goes from 0 to 1099 and
// the samples begin at 100.
template <typename Call> std::vector<double> time_calls(int warmup, int count, Call &&call) {
    std::vector<double> samples;
    samples.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < warmup + count; ++i) {
        const double took = call(i);
        if (i >= warmup)
            samples.push_back(took);
    }
    return samples;
}

template <typename Run> double timed(Run &&run) {
    const auto begin = Clock::now();
    run();
    return seconds_between(begin, Clock::now()) * 1e6;
}

void add_latency(Result &result, const char *name, std::vector<double> &samples) {
    result.add(std::string(name) + "_p50_us", percentile(samples, 0.50));
    result.add(std::string(name) + "_p99_us", percentile(samples, 0.99));
    result.add(std::string(name) + "_mean_us", mean(samples));
}

int latency_mdbp(const Args &args) {
    const int count = count_of(args, "count", 1, 10000000), warmup = count_of(args, "warmup", 0, 10000000);
    connect_library(args);
    Statement insert;
    // Preparing, building the payload and binding stay outside the timed part, which is the run
    // alone. The payload string lives to the end of the lambda, so the bound pointer stays valid
    // throughout the run. Rows go under the highest writer id.
    std::vector<double> inserts = time_calls(warmup, count, [&](int i) {
        mdbp_statement *statement = insert.prepare(kInsertRow);
        const std::string payload = make_payload(kMaxWriters - 1, i);
        if (!mdbp_sql_bind_int(statement, 1, kMaxWriters - 1) || !mdbp_sql_bind_int64(statement, 2, i) ||
            !mdbp_sql_bind_text(statement, 3, payload.c_str()))
            library_failure("bind");
        return timed([&] {
            if (!mdbp_sql_run_statement(statement))
                library_failure("mdbp_sql_run_statement INSERT");
        });
    });
    Statement select;
    select.prepare("SELECT 1");
    std::vector<double> selects = time_calls(warmup, count, [&](int) {
        return timed([&] {
            if (!mdbp_sql_run_statement_local(select.get()))
                library_failure("mdbp_sql_run_statement_local SELECT 1");
        });
    });
    Result result;
    add_latency(result, "insert", inserts);
    add_latency(result, "select", selects);
    leave(result);
}

int latency_sqlite(const Args &args) {
    const int count = count_of(args, "count", 1, 10000000), warmup = count_of(args, "warmup", 0, 10000000);
    PeerDb db(args.text("db"));
    db.create_schema();
    std::vector<double> inserts =
        time_calls(warmup, count, [&](int i) { return timed([&] { db.insert_row(kMaxWriters - 1, i); }); });
    std::vector<double> selects = time_calls(warmup, count, [&](int) { return timed([&] { db.select_one(); }); });
    Result result;
    add_latency(result, "insert", inserts);
    add_latency(result, "select", selects);
    result.print();
    return 0;
}

// Filled through the callbacks' void pointer: sink_row adds up rows and bytes, range_row fills
// values.
struct RowSink {
    std::int64_t rows = 0;
    std::int64_t bytes = 0;
    std::int64_t values[3] = {0, 0, 0};
};

// Fetches the size and the text of column 2 so that a read includes getting at the payload. The
// row is counted before the null check, and a null text makes it return 0 instead of 1.
int sink_row(mdbp_row *row, void *arg) {
    auto *sink = static_cast<RowSink *>(arg);
    ++sink->rows;
    sink->bytes += mdbp_sql_column_bytes(row, 2);
    if (mdbp_sql_column_text(row, 2) == nullptr)
        return 0;
    return 1;
}

// read_local takes the three columns as the number of rows, the lowest id and the highest id.
int range_row(mdbp_row *row, void *arg) {
    auto *sink = static_cast<RowSink *>(arg);
    for (int i = 0; i < 3; ++i)
        sink->values[i] = mdbp_sql_column_int64(row, i);
    return 1;
}

RowSink row_range() {
    Statement range;
    RowSink sink;
    if (!mdbp_sql_local_run_prepared_statement(range.prepare(kRowRange), range_row, &sink))
        library_failure("read the row range");
    return sink;
}

// Reads run in this process while raw connections write to the server. One connection first
// creates and fills the table, the remaining writers join, the id range is fixed, and only then do
// writers and read loop run together.
int read_local(const Args &args) {
    const std::uint16_t port = port_of(args);
    const int writers = count_of(args, "writers", 0, kMaxReadWriters);
    const int rows = count_of(args, "rows", 1, 10000000);
    const double warmup = args.real("warmup"), seconds = args.real("seconds");
    connect_library(args);
    std::vector<WireClient> clients = connect_writers(port, 1);
    clients[0].request_ok(kTransactionRequest, schema_transaction_json(), kResponseTimeout);
    // The count is read again after each batch and is also the number the next batch starts from.
    // With rows=1200 and whole batches of 500 the table goes 0, 500, 1000, 1500 and so may end
    // above the request; a table already large enough is left alone.
    for (RowSink range = row_range(); range.values[0] < rows; range = row_range())
        clients[0].request_ok(kTransactionRequest, fill_transaction_json(kMaxWriters - 1, range.values[0], kFillBatch),
                              kResponseTimeout);
    // The others only now: the server drops a connection silent for 5 s.
    if (writers == 0)
        clients.clear();
    // The connection that filled the table is the first writer, so writers=4 opens three more and
    // writers=1 none; writers=0 has just dropped it and opens none either.
    for (WireClient &client : connect_writers(port, writers - static_cast<int>(clients.size())))
        clients.push_back(std::move(client));
    // The bounds are taken before the writers start and stay fixed, so the reads pick among ids
    // that already exist.
    const RowSink range = row_range();
    const std::int64_t low = range.values[1], high = range.values[2];

    std::mt19937_64 random(42);
    std::uniform_int_distribution<std::int64_t> pick(low, high);
    std::vector<double> samples;
    samples.reserve(1 << 20);
    RowSink sink;
    // reads counts what falls into the measured window, calls also the warm-up. sink.rows includes
    // the warm-up too, so misses has to be taken against calls.
    std::uint64_t reads = 0, calls = 0;
    const auto from = after_seconds(Clock::now(), warmup), to = after_seconds(from, seconds);
    const std::string plain = args.text("sqlite", "");
    // The same read by plain SQLite on the daemon's file: one read-only
    // connection, the statement prepared once and reset, as an SQLite
    // user writes a hot read.
    auto plain_loop = [&] {
        sqlite3 *db = nullptr;
        if (sqlite3_open_v2(plain.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
            fail("open " + plain);
        sqlite3_busy_timeout(db, 5000);
        sqlite3_stmt *statement = nullptr;
        if (sqlite3_prepare_v2(db, kReadRow, -1, &statement, nullptr) != SQLITE_OK)
            fail(std::string("prepare the read: ") + sqlite3_errmsg(db));
        for (auto now = Clock::now(); now < to; now = Clock::now()) {
            sqlite3_bind_int64(statement, 1, pick(random));
            const double took = timed([&] {
                int rc;
                // Steps until SQLITE_DONE, so the figure covers the whole read. The reset is timed
                // with it: it ends the read and must come before the next bind, which SQLite
                // refuses on a statement that was stepped and not reset.
                while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
                    ++sink.rows;
                    sink.bytes += sqlite3_column_bytes(statement, 2);
                }
                if (rc != SQLITE_DONE)
                    fail(std::string("read: ") + sqlite3_errmsg(db));
                sqlite3_reset(statement);
            });
            ++calls;
            // now was taken before the read: one begun in the warm-up gives no sample even if it
            // ends later, one begun just before the end of the window still does.
            if (now >= from) {
                ++reads;
                samples.push_back(took);
            }
        }
        sqlite3_finalize(statement);
        sqlite3_close_v2(db);
    };
    auto read_loop = [&] {
        if (!plain.empty())
            return plain_loop();
        Statement read;
        for (auto now = Clock::now(); now < to; now = Clock::now()) {
            mdbp_statement *statement = read.prepare(kReadRow);
            if (!mdbp_sql_bind_int64(statement, 1, pick(random)))
                library_failure("bind");
            const double took = timed([&] {
                if (!mdbp_sql_local_run_prepared_statement(statement, sink_row, &sink))
                    library_failure("mdbp_sql_local_run_prepared_statement");
            });
            ++calls;
            if (now >= from) {
                ++reads;
                samples.push_back(took);
            }
        }
    };
    // Only now is clients at its final size; adding to it after this could move the elements the
    // operations refer to.
    std::vector<WriteOp> ops = wire_ops(clients);
    WriterTotals totals = run_writers(ops, from, to, read_loop);
    // leave ends the process without destructors, so the writer connections are destroyed here.
    // The operations refer to them and must not run after this.
    clients.clear();

    Result result;
    add_latency(result, "read", samples);
    result.add("reads_per_s", static_cast<double>(reads) / seconds);
    // Every id between the lowest and the highest exists: a miss is a fault.
    result.add("misses", static_cast<double>(static_cast<std::int64_t>(calls) - sink.rows));
    result.add("table_rows", static_cast<double>(range.values[0]));
    result.add("writer_tps", static_cast<double>(totals.count) / seconds);
    leave(result);
}

// Status 2 separates a wrong call from a failed run, which exits with 1.
int usage() {
    std::fputs("usage: db_bench_client write-mdbp|write-sqlite|latency-mdbp|latency-sqlite|read-local key=value...\n",
               stderr);
    return 2;
}

} // namespace

} // namespace dbbench

int main(int argc, char **argv) {
    using namespace dbbench;
    if (argc < 2)
        return usage();
    // A server that drops the connection must not kill the writer mid-write.
    std::signal(SIGPIPE, SIG_IGN);
    const std::string mode = argv[1];
    try {
        const Args args(argc, argv, 2);
        if (mode == "write-mdbp")
            return write_mdbp(args);
        if (mode == "write-sqlite")
            return write_sqlite(args);
        if (mode == "latency-mdbp")
            return latency_mdbp(args);
        if (mode == "latency-sqlite")
            return latency_sqlite(args);
        if (mode == "read-local")
            return read_local(args);
        return usage();
    } catch (const std::exception &failure) {
        std::fprintf(stderr, "db_bench_client %s: %s\n", mode.c_str(), failure.what());
        std::fflush(nullptr);
        // Library threads may still run: no static destructors under them.
        ::_exit(1);
    }
}
