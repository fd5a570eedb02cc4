// The client's connection to the daemon: requests sent and paired with
// their responses, events handed to the handlers, reconnects.
#include "client.hpp"

#include "local_db.hpp"
#include "status.hpp"

#include <libmdbp/frame.hpp>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace mdbp {

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr auto kReconnectPause = 500ms;
// Must stay above kSocketTimeout: the receive thread may be inside a connect that takes up to 5 s,
// and a stop waits 6 s for it to leave.
constexpr auto kStopTimeout = 6000ms;
constexpr auto kSocketTimeout = 5s;

// Responses carry no request id, but every request of a type is answered
// once and in order on its connection. Requests are numbered as they are
// sent and responses as they arrive, so a response whose number is not the
// one a caller waits for (the late answer of a call that timed out) is
// dropped. When the connection closes its owed responses are forgotten.
struct Gate {
    // Held from before the send until the caller has taken its answer, so a second call of the
    // same type cannot overwrite result and payload in between.
    std::mutex caller; // one waiting caller per type
    std::mutex mutex;
    std::condition_variable arrived;
    std::uint64_t sent = 0;
    std::uint64_t answered = 0;
    std::uint64_t waiting = 0;
    std::uint64_t delivered = 0;
    // Requests up to this number went out on a connection that has closed:
    // their answers can no longer come.
    std::uint64_t lost = 0;
    Result result;
    tul::JsonPtr payload;
    // The answer came but was no JSON of its kind.
    bool invalid = false;
};

std::atomic<std::int64_t> timeout_override_ms{0};
std::atomic<std::int64_t> timeout_divisor{1};

} // namespace

// Named outside this file only by the tests that pin the deadlines.
std::chrono::milliseconds response_timeout(std::uint8_t response) {
    switch (response) {
    case 0x13: return 30s;
    // The daemon waits up to 25 s for the group messaging daemon before it
    // answers a member add or delete: the caller must wait longer, or a
    // slow success would be reported as a failure.
    case 0x33:
    case 0x35: return 30s;
    default: return 5s;
    }
}

namespace {

std::chrono::milliseconds gate_timeout(std::uint8_t response) {
    // A set override replaces both the type's own deadline and the divisor. Without it, a divisor
    // of 10 turns 30 s into 3000 ms and 5 s into 500 ms, so the types keep their proportion.
    if (std::int64_t ms = timeout_override_ms.load())
        return std::chrono::milliseconds(ms);
    return response_timeout(response) / timeout_divisor.load();
}

// Response codes 0x11..0x37 to a gate slot.
std::size_t gate_slot(std::uint8_t response) {
    switch (response) {
    case 0x11: return 0;
    case 0x13: return 1;
    case 0x21: return 2;
    case 0x23: return 3;
    case 0x31: return 4;
    case 0x33: return 5;
    case 0x35: return 6;
    default: return 7; // 0x37
    }
}

thread_local bool on_receive_thread = false;

template <typename Fn> struct Handler {
    Fn fn = nullptr;
    void *arg = nullptr;
};

// Returns a connected socket that the caller owns, or -1 with the reason in err. Only a dotted
// IPv4 address is accepted; a host name ends as EINVAL.
int open_socket(const std::string &address, std::uint16_t port, int &err) {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &target.sin_addr) != 1) {
        err = EINVAL;
        return -1;
    }
    tul::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        err = errno;
        return -1;
    }
    int one = 1;
    timeval timeout{static_cast<time_t>(kSocketTimeout.count()), 0};
    // The send time-out also bounds connect and keeps a stalled peer from
    // holding the write lock forever.
    if (setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0 ||
        setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0 ||
        setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0 ||
        ::connect(fd.get(), reinterpret_cast<const sockaddr *>(&target), sizeof target) != 0) {
        // errno is saved before fd goes out of scope, because closing the socket may change it.
        err = errno;
        return -1;
    }
    return fd.release();
}

class Client {
  public:
    ~Client() {
        // A process ending inside an event handler cannot wait for itself.
        if (on_receive_thread) {
            // Destroying a std::thread that is still joinable calls std::terminate, hence the
            // detach.
            if (reader_.joinable())
                reader_.detach();
            return;
        }
        stop();
    }

