#pragma once

// The thread that carries out the reactions to database events that write
// to the database or bring subsystems up and down. Event handlers run on the
// database client's receive thread, which is also the only thread that can
// read the answers of the remote calls such reactions make: run there, they
// would wait on themselves until the call times out.
#include <chrono>
#include <functional>

// Queues a job; jobs run one after the other in the order they were queued.
// The thread is started on first use. False when it cannot be started (the
// job is dropped and the caller logs it).
bool db_worker_post(std::function<void()> job);

// True once every job queued so far has run, false when the deadline passes
// first. For callers that must know the reactions are done (tests, shutdown).
bool db_worker_wait_idle(std::chrono::milliseconds deadline);
