// Schedule activity per call, and the time a timer start takes from a thread
// other than the timer thread. Each is run beside a peer and the ratios are
// printed at the end:
// - activity against the plain way of writing it with the same rules: the
//   instant taken apart by gmtime_r once per call, each period's bounds
//   by arithmetic on it (timegm only for a dated period);
// - timer start against a bare request/answer to another thread over a
//   mutex and condition variable, the least any cross-thread call costs.
#include <libkvr-schedule/activity.h>
#include <libkvr-schedule/timer.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// The activity benchmarks ask about this one instant, and the hits and misses of make() are chosen
// around it.
constexpr int64_t kMonday = 1719835200; // 2024-07-01 12:00:00 UTC, week 0 of July

// Takes hour, minute, second, while the struct begins with the second. -1 fills the fields that
// these rules do not use.
kvrsch_period_time at(int hour, int minute, int second) { return {second, minute, hour, -1, -1, -1, -1, -1}; }

// Builds a period of the given kind that covers kMonday when hit is true and misses it otherwise.
// Noon has minute 0 and second 0, so the minute kind misses with seconds 10 to 20 and the hour
// kind with minutes 30 to 40; the month kind misses by starting on the 10th.
kvrsch_period make(int kind, bool hit) {
    kvrsch_period p{};
    p.repetition = kind;
    switch (kind) {
    case KVRSCH_REPEAT_ONCE:
        p.start = {0, 0, 10, -1, 1, -1, 6, hit ? 2024 : 2023};
        p.stop = {0, 0, 14, -1, 1, -1, 6, hit ? 2024 : 2023};
        break;
    case KVRSCH_REPEAT_MINUTE:
        p.start = at(-1, -1, hit ? 0 : 10);
        p.stop = at(-1, -1, hit ? 59 : 20);
        break;
    case KVRSCH_REPEAT_HOUR:
        p.start = at(-1, hit ? 0 : 30, 0);
        p.stop = at(-1, hit ? 59 : 40, 59);
        break;
    case KVRSCH_REPEAT_MONTH:
        p.start = {0, 0, 0, -1, hit ? 1 : 10, -1, -1, -1};
        p.stop = {59, 59, 23, -1, 15, -1, -1, -1};
        break;
    default: // day, week, year: the lists let the day through, the hours decide
        p.start = at(hit ? 8 : 6, 0, 0);
        p.stop = at(hit ? 18 : 7, 0, 0);
        break;
    }
    // Monday to Friday, the first week and July (months count from 0). These lists let kMonday
    // through for hits and misses alike, so a miss is found only after the lists have been
    // searched.
    for (int d = 1; d <= 5; ++d)
        p.days[p.day_count++] = d;
    p.weeks[p.week_count++] = 0;
    p.months[p.month_count++] = 6;
    return p;
}

// count - 1 periods that miss, then one that hits: every period is looked at.
std::vector<kvrsch_period> periods_of(int kind, int count) {
    // count must be at least 1, as count - 1 becomes an unsigned size. 1 gives just the hit, 10
    // gives nine misses before it.
    std::vector<kvrsch_period> v(static_cast<size_t>(count - 1), make(kind, false));
    v.push_back(make(kind, true));
    return v;
}

// The peer: the same rules through the C library's calendar.
bool listed(int32_t n, const int32_t *slots, int value) { return std::find(slots, slots + n, value) != slots + n; }

// Takes a copy because timegm() normalizes the struct it is given.
int64_t utc(struct tm tm) { return static_cast<int64_t>(timegm(&tm)); }

// The calendar fields of the instant, worked out once per call and shared
// by every period, as a careful caller of the C library would.
struct PeerNow {
    int64_t t;
    struct tm d;
    int64_t day_start, hour_start, month_start;
};

PeerNow peer_now(int64_t t) {
    PeerNow n{};
    n.t = t;
    time_t now = static_cast<time_t>(t);
    gmtime_r(&now, &n.d);
    n.hour_start = t - n.d.tm_min * 60 - n.d.tm_sec;
    n.day_start = n.hour_start - n.d.tm_hour * 3600;
    n.month_start = n.day_start - static_cast<int64_t>(n.d.tm_mday - 1) * 86400;
    return n;
}

int64_t clock_of(const kvrsch_period_time &c) { return c.hour * 3600 + c.minute * 60 + c.second; }

