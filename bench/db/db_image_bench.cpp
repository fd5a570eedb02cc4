// Images of the daemon's SQL database beside what plain SQLite and the file
// system do with the same bytes.
//
//   ours out   SqlDb::image_out: VACUUM INTO a temporary file, read it,
//              base64 (the form it travels in)
//   peer out   VACUUM INTO a file on a plain connection
//   ours in    SqlDb::image_in: base64 decoded, written to a temporary
//              file, quick_check, copied over the live database with the
//              online backup
//   peer in    a copy of the image file
//
//   db_image_bench [--work_dir=DIR] [Google Benchmark flags]
//
// The databases (1, 3 and 5 MiB of person-like rows with an index) are
// made in DIR and left there for the caller (a directory of its own,
// removed at exit, without --work_dir). MB/s counts the image file's bytes.
#include "db/sql_db.hpp"

#include <libtul/log.h>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

constexpr int kSizesMib[] = {1, 3, 5};
constexpr const char *kPragmas = "PRAGMA journal_mode=WAL;PRAGMA synchronous=NORMAL;";

struct Close {
    void operator()(sqlite3 *db) const { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, Close>;

std::string g_work_dir;

Db open_plain(const std::string &path) {
    sqlite3 *raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    Db db(raw);
    if (rc != SQLITE_OK || sqlite3_exec(db.get(), kPragmas, nullptr, nullptr, nullptr) != SQLITE_OK)
        return nullptr;
    sqlite3_busy_timeout(db.get(), 5000);
    return db;
}

bool exec(sqlite3 *db, const char *sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

std::int64_t query_int(sqlite3 *db, const char *sql) {
    sqlite3_stmt *raw = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK)
        return -1;
    std::int64_t value = sqlite3_step(raw) == SQLITE_ROW ? sqlite3_column_int64(raw, 0) : -1;
    sqlite3_finalize(raw);
    return value;
}

// Rows as the access database holds them: a name, a badge, a note.
bool fill(sqlite3 *db, std::int64_t bytes) {
    if (!exec(db, "CREATE TABLE person(id INTEGER PRIMARY KEY, name TEXT NOT NULL, badge BLOB, note TEXT);"
                  "CREATE INDEX person_name ON person(name);"))
        return false;
    sqlite3_stmt *raw = nullptr;
    if (sqlite3_prepare_v2(db, "INSERT INTO person(name, badge, note) VALUES (?1, randomblob(8), ?2)", -1, &raw,
                           nullptr) != SQLITE_OK)
        return false;
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt *)> insert(raw, sqlite3_finalize);
    for (int batch = 0;; ++batch) {
        if (query_int(db, "PRAGMA page_count") * query_int(db, "PRAGMA page_size") >= bytes)
            return exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
        if (!exec(db, "BEGIN"))
            return false;
        for (int i = 0; i < 500; ++i) {
            char name[64], note[128];
            std::snprintf(name, sizeof name, "Person %06d-%03d", batch, i);
            std::snprintf(note, sizeof note, "visitor badge %d, zone %d, weekdays 07:00 to 19:00, escorted",
                          batch * 500 + i, i % 17);
            sqlite3_bind_text(raw, 1, name, -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(raw, 2, note, -1, SQLITE_TRANSIENT);
            if (sqlite3_step(raw) != SQLITE_DONE || sqlite3_reset(raw) != SQLITE_OK)
                return false;
        }
        if (!exec(db, "COMMIT"))
            return false;
    }
}

// One database size: its source, the image in both forms and the targets.
struct Image {
    std::string source_path, image_path, target_path, copy_path, peer_out_path;
    distridb::SqlDb source, target;
    Db peer;
    std::string base64;
    std::int64_t bytes = 0;
    std::int64_t rows = 0;
    std::string error;
};

std::int64_t rows_in(const std::string &path) {
    sqlite3 *raw = nullptr;
    sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    Db db(raw);
    return db ? query_int(db.get(), "SELECT count(*) FROM person") : -1;
}

std::unique_ptr<Image> make_image(int mib) {
    auto image = std::make_unique<Image>();
    const std::string base = g_work_dir + "/" + std::to_string(mib) + "mib-";
    image->source_path = base + "source.db";
    image->image_path = base + "image.db";
    image->target_path = base + "target.db";
    image->copy_path = base + "copy.db";
    image->peer_out_path = base + "peer-out.db";
    {
        Db db = open_plain(image->source_path);
        if (!db || !fill(db.get(), static_cast<std::int64_t>(mib) << 20)) {
            image->error = "could not fill " + image->source_path;
            return image;
        }
        image->rows = query_int(db.get(), "SELECT count(*) FROM person");
        std::string vacuum = "VACUUM INTO '" + image->image_path + "'";
        if (!exec(db.get(), vacuum.c_str())) {
            image->error = "VACUUM INTO failed";
            return image;
        }
    }
    image->bytes = static_cast<std::int64_t>(fs::file_size(image->image_path));
    image->peer = open_plain(image->source_path);
    image->source.set_temp_dir(g_work_dir);
    image->target.set_temp_dir(g_work_dir);
    if (!image->peer || !image->source.open(image->source_path) || !image->target.open(image->target_path) ||
        !image->source.image_out(image->base64) || !image->target.image_in(image->base64)) {
        image->error = "could not open the databases or make the first image (see the log)";
        return image;
    }
    // Both sides must hand over the same rows, or the times mean nothing.
    if (rows_in(image->target_path) != image->rows) {
        image->error = "the image did not arrive whole";
        return image;
    }
    return image;
}

Image *image_of(int mib, benchmark::State &state) {
    static std::map<int, std::unique_ptr<Image>> images;
    auto &slot = images[mib];
    if (!slot)
        slot = make_image(mib);
    if (!slot->error.empty()) {
        state.SkipWithError(slot->error.c_str());
        return nullptr;
    }
    return slot.get();
}

void finish(benchmark::State &state, const Image &image) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * image.bytes);
    state.counters["image_bytes"] = static_cast<double>(image.bytes);
}