    bool start(const std::string &address, std::uint16_t port) {
        std::lock_guard control(control_);
        int err = 0;
        // Connects before the old connection is stopped, so a refused or unreachable address
        // leaves that one running.
        tul::UniqueFd fd(open_socket(address, port, err));
        if (!fd) {
            set_status_errno(kIoError, err);
            return false;
        }
        if (!stop_locked())
            return false;
        {
            std::lock_guard lock(state_);
            address_ = address;
            port_ = port;
            closed_ = false;
        }
        {
            std::lock_guard lock(write_);
            // fd_ is -1 by now: stop_locked has joined any earlier receive thread, and that thread
            // closes its socket before it ends.
            fd_ = fd.release();
        }
        running_ = true;
        try {
            reader_ = std::thread([this] { receive_loop(); });
        } catch (const std::system_error &error) {
            running_ = false;
            close_socket();
            set_status(kIoError, error.what());
            return false;
        }
        set_ok();
        return true;
    }

    bool stop() {
        std::lock_guard control(control_);
        return stop_locked();
    }

    Outcome request(std::uint8_t type, std::string_view payload, Result *result, tul::JsonPtr *payload_out) {
        auto response = response_for(type);
        if (!response) {
            set_status(kError, "not allowed to send the packet to the server");
            return Outcome::failed;
        }
        Gate &gate = gates_[gate_slot(*response)];
        // The receive thread skips the caller lock as well as the wait: another thread may hold
        // that lock while it waits for an answer that only the receive thread can deliver.
        const bool wait = !on_receive_thread;
        std::unique_lock<std::mutex> caller;
        if (wait)
            caller = std::unique_lock(gate.caller);
        std::uint64_t ticket = 0;
        {
            std::lock_guard lock(write_);
            if (fd_ < 0) {
                set_status(kIoError, "The connection to the server is not open");
                return Outcome::failed;
            }
            {
                // The answer may arrive before this thread waits for it:
                // the gate must know whom it is for from the start.
                std::lock_guard lock_gate(gate.mutex);
                // The number is taken under write_, which stays locked until the frame is out, so
                // numbers follow the order of the frames on the wire. The gate's own lock is let
                // go before the write, so a slow send does not hold up deliver.
                ticket = ++gate.sent;
                if (wait)
                    gate.waiting = ticket;
            }
            if (!write_frame(fd_, type, payload)) {
                int err = errno;
                {
                    std::lock_guard lock_gate(gate.mutex);
                    gate.waiting = 0;
                }
                // A frame cut short leaves the stream unusable: let the
                // receive thread reconnect.
                ::shutdown(fd_, SHUT_RDWR);
                set_status_errno(kIoError, err);
                return Outcome::failed;
            }
        }
        if (!wait) {
            set_status(0, "", -1);
            return Outcome::sent;
        }
        std::unique_lock lock(gate.mutex);
        // The deadline starts after the frame is written, so time spent waiting for another caller
        // or for write_ does not count. ended is false only on a time-out.
        bool ended = gate.arrived.wait_until(lock, Steady::now() + gate_timeout(*response),
                                             [&] { return gate.delivered == ticket || gate.lost >= ticket; });
        // From here a late answer is still counted but dropped. If request 1 timed out and request
        // 2 waits, the first answer makes answered 1, which is not 2; the next one makes it 2 and
        // is delivered.
        gate.waiting = 0;
        if (gate.delivered == ticket && gate.invalid) {
            gate.invalid = false;
            set_status(kError, "Invalid JSON request body");
            return Outcome::failed;
        }
        // delivered decides before lost does, so an answer that came just ahead of a close is
        // still returned.
        if (gate.delivered != ticket) {
            if (ended)
                set_status(kIoError, "The connection to the server closed before the response");
            else
                set_status(kTimeout, "timed out while waiting for a response");
            return Outcome::failed;
        }
        if (result)
            *result = std::move(gate.result);
        if (payload_out)
            *payload_out = std::move(gate.payload);
        gate.payload.reset();
        return Outcome::answered;
    }

    template <typename Fn> void set_handler(Handler<Fn> &slot, Fn fn, void *arg) {
        std::lock_guard lock(handlers_);
        slot.fn = fn;
        slot.arg = arg;
    }

    // The handler slots are changed and copied under handlers_. They outlast reconnects and a
    // stop, so a handler may be set before connecting.
    Handler<mdbp_sql_event_handler> sql_handler;
    Handler<mdbp_log_insert_event_handler> log_handler;
    Handler<mdbp_meta_event_handler> meta_handler;

    bool connected() {
        std::lock_guard lock(write_);
        // A socket whose peer has gone still counts as connected until the receive thread notices
        // and closes it.
        return fd_ >= 0;
    }

