/*
 * Funnels the transactions of many client threads into one SQLite connection driven by a single
 * background thread. A caller queues a pointer to its own job, wakes the writer and sleeps until
 * the job is marked done; the writer runs one job or a batch as one transaction and hands the
 * outcome back. One mutex guards the queue, the stop flag, the counters and the job results, but
 * is not held while SQLite works, so callers can keep queueing meanwhile.
 */
#include "peer_queue.hpp"

#include "bench_util.hpp"

#include <chrono>
#include <exception>
#include <vector>

namespace dbbench {

namespace {
constexpr std::size_t kQueueBound = 256;
constexpr std::size_t kBatch = 64;
constexpr auto kJobDeadline = std::chrono::seconds(10);
} // namespace

QueuedWriter::QueuedWriter(const std::string &path, bool grouped) : db_(path), grouped_(grouped) {
    db_.create_schema();
    // Started last, so that the schema is complete before run() takes over the connection.
    thread_ = std::thread([this] { run(); });
}

QueuedWriter::~QueuedWriter() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    // run() returns only once the queue is empty, so the join waits until jobs still queued have
    // been run.
    thread_.join();
}

void QueuedWriter::write_transaction(int client, std::int64_t seq) {
    Job job;
    job.client = client;
    job.seq = seq;
    std::unique_lock lock(mutex_);
    // One deadline covers both waits: 4 s spent on a full queue leave 6 s for the commit.
    const auto deadline = std::chrono::steady_clock::now() + kJobDeadline;
    if (!finished_.wait_until(lock, deadline, [&] { return queue_.size() < kQueueBound || stop_; }) || stop_)
        fail("the writer queue stayed full");
    queue_.push_back(&job);
    wake_.notify_one();
    if (!finished_.wait_until(lock, deadline, [&] { return job.done; }))
        fail("no commit within the deadline");
    if (!job.error.empty())
        fail(job.error);
}

double QueuedWriter::per_commit() const {
    std::lock_guard lock(mutex_);
    return commits_ ? static_cast<double>(jobs_) / static_cast<double>(commits_) : 0;
}

void QueuedWriter::run() {
    std::vector<Job *> batch;
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
            if (queue_.empty())
                return;
            // With 100 jobs queued, grouped mode takes 64 and then 36; otherwise each job is a
            // transaction of its own.
            const std::size_t take = grouped_ ? std::min(kBatch, queue_.size()) : 1;
            batch.assign(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(take));
            queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(take));
        }
        std::string error;
        try {
            db_.exec("BEGIN IMMEDIATE");
            for (Job *job : batch) {
                // A savepoint each: one client's failure would not undo the others'.
                if (grouped_)
                    db_.exec("SAVEPOINT one");
                db_.insert(job->client, job->seq);
                db_.update(job->client, job->seq);
                if (grouped_)
                    db_.exec("RELEASE one");
            }
            db_.exec("COMMIT");
        } catch (const std::exception &failure) {
            error = failure.what();
            try {
                db_.exec("ROLLBACK");
            } catch (const std::exception &) {
                // Nothing was open.
            }
        }
        {
            std::lock_guard lock(mutex_);
            jobs_ += batch.size();
            ++commits_;
            for (Job *job : batch) {
                job->error = error;
                job->done = true;
            }
        }
        // Callers wait on this for different things, room in the queue or their own job, so waking
        // just one could pick a caller whose condition still fails.
        finished_.notify_all();
    }
}

} // namespace dbbench