void ours_out(benchmark::State &state, int mib) {
    Image *image = image_of(mib, state);
    if (!image)
        return;
    std::string base64;
    for (auto _ : state) {
        if (!image->source.image_out(base64)) {
            state.SkipWithError("image_out failed");
            return;
        }
        benchmark::DoNotOptimize(base64.data());
    }
    finish(state, *image);
}

void peer_out(benchmark::State &state, int mib) {
    Image *image = image_of(mib, state);
    if (!image)
        return;
    const std::string vacuum = "VACUUM INTO '" + image->peer_out_path + "'";
    for (auto _ : state) {
        // Unlinked inside the loop, as ours removes its temporary file.
        if (!exec(image->peer.get(), vacuum.c_str()) || ::unlink(image->peer_out_path.c_str()) != 0) {
            state.SkipWithError("VACUUM INTO failed");
            return;
        }
    }
    finish(state, *image);
}

void ours_in(benchmark::State &state, int mib) {
    Image *image = image_of(mib, state);
    if (!image)
        return;
    for (auto _ : state) {
        if (!image->target.image_in(image->base64)) {
            state.SkipWithError("image_in failed");
            return;
        }
    }
    finish(state, *image);
}

void peer_in(benchmark::State &state, int mib) {
    Image *image = image_of(mib, state);
    if (!image)
        return;
    for (auto _ : state) {
        std::error_code error;
        fs::copy_file(image->image_path, image->copy_path, fs::copy_options::overwrite_existing, error);
        if (error) {
            state.SkipWithError(error.message().c_str());
            return;
        }
    }
    finish(state, *image);
}

// Removed at exit when this program made it.
struct OwnDir {
    std::string path;
    ~OwnDir() {
        if (!path.empty()) {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    }
};

} // namespace

int main(int argc, char **argv) {
    OwnDir own;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--work_dir=", 11) == 0)
            g_work_dir = argv[i] + 11;
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    if (g_work_dir.empty()) {
        std::string pattern = (fs::temp_directory_path() / "db-image-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) {
            std::perror("mkdtemp");
            return 1;
        }
        g_work_dir = own.path = pattern;
    }
    // The daemon's helpers log; keep standard output for the results.
    const std::string log = g_work_dir + "/db-image-bench.log";
    tul_log_setup("WARN", log.c_str());

    struct Case {
        const char *name;
        void (*run)(benchmark::State &, int);
    };
    const Case cases[] = {{"image_out/ours", ours_out},
                          {"image_out/peer", peer_out},
                          {"image_in/ours", ours_in},
                          {"image_in/peer", peer_in}};
    for (int mib : kSizesMib)
        for (const Case &c : cases)
            benchmark::RegisterBenchmark((std::string(c.name) + "/" + std::to_string(mib) + "MiB").c_str(), c.run, mib)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;
    benchmark::AddCustomContext("work_dir", g_work_dir);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    tul_log_flush();
    return 0;
}