  private:
    bool stop_locked() {
        if (!reader_.joinable())
            return true;
        // running_ falls before the shutdown that wakes a blocked read; the other way round the
        // loop could still see true and reconnect.
        running_ = false;
        {
            std::lock_guard lock(write_);
            if (fd_ >= 0)
                ::shutdown(fd_, SHUT_RDWR);
        }
        // Once state_ is held, the receive thread has either not tested running_ yet or is already
        // waiting, so the notification cannot be missed.
        std::unique_lock lock(state_);
        wake_.notify_all();
        if (!closed_changed_.wait_for(lock, kStopTimeout, [&] { return closed_; })) {
            set_status(kTimeout, "Timed out while waiting on the connection to close");
            return false;
        }
        lock.unlock();
        reader_.join();
        return true;
    }

    // Runs on the receive thread, or in start when no thread came up. Other threads only shut the
    // socket down, so its number cannot be reused while a read is using it. With sent 5 and
    // answered 3, both answered and lost become 5: caller 5 wakes, and request 6 on the next
    // connection pairs with the first answer there.
    void close_socket() {
        std::lock_guard lock(write_);
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
        for (Gate &gate : gates_) {
            std::lock_guard lock_gate(gate.mutex);
            gate.answered = gate.sent;
            gate.lost = gate.sent;
            gate.arrived.notify_all();
        }
    }

    bool reconnect() {
        std::string address;
        std::uint16_t port = 0;
        {
            std::lock_guard lock(state_);
            address = address_;
            port = port_;
        }
        int err = 0;
        tul::UniqueFd fd(open_socket(address, port, err));
        if (!fd)
            return false;
        std::lock_guard lock(write_);
        // Tested under write_, where stop_locked does its shutdown: either the new socket is
        // stored in time to be shut down, or the false running_ is seen here and the socket is
        // closed again.
        if (!running_)
            return false;
        fd_ = fd.release();
        return true;
    }

    void receive_loop() {
        on_receive_thread = true;
        Header header;
        while (running_) {
            int fd = -1;
            {
                std::lock_guard lock(write_);
                fd = fd_;
            }
            if (fd < 0) {
                // Failed attempts are followed by a pause of 500 ms, which a stop cuts short.
                // Requests lost with the old connection are not sent again.
                if (!reconnect()) {
                    std::unique_lock lock(state_);
                    wake_.wait_for(lock, kReconnectPause, [&] { return !running_; });
                }
                continue;
            }
            if (read_frame(fd, Side::client, header, buffer_) != ReadResult::ok || !dispatch(fd, header))
                close_socket();
        }
        // The socket is closed before closed_ is announced, so whoever waits in stop_locked finds
        // no open descriptor afterwards.
        close_socket();
        std::lock_guard lock(state_);
        closed_ = true;
        closed_changed_.notify_all();
    }

    void deliver(std::uint8_t response, Result result, tul::JsonPtr payload, bool invalid = false) {
        Gate &gate = gates_[gate_slot(response)];
        std::lock_guard lock(gate.mutex);
        if (gate.answered == gate.sent)
            return; // nothing owed on this connection
        // Every owed answer is counted, also one whose request did not wait or was given up on;
        // leaving one out would shift all later pairings.
        if (++gate.answered != gate.waiting)
            return;
        gate.result = std::move(result);
        gate.payload = std::move(payload);
        gate.invalid = invalid;
        gate.delivered = gate.answered;
        gate.arrived.notify_all();
    }

    static bool is_response(std::uint8_t type) {
        switch (type) {
        case 0x11:
        case 0x13:
        case 0x21:
        case 0x23:
        case 0x31:
        case 0x33:
        case 0x35:
        case 0x37:
            return true;
        default:
            return false;
        }
    }

    // An answer that is no JSON of its kind still answers its caller, who
    // learns why; the stream is not trusted after it.
    bool reject_answer(std::uint8_t type) {
        // This must come before the false return makes the receive loop close the socket:
        // close_socket marks the request as lost, and the caller would be told of a closed
        // connection instead of the bad answer.
        deliver(type, Result{}, nullptr, true);
        return false;
    }

    // Copies function and argument together under the lock, and dispatch then calls without it, so
    // a handler may itself set handlers. An event already under way can still use the old pair
    // after set_handler returns, so the old argument must outlive that call.
    template <typename Fn> Handler<Fn> handler(const Handler<Fn> &slot) {
        std::lock_guard lock(handlers_);
        return slot;
    }