bool peer_period(const PeerNow &n, const kvrsch_period &p) {
    const struct tm &d = n.d;
    int64_t a = 0, b = 0;
    switch (p.repetition) {
    case 0: {
        // A dated period: the only kind that needs the calendar per period.
        struct tm ta {}, tb {};
        ta.tm_year = p.start.year - 1900, ta.tm_mon = p.start.month, ta.tm_mday = p.start.day_in_month;
        tb.tm_year = p.stop.year - 1900, tb.tm_mon = p.stop.month, tb.tm_mday = p.stop.day_in_month;
        ta.tm_hour = p.start.hour, ta.tm_min = p.start.minute, ta.tm_sec = p.start.second;
        tb.tm_hour = p.stop.hour, tb.tm_min = p.stop.minute, tb.tm_sec = p.stop.second;
        a = utc(ta), b = utc(tb);
        break;
    }
    case 1:
        a = n.t - d.tm_sec + p.start.second, b = n.t - d.tm_sec + p.stop.second;
        break;
    case 2:
        a = n.hour_start + p.start.minute * 60 + p.start.second;
        b = n.hour_start + p.stop.minute * 60 + p.stop.second;
        break;
    case 3:
        a = n.day_start + clock_of(p.start), b = n.day_start + clock_of(p.stop);
        break;
    case 4:
        if (!listed(p.day_count, p.days, d.tm_wday))
            return false;
        a = n.day_start + clock_of(p.start), b = n.day_start + clock_of(p.stop);
        break;
    case 5:
        if (p.start.day_in_month == -1)
            return false; // not used here
        a = n.month_start + static_cast<int64_t>(p.start.day_in_month - 1) * 86400 + clock_of(p.start);
        b = n.month_start + static_cast<int64_t>(p.stop.day_in_month - 1) * 86400 + clock_of(p.stop);
        break;
    case 6:
        if (!listed(p.month_count, p.months, d.tm_mon) || !listed(p.week_count, p.weeks, d.tm_mday / 7) ||
            !listed(p.day_count, p.days, d.tm_wday))
            return false;
        a = n.day_start + clock_of(p.start), b = n.day_start + clock_of(p.stop);
        break;
    default:
        return false;
    }
    return a <= n.t && n.t <= b;
}

bool peer_schedule(int64_t t, const std::vector<kvrsch_period> &periods) {
    const PeerNow now = peer_now(t);
    for (const kvrsch_period &p : periods)
        if (peer_period(now, p))
            return true;
    return false;
}

// s.periods points into the vector's buffer. Growing the vector or copying a Schedule would leave
// a pointer to a buffer that s does not share, so it is built once and used in place.
struct Schedule {
    explicit Schedule(std::vector<kvrsch_period> p) : periods(std::move(p)) {
        s.enabled = 1;
        s.period_count = static_cast<int32_t>(periods.size());
        s.periods = periods.data();
    }
    std::vector<kvrsch_period> periods;
    kvrsch_schedule s{};
};

void BM_ScheduleIsActive(benchmark::State &state) {
    Schedule sch(periods_of(static_cast<int>(state.range(0)), static_cast<int>(state.range(1))));
    for (auto _ : state) {
        uint8_t active = 0;
        kvrsch_schedule_is_active(kMonday, &sch.s, &active);
        benchmark::DoNotOptimize(active);
    }
}

void BM_PeerIsActive(benchmark::State &state) {
    std::vector<kvrsch_period> periods = periods_of(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    for (auto _ : state) {
        bool active = peer_schedule(kMonday, periods);
        benchmark::DoNotOptimize(active);
    }
}

void activity_args(benchmark::internal::Benchmark *b) {
    // The names become part of each run's name, such as BM_PeerIsActive/kind:4/periods:10, which
    // main() rebuilds to find the results.
    b->ArgNames({"kind", "periods"});
    for (int kind = 0; kind <= 6; ++kind)
        for (int count : {1, 10})
            b->Args({kind, count});
}

BENCHMARK(BM_ScheduleIsActive)->Apply(activity_args);
BENCHMARK(BM_PeerIsActive)->Apply(activity_args);

void on_timer(int, void *) {}

void BM_TimerStartFromOtherThread(benchmark::State &state) {
    kvrsch_timer t{};
    if (!timer_init(&t, "bench", 3600 * 1000, on_timer, nullptr)) {
        state.SkipWithError("timer_init failed");
        return;
    }
    // The same timer is started on each pass with no stop between, so only the first pass starts a
    // fresh one. The timer loop has to be running, which main() sees to.
    for (auto _ : state)
        benchmark::DoNotOptimize(timer_start(&t));
    // The timer lives on this stack frame, so it is removed before the function returns.
    timer_remove(&t);
}

// One worker that answers requests, as the timer thread does, doing nothing.
void BM_PeerHandoff(benchmark::State &state) {
    std::mutex mu;
    std::condition_variable asked;
    std::condition_variable answered;
    // Serves as request and answer at once: the caller sets it, and the worker clears it to say
    // that it is done.
    bool pending = false;
    bool quit = false;
    std::thread worker([&] {
        std::unique_lock lock(mu);
        for (;;) {
            // The predicate covers spurious wakeups and a request made before the worker first
            // waits, whose notification nobody received.
            asked.wait(lock, [&] { return pending || quit; });
            if (quit)
                return;
            pending = false;
            answered.notify_one();
        }
    });
    for (auto _ : state) {
        std::unique_lock lock(mu);
        pending = true;
        asked.notify_one();
        // Waiting releases the mutex, and only then can the worker take the request. Each pass is
        // thus a full round trip between two threads.
        answered.wait(lock, [&] { return !pending; });
    }
    {
        // Set under the mutex so that the worker cannot check the predicate, miss the change and
        // then sleep through the notification.
        std::lock_guard lock(mu);
        quit = true;
    }
    asked.notify_one();
    // The worker uses this function's locals by reference, so it must end before they go.
    worker.join();
}

// Most of the work is done or waited for outside the calling thread, so its CPU time would say
// little. Real time also adds "/real_time" to the run names, which main() looks up.
BENCHMARK(BM_TimerStartFromOtherThread)->UseRealTime();
BENCHMARK(BM_PeerHandoff)->UseRealTime();

// Keeps the real time of every run for the ratios.
class Collector : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        // Aggregates and failed runs are left out; if a name is repeated, its last run stays. The
        // time is per iteration in the run's own unit, so 2.5 us is kept as 2500.
        for (const Run &r : runs)
            if (r.run_type == Run::RT_Iteration && !r.error_occurred)
                ns[r.benchmark_name()] = r.GetAdjustedRealTime() * to_ns(r.time_unit);
        ConsoleReporter::ReportRuns(runs);
    }

    static double to_ns(benchmark::TimeUnit unit) {
        switch (unit) {
        case benchmark::kSecond:
            return 1e9;
        case benchmark::kMillisecond:
            return 1e6;
        case benchmark::kMicrosecond:
            return 1e3;
        default:
            return 1;
        }
    }

    std::map<std::string, double> ns;
};

