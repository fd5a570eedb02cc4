// The thread that carries out the reactions to database events that would
// otherwise wait on the database client's own receive thread.
#include "db_worker.h"

#include <libtul/log.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace {

class Worker {
  public:
    bool post(std::function<void()> job) {
        std::lock_guard lock(mutex_);
        if (!started_) {
            try {
                std::thread(&Worker::run, this).detach();
            } catch (const std::system_error &e) {
                tul_log_error("DB", "Could not start the database event worker (%d): %s\n", e.code().value(),
                              e.what());
                return false;
            }
            started_ = true;
        }
        jobs_.push_back(std::move(job));
        ++queued_;
        wake_.notify_one();
        return true;
    }

    bool wait_idle(std::chrono::milliseconds deadline) {
        std::unique_lock lock(mutex_);
        return idle_.wait_for(lock, deadline, [this] { return done_ == queued_; });
    }

  private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return !jobs_.empty(); });
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            try {
                job();
            } catch (const std::exception &e) {
                tul_log_error("DB", "Database event reaction failed: %s\n", e.what());
            }
            lock.lock();
            ++done_;
            idle_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> jobs_;
    unsigned long long queued_ = 0;
    unsigned long long done_ = 0;
    bool started_ = false;
};

// Never destroyed: the daemon's threads end with the process, and the
// receive thread may still hand over events while static objects go away.
Worker &worker() {
    static Worker *instance = new Worker;
    return *instance;
}

} // namespace

bool db_worker_post(std::function<void()> job) {
    try {
        return worker().post(std::move(job));
    } catch (const std::bad_alloc &) {
        tul_log_error("DB", "No memory for a database event reaction\n");
        return false;
    }
}

bool db_worker_wait_idle(std::chrono::milliseconds deadline) { return worker().wait_idle(deadline); }