    bool dispatch(int fd, const Header &header) {
        tul::JsonPtr payload;
        if (header.length) {
            payload = parse_payload(buffer_.data(), header.length);
            if (!payload)
                return is_response(header.type) ? reject_answer(header.type) : false;
        }
        switch (header.type) {
        case 0x00: {
            // Shares write_ with request, so this reply cannot land in the middle of another
            // thread's frame.
            std::lock_guard lock(write_);
            return write_frame(fd, 0x01, {});
        }
        case 0x11:
        case 0x13:
        case 0x21:
        case 0x23: {
            Result result;
            if (!decode_result(payload.get(), header.type == 0x11 || header.type == 0x13, result))
                return reject_answer(header.type);
            deliver(header.type, std::move(result), nullptr);
            return true;
        }
        case 0x31:
        case 0x33:
        case 0x35:
        case 0x37:
            deliver(header.type, Result{}, std::move(payload));
            return true;
        case 0x40: {
            mdbp_sql_event event;
            if (!decode_sql_event(payload.get(), event))
                return false;
            // Handlers run on the receive thread, so no response is read until they return, and
            // callers on other threads may time out meanwhile. The event is freed right after the
            // call, so a handler must copy what it keeps.
            auto h = handler(sql_handler);
            if (h.fn)
                h.fn(&event, h.arg);
            mdbp_free_sql_event(&event);
            return true;
        }
        case 0x41: {
            mdbp_log entry;
            if (!decode_log(payload.get(), entry))
                return false;
            auto h = handler(log_handler);
            if (h.fn)
                h.fn(&entry, h.arg);
            mdbp_free_log(&entry);
            return true;
        }
        case 0x42: {
            mdbp_meta_event event;
            if (!decode_meta_event(payload.get(), event))
                return false;
            auto h = handler(meta_handler);
            if (h.fn)
                h.fn(&event, h.arg);
            return true;
        }
        default:
            return false; // pong or a request: never sent by the server
        }
    }

    // Lock order: control_ comes before state_ or write_, and those two are never held together.
    // In request the gate's caller lock comes before write_, and the gate's mutex after it.
    std::mutex control_; // start and stop
    std::mutex state_;
    std::condition_variable wake_;
    std::condition_variable closed_changed_;
    bool closed_ = true;
    std::string address_;
    std::uint16_t port_ = 0;
    std::atomic<bool> running_{false};
    std::thread reader_;

    std::mutex write_; // whole frames; guards fd_
    int fd_ = -1;
    std::vector<char> buffer_;

    std::array<Gate, 8> gates_;
    std::mutex handlers_;
};

Client &client() {
    // Built on first use and destroyed when the process exits, which runs ~Client.
    static Client instance;
    return instance;
}

} // namespace

Outcome remote_request(std::uint8_t type, std::string_view payload, Result *result, tul::JsonPtr *payload_out) {
    return client().request(type, payload, result, payload_out);
}

bool request_answered(std::uint8_t type, const tul::JsonPtr &body, Result *result, tul::JsonPtr *payload_out,
                      int &early) {
    early = 0;
    if (!body) {
        set_status_errno(kNoMemory, ENOMEM);
        return false;
    }
    switch (remote_request(type, to_text(body.get()), result, payload_out)) {
    case Outcome::failed:
        return false;
    case Outcome::sent:
        early = 1;
        return false;
    case Outcome::answered:
        break;
    }
    return true;
}

bool client_start(const std::string &address, std::uint16_t port) { return client().start(address, port); }

bool client_stop() { return client().stop(); }

bool client_connected() { return client().connected(); }

void client_set_response_timeout(std::chrono::milliseconds timeout) { timeout_override_ms = timeout.count(); }

// Zero and negative divisors become 1, which keeps gate_timeout from dividing by zero.
void client_set_timeout_divisor(int divisor) { timeout_divisor = divisor > 1 ? divisor : 1; }

} // namespace mdbp

using namespace mdbp;

extern "C" {

int mdbp_client_connect(const char *sql_dir, const char *log_dir, const char *address, uint16_t port) {
    if (!sql_dir || !log_dir || !address) {
        set_status(kError, "missing connection parameter");
        return 0;
    }
    // The databases come first: if they do not open, no connection is attempted.
    if (!open_local_databases(sql_dir, log_dir))
        return 0;
    return client_start(address, port) ? 1 : 0;
}

// A null handler is allowed: dispatch then only decodes the event and frees it.
void mdbp_client_set_sql_event_handler(mdbp_sql_event_handler handler, void *arg) {
    client().set_handler(client().sql_handler, handler, arg);
}

void mdbp_client_set_log_insert_event_handler(mdbp_log_insert_event_handler handler, void *arg) {
    client().set_handler(client().log_handler, handler, arg);
}

void mdbp_client_set_meta_event_handler(mdbp_meta_event_handler handler, void *arg) {
    client().set_handler(client().meta_handler, handler, arg);
}

}
