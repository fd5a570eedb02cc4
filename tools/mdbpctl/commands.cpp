// Each mdbpctl command carried out through libmdbp; the exit status says
// whether the call succeeded.
#include "commands.hpp"

#include "output.hpp"

#include <libmdbp/connections.hpp>
#include <libmdbp/mdbp.h>
#include <libtul/handles.hpp>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>

namespace mdbpctl {

namespace {

using Steady = std::chrono::steady_clock;

// The flush after each line lets a reader on a pipe see an event when it happens and not when the
// buffer fills. fwrite goes by the size, so a zero byte would not cut the line short.
void print_line(const std::string &line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Reports the status the library holds at the time of the call, and gives 1 so that callers can
// end with return failed(). Trailing newlines are dropped because the format adds its own.
int failed() {
    std::string msg = mdbp_status_msg();
    while (!msg.empty() && msg.back() == '\n')
        msg.pop_back();
    std::fprintf(stderr, "mdbpctl: status %d: %s\n", mdbp_status(), msg.c_str());
    return 1;
}

// Connects, trying again until the wait is over: the daemon may still be
// starting.
bool connect(const Invocation &inv) {
    // The steady clock keeps changes of the system time from stretching or cutting the wait.
    const auto deadline = Steady::now() + inv.connect_timeout;
    for (;;) {
        if (mdbp::client_start(inv.address, inv.port))
            return true;
        // Tested after an attempt, so a timeout of 0 still tries once. The default of 3000 ms with
        // pauses of 100 ms allows about 30 tries when each fails at once.
        if (Steady::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// Accepts a null st, so the result of mdbp_sql_transaction_new_statement() can be handed over
// directly and its failure shows up here.
bool bind(mdbp_statement *st, const Statement &source) {
    if (!st || !mdbp_sql_prepare_statement(st, source.sql.c_str()))
        return false;
    for (std::size_t i = 0; i < source.values.size(); ++i) {
        const Value &v = source.values[i];
        // Parameters are numbered from 1, so values[0] goes to ?1.
        auto index = static_cast<std::int32_t>(i + 1);
        int ok = 0;
        switch (v.kind) {
        case Value::Kind::null:
            ok = mdbp_sql_bind_null(st, index);
            break;
        case Value::Kind::int32:
            // The cast loses nothing, because parse_value() let only 32-bit numbers through for
            // this kind.
            ok = mdbp_sql_bind_int(st, index, static_cast<std::int32_t>(v.integer));
            break;
        case Value::Kind::int64:
            ok = mdbp_sql_bind_int64(st, index, v.integer);
            break;
        case Value::Kind::real:
            ok = mdbp_sql_bind_double(st, index, v.real);
            break;
        case Value::Kind::text:
            ok = mdbp_sql_bind_text(st, index, v.bytes.c_str());
            break;
        case Value::Kind::blob:
            // A blob may hold zero bytes, so its size is passed along; text goes as a C string.
            ok = mdbp_sql_bind_blob(st, index, v.bytes.data(), static_cast<std::uint32_t>(v.bytes.size()));
            break;
        }
        if (!ok)
            return false;
    }
    return true;
}

// Frees the transaction on every way out. In return failed() the status is read before the
// destructor runs, so freeing cannot disturb the message.
struct Transaction {
    mdbp_transaction tx{};
    ~Transaction() { mdbp_free_transaction(&tx); }
};

struct OwnedStatement {
    mdbp_statement st{};
    ~OwnedStatement() { mdbp_free_statement(&st); }
};

int remote_sql(const Invocation &inv) {
    int ok = 0;
    if (inv.verb == Verb::tx) {
        Transaction t;
        // The statements are added in the order typed, and nothing runs until all of them are
        // bound, so a failed bind sends no part of the transaction.
        for (const Statement &s : inv.statements)
            if (!bind(mdbp_sql_transaction_new_statement(&t.tx), s))
                return failed();
        ok = mdbp_sql_run_transaction(&t.tx);
    } else {
        OwnedStatement s;
        if (!bind(&s.st, inv.statements[0]))
            return failed();
        ok = inv.verb == Verb::stmt ? mdbp_sql_run_statement(&s.st) : mdbp_sql_run_statement_local(&s.st);
    }
    // The result line goes to standard output even when the call failed; failed() then adds the
    // message on standard error and the exit status 1.
    print_line(result_line(mdbp_status(), mdbp_status_msg(), mdbp_status_last_rowid()));
    return ok ? 0 : failed();
}

// A log call answered by the daemon is done only when it agreed.
int log_outcome(int ok) { return ok && mdbp_status() == 0 ? 0 : failed(); }

int log_insert(const Invocation &inv) {
    tul::JsonPtr data;
    if (inv.data) {
        data.reset(json_tokener_parse(inv.data->c_str()));
        // "null" is JSON too, but it is no data.
    }
    // The pointer is null both when no JSON was given and when it was the text null.
    return log_outcome(mdbp_log_insert(inv.level, inv.origin, inv.type, data.get()));
}

int members() {
    int ok = mdbp_meta_get_member_status(
        [](const mdbp_member *member, void *) {
            print_line(member_line(*member));
            return 1;
        },
        nullptr);
    if (!ok)
        return failed();
    if (mdbp_status() != 0)
        failed(); // a member the library could not fully read: say so, still done
    return 0;
}

// Works on the database files and never connects to the daemon. run() sends only query and
// log-list here, so the else branch below is log-list.
int local(const Invocation &inv) {
    if (!mdbp::open_local_databases(inv.sql_dir, inv.log_dir))
        return failed();
    int ok = 0;
    if (inv.verb == Verb::query) {
        // Lives in this inner block so that the statement is freed before the databases are closed
        // below.
        OwnedStatement s;
        if (!bind(&s.st, inv.statements[0]))
            return failed();
        ok = mdbp_sql_local_run_prepared_statement(
            &s.st,
            [](mdbp_row *row, void *) {
                print_line(row_line(row));
                return 1;
            },
            nullptr);
    } else {
        auto print = [](const mdbp_log *entry, void *) { print_line(log_line(*entry)); };
        ok = inv.window ? mdbp_log_get_in_timewindow(inv.first, inv.second, print, nullptr)
                        : mdbp_log_get_all(print, nullptr);
    }
    mdbp::close_local_databases();
    return ok ? 0 : failed();
}

// Events are printed on the library's receive thread; the main thread only
// waits for the end.
struct Watch {
    // Guards ready, printed and done, and also keeps output lines whole, since print() writes
    // while holding it.
    std::mutex mutex;
    bool ready = false;
    std::int64_t printed = 0;
    std::int64_t limit = 0; // 0: no limit
    bool done = false;

    void print(const std::string &line) {
        std::lock_guard lock(mutex);
        if (!ready || done)
            return;
        print_line(line);
        // With limit 0 the counter is not touched. With limit 2 the second line raises printed to
        // 2, sets done and sends the signal that wakes the waiting thread.
        if (limit && ++printed >= limit) {
            done = true;
            kill(getpid(), SIGUSR1);
        }
    }
};

// Global because the handlers capture nothing and are registered with a null user pointer.
Watch watch_state;

int watch(const Invocation &inv) {
    // The waiting thread takes these signals; every other thread, the
    // library's receive thread included, keeps them blocked.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);
    // Has to come before connect(), because a new thread inherits the signal mask of the one that
    // creates it.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    // Set before the handlers are registered, so no event can meet the old limit.
    watch_state.limit = inv.count.value_or(0);
    mdbp_client_set_sql_event_handler([](const mdbp_sql_event *event, void *) {
        watch_state.print(sql_event_line(*event));
    }, nullptr);
    mdbp_client_set_log_insert_event_handler([](const mdbp_log *entry, void *) {
        watch_state.print(log_event_line(*entry));
    }, nullptr);
    mdbp_client_set_meta_event_handler([](const mdbp_meta_event *event, void *) {
        watch_state.print(meta_event_line(*event));
    }, nullptr);
    {
        // Held while connecting, so no event line comes before "ready".
        std::lock_guard lock(watch_state.mutex);
        if (!connect(inv))
            return failed();
        print_line(ready_line());
        watch_state.ready = true;
    }
    // Counted from the end of connecting, so a slow start does not shorten the watch.
    const auto deadline = inv.watch_time ? Steady::now() + *inv.watch_time : Steady::time_point::max();
    for (;;) {
        int got = 0;
        if (inv.watch_time) {
            // Worked out anew on each round, so an interrupted wait goes on for the time left and
            // does not start over.
            auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Steady::now());
            if (left.count() <= 0)
                break;
            // The nanosecond part has to stay below one second: 2500 ms become 2 s and 500000000
            // ns.
            timespec wait{static_cast<time_t>(left.count() / 1000000000), static_cast<long>(left.count() % 1000000000)};
            got = sigtimedwait(&signals, nullptr, &wait);
        } else {
            got = sigwaitinfo(&signals, nullptr);
        }
        if (got < 0 && errno == EINTR)
            continue;
        // EAGAIN is how sigtimedwait says that the time has run out, which is a normal end.
        if (got < 0 && errno == EAGAIN)
            break;
        if (got >= 0)
            break;
    }
    {
        // Waits for a line being printed and drops later events. The lock is released before
        // client_stop(), so a handler waiting for it can still return.
        std::lock_guard lock(watch_state.mutex);
        watch_state.done = true;
    }
    mdbp::client_stop();
    return 0;
}

} // namespace

int run(const Invocation &inv) {
    if (inv.verb == Verb::query || inv.verb == Verb::log_list)
        return local(inv);
    // watch() connects by itself, because its signal mask and handlers have to be in place first.
    if (inv.verb == Verb::watch)
        return watch(inv);
    if (!connect(inv))
        return failed();
    int status = 0;
    switch (inv.verb) {
    case Verb::tx:
    case Verb::stmt:
    case Verb::local_stmt:
        status = remote_sql(inv);
        break;
    case Verb::log_insert:
        status = log_insert(inv);
        break;
    case Verb::log_delete_id:
        status = log_outcome(mdbp_log_delete_by_id(inv.first, inv.second));
        break;
    case Verb::log_delete_window:
        status = log_outcome(mdbp_log_delete_in_timewindow(inv.first, inv.second));
        break;
    case Verb::log_delete_all:
        status = log_outcome(mdbp_log_delete_all());
        break;
    case Verb::members:
        status = members();
        break;
    case Verb::member_add:
        status = mdbp_meta_add_member_auto_namespace(inv.name.c_str(), inv.key ? inv.key->c_str() : nullptr,
                                                     inv.hostname.c_str(), inv.member_port, inv.connection_method,
                                                     inv.resolve_mechanism,
                                                     inv.resolved_address ? inv.resolved_address->c_str() : nullptr)
                     ? 0
                     : failed();
        break;
    case Verb::member_rename:
        // The hostname picks the member, and the name is its new one.
        status = mdbp_meta_update_member(inv.hostname.c_str(), inv.name.c_str()) ? 0 : failed();
        break;
    case Verb::member_delete:
        status = mdbp_meta_delete_member(inv.hostname.c_str()) ? 0 : failed();
        break;
    default:
        break;
    }
    // Reached after a failed call too, since the cases set status and do not return; failed() has
    // read the library's status by then.
    mdbp::client_stop();
    return status;
}

} // namespace mdbpctl