// The library and the peer must agree before their speeds mean anything.
bool peers_agree() {
    for (int kind = 0; kind <= 6; ++kind) {
        for (int count : {1, 10}) {
            Schedule sch(periods_of(kind, count));
            // Three days either side of kMonday take in a weekend and the change from June to
            // July. 97 shares no factor with 60, so the samples drift over every second of the
            // minute instead of hitting the same ones: 5345 times per schedule.
            for (int64_t t = kMonday - 3 * 86400; t < kMonday + 3 * 86400; t += 97) {
                uint8_t active = 0;
                kvrsch_schedule_is_active(t, &sch.s, &active);
                if ((active != 0) != peer_schedule(t, sch.periods)) {
                    std::fprintf(stderr, "kind %d, %d periods, time %lld: library %d, peer %d\n", kind, count,
                                 static_cast<long long>(t), active, !active);
                    return false;
                }
            }
        }
    }
    return true;
}

} // namespace

int main(int argc, char **argv) {
    if (!peers_agree())
        return 1;
    if (!timer_loop_start()) {
        std::fprintf(stderr, "Could not start the timer loop\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    timer_loop_stop();

    std::printf("\n%-28s %12s %12s %8s\n", "activity (kind/periods)", "library ns", "peer ns", "peer/lib");
    for (int kind = 0; kind <= 6; ++kind) {
        for (int count : {1, 10}) {
            std::string args = "/kind:" + std::to_string(kind) + "/periods:" + std::to_string(count);
            auto lib = collector.ns.find("BM_ScheduleIsActive" + args);
            auto peer = collector.ns.find("BM_PeerIsActive" + args);
            if (lib != collector.ns.end() && peer != collector.ns.end())
                std::printf("%-28s %12.1f %12.1f %8.2f\n", args.c_str() + 1, lib->second, peer->second,
                            peer->second / lib->second);
        }
    }
    // Per call both pay the walk over the periods; past one period the cost is
    // what each does per period.
    auto lib1 = collector.ns.find("BM_ScheduleIsActive/kind:3/periods:1");
    auto lib10 = collector.ns.find("BM_ScheduleIsActive/kind:3/periods:10");
    auto peer1 = collector.ns.find("BM_PeerIsActive/kind:3/periods:1");
    auto peer10 = collector.ns.find("BM_PeerIsActive/kind:3/periods:10");
    if (lib1 != collector.ns.end() && lib10 != collector.ns.end() && peer1 != collector.ns.end() &&
        peer10 != collector.ns.end())
        std::printf("limits: per-period work (daily kind, from 1 to 10 periods): library %.1f ns a period, peer "
                    "%.1f ns a period; per-call work (one period): library %.1f ns, peer %.1f ns (its gmtime_r)\n",
                    (lib10->second - lib1->second) / 9, (peer10->second - peer1->second) / 9, lib1->second,
                    peer1->second);
    auto start = collector.ns.find("BM_TimerStartFromOtherThread/real_time");
    auto handoff = collector.ns.find("BM_PeerHandoff/real_time");
    if (start != collector.ns.end() && handoff != collector.ns.end())
        std::printf("\ntimer_start from another thread %.0f ns, bare handoff %.0f ns, ratio %.2f\n", start->second,
                    handoff->second, start->second / handoff->second);
    std::printf("limits: a timer start is a wake-up of the timer thread; the bare handoff is that wake-up "
                "alone\n");
    return 0;
}
