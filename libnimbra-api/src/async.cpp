// The asynchronous posts: a few worker threads over a bounded queue, so that
// a burst of messages neither starts a thread per request nor waits
// without end. At exit the requests in flight finish (each has its
// deadline) and the ones still queued are dropped with a log line.
#include "error_state.h"
#include "transport.h"

#include <libtul/log.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace nb::transport {
namespace {

constexpr const char *kTag = "nimbra-api";
constexpr std::size_t kWorkers = 4;
constexpr std::size_t kQueueBound = 64;

struct Job {
    std::string path;
    std::string body;
    Completion completion;
};

class Pool {
  public:
    ~Pool() {
        std::size_t dropped = 0;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            dropped = queue_.size();
            for (Job &job : queue_) {
                wipe(job.body);
            }
            queue_.clear();
        }
        wake_.notify_all();
        if (dropped > 0) {
            tul_log_warning(kTag, "Dropped %zu queued platform requests at exit", dropped);
        }
        for (std::thread &worker : workers_) {
            // A callback that ends the process runs on a worker: that one
            // cannot wait for itself.
            if (worker.get_id() == std::this_thread::get_id()) {
                worker.detach();
            } else if (worker.joinable()) {
                worker.join();
            }
        }
    }

    bool submit(Job job) {
        std::unique_lock lock(mutex_);
        if (queue_.size() >= kQueueBound) {
            lock.unlock();
            tul_log_error(kTag, "Refused a platform request: %zu are already waiting", kQueueBound);
            wipe(job.body);
            return nb::fail(NB_ERROR_NETWORK, "Could not start the network thread");
        }
        // Every queued job will take an idle worker: start one more when none
        // would be left for this one.
        if (queue_.size() >= idle_ && workers_.size() < kWorkers) {
            try {
                workers_.emplace_back([this] { run(); });
                ++idle_;
            } catch (const std::system_error &) {
                if (workers_.empty()) {
                    lock.unlock();
                    wipe(job.body);
                    return nb::fail(NB_ERROR_NETWORK, "Could not start the network thread");
                }
                // The threads already running will take it.
            }
        }
        queue_.push_back(std::move(job));
        lock.unlock();
        wake_.notify_one();
        return nb::succeed();
    }

    bool drain(long timeout_ms) {
        std::unique_lock lock(mutex_);
        return idle_changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                      [this] { return queue_.empty() && idle_ == workers_.size(); });
    }

  private:
    void run() {
        std::unique_lock lock(mutex_);
        while (true) {
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) {
                return;
            }
            Job job = std::move(queue_.front());
            queue_.pop_front();
            --idle_;
            lock.unlock();
            long status = 0;
            try {
                post_json(job.path, job.body, BodyUse::copy, &status);
            } catch (const std::bad_alloc &) {
                tul_log_error(kTag, "No memory for a queued platform request");
            }
            wipe(job.body);
            if (job.completion) {
                job.completion(status);
            }
            lock.lock();
            ++idle_;
            idle_changed_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_changed_;
    std::deque<Job> queue_;
    std::vector<std::thread> workers_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

Pool &pool() {
    static Pool instance;
    return instance;
}

} // namespace

bool post_json_async(const std::string &path, std::string body, Completion completion) {
    init_curl();
    return pool().submit(Job{path, std::move(body), std::move(completion)});
}

bool drain(long timeout_ms) { return pool().drain(timeout_ms); }

} // namespace nb::transport
