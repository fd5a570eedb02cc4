// The worker threads that run REST middlewares and handlers, so that the
// HTTP loop only parses, routes and writes.
#include "network_internal.h"
#include "serv_internal.h"

#include <libtul/log.h>
#include <libtul/network.h>
#include <libtul/system.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

namespace tul::serv {

namespace {

constexpr const char *kTag = "SERV";

struct Pool {
    std::mutex lock;
    std::condition_variable ready;
    std::deque<std::shared_ptr<Job>> waiting;
    bool running = false;
    uint64_t refused = 0; // since the last report
    int64_t reported_ms = 0;
};

// Never destroyed: the workers run while the process exits.
Pool &pool() {
    static Pool *instance = new Pool;
    return *instance;
}

void run(Job &job) {
    if (run_middlewares(&job.req, &job.res))
        job.route->handler(&job.req, &job.res);
}

void *worker(void *) {
    Pool &p = pool();
    for (;;) {
        std::shared_ptr<Job> job;
        {
            std::unique_lock<std::mutex> guard(p.lock);
            p.ready.wait(guard, [&p] { return !p.waiting.empty(); });
            job = std::move(p.waiting.front());
            p.waiting.pop_front();
            // A request is only ever queued behind others when a worker
            // was woken for those: whoever takes one and sees more wakes
            // the next worker, so that each waits for no running handler.
            if (!p.waiting.empty())
                p.ready.notify_one();
        }
        run(*job);
        tul_network_loop *loop = job->loop;
        if (!tul::net::post(loop, [job] { job_done(job); }))
            tul_log_error(kTag, "Answer of %.*s lost: the loop took no more jobs\n", job->req.path.len,
                          job->req.path.ptr);
    }
    return nullptr;
}

} // namespace

Job::~Job() {
    json_object_put(req.json);
    res_release(&res);
}

bool workers_start() {
    Server &s = server();
    Pool &p = pool();
    std::lock_guard<std::mutex> guard(p.lock);
    if (p.running || s.worker_threads == 0)
        return true;
    for (uint32_t i = 0; i < s.worker_threads; ++i) {
        if (!tul_system_start_detached_thread(worker, nullptr)) {
            tul_log_error(kTag, "Could not start a worker thread\n");
            // Those that started serve; without any, handlers stay on the
            // loop.
            p.running = i > 0;
            return p.running;
        }
    }
    p.running = true;
    return true;
}

bool workers_running() {
    Pool &p = pool();
    std::lock_guard<std::mutex> guard(p.lock);
    return p.running;
}

bool workers_submit(const std::shared_ptr<Job> &job) {
    Server &s = server();
    Pool &p = pool();
    {
        std::lock_guard<std::mutex> guard(p.lock);
        if (p.waiting.size() < s.worker_queue) {
            // Behind other requests a worker was already woken (see
            // worker): a burst of requests wakes one worker, not each.
            const bool first = p.waiting.empty();
            p.waiting.push_back(job);
            if (first)
                p.ready.notify_one();
            return true;
        }
        ++p.refused;
        // One line a second at most, with the count: a flood does not fill
        // the log.
        const int64_t now = tul_network_now_ms();
        if (p.reported_ms != 0 && now - p.reported_ms < 1000)
            return false;
        p.reported_ms = now;
    }
    uint64_t refused;
    {
        std::lock_guard<std::mutex> guard(p.lock);
        refused = p.refused;
        p.refused = 0;
    }
    tul_log_warning(kTag, "Request %.*s answered 503: %u requests wait for a handler (%llu refused)\n",
                    job->req.path.len, job->req.path.ptr, s.worker_queue, static_cast<unsigned long long>(refused));
    return false;
}

} // namespace tul::serv

extern "C" {

void tul_serv_set_workers(uint32_t threads, uint32_t queue) {
    tul::serv::Server &s = tul::serv::server();
    s.worker_threads = threads;
    s.worker_queue = queue > 0 ? queue : 1;
}

void tul_serv_set_rest_route_on_loop(uint32_t method, const char *pattern, bool on_loop) {
    if (pattern == nullptr)
        return;
    for (auto &route : tul::serv::server().rest_routes)
        if (route->method == method && strcmp(route->pattern, pattern) == 0)
            route->on_loop = on_loop;
}

} // extern "C"
