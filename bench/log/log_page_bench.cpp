// Times the paged and filtered log query of the client library on a log
// database that bench/log/run filled, and prints the percentiles.
//
//   log_page_bench SQL_DIR LOG_DIR PORT CALLS SEARCH
//   log_page_bench SQL_DIR LOG_DIR PORT CALLS --insert
//
// One RESULT line: p50_ms, p99_ms, pages, rows (of the last call); with
// --insert, CALLS entries written one after another through the daemon
// (mdbp_log_insert): p50_ms, p99_ms and per_s.
#include <libmdbp/client.h>
#include <libmdbp/log.h>
#include <libmdbp/status.h>

#include <json-c/json.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using JsonOwner = std::unique_ptr<json_object, decltype(&json_object_put)>;

// What a REST answer would do with each entry: its data serialized.
void count_row(const mdbp_log *entry, void *arg) {
    json_object_to_json_string_ext(entry->data, JSON_C_TO_STRING_PLAIN);
    ++*static_cast<long long *>(arg);
}

JsonOwner page_rules(const std::string &search) {
    JsonOwner rules(json_object_new_object(), json_object_put);
    json_object *o = rules.get();
    json_object_object_add(o, "start", json_object_new_int64(0));
    json_object_object_add(o, "stop", json_object_new_int64(4000000000LL));
    json_object_object_add(o, "levels", json_object_new_array());
    json_object_object_add(o, "origins", json_object_new_array());
    json_object_object_add(o, "types", json_object_new_array());
    json_object_object_add(o, "page_number", json_object_new_int(1));
    json_object_object_add(o, "items_per_page", json_object_new_int(50));
    // The log screen's order: newest first.
    json_object *sort = json_object_new_array();
    json_object *rule = json_object_new_object();
    json_object_object_add(rule, "column", json_object_new_string("time"));
    json_object_object_add(rule, "sort_order", json_object_new_int(1));
    json_object_array_add(sort, rule);
    json_object_object_add(o, "sort_rules", sort);
    json_object_object_add(o, "searchstring", json_object_new_string(search.c_str()));
    return rules;
}

double percentile(std::vector<double> sorted, double p) {
    std::sort(sorted.begin(), sorted.end());
    const size_t at = std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size())));
    return sorted[at];
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s SQL_DIR LOG_DIR PORT CALLS SEARCH\n", argv[0]);
        return 2;
    }
    const int calls = std::max(1, std::atoi(argv[4]));
    if (!mdbp_client_connect(argv[1], argv[2], "127.0.0.1", static_cast<uint16_t>(std::atoi(argv[3])))) {
        std::fprintf(stderr, "no connection (%d): %s\n", mdbp_status(), mdbp_status_msg());
        return 1;
    }
    if (std::string(argv[5]) == "--insert") {
        std::vector<double> times;
        const auto begin = std::chrono::steady_clock::now();
        for (int i = 0; i < calls; ++i) {
            JsonOwner data(json_object_new_object(), json_object_put);
            json_object_object_add(data.get(), "code", json_object_new_string("bench"));
            json_object_object_add(data.get(), "n", json_object_new_int(i));
            const auto start = std::chrono::steady_clock::now();
            if (!mdbp_log_insert(1, 1, 1, data.get()) || mdbp_status() != 0) {
                std::fprintf(stderr, "insert failed (%d): %s\n", mdbp_status(), mdbp_status_msg());
                return 1;
            }
            const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
            times.push_back(took.count());
        }
        const std::chrono::duration<double> all = std::chrono::steady_clock::now() - begin;
        std::printf("RESULT p50_ms=%.3f p99_ms=%.3f per_s=%.1f\n", percentile(times, 0.50), percentile(times, 0.99),
                    calls / all.count());
        std::fflush(nullptr);
        ::_exit(0);
    }
    JsonOwner rules = page_rules(argv[5]);
    std::vector<double> times;
    int64_t pages = 0;
    long long rows = 0;
    // The first calls fill the page cache; they are not counted.
    for (int i = -2; i < calls; ++i) {
        rows = 0;
        const auto start = std::chrono::steady_clock::now();
        if (!mdbp_log_get_paged_and_filtered(rules.get(), &pages, count_row, &rows)) {
            std::fprintf(stderr, "page query failed (%d): %s\n", mdbp_status(), mdbp_status_msg());
            return 1;
        }
        const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
        if (i >= 0)
            times.push_back(took.count());
    }
    std::printf("RESULT p50_ms=%.3f p99_ms=%.3f pages=%lld rows=%lld\n", percentile(times, 0.50),
                percentile(times, 0.99), static_cast<long long>(pages), rows);
    return 0;
}
