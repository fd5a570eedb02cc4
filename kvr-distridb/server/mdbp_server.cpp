// The MDBP listener: a thread per client in a fixed table of slots, the
// pings, and the events pushed to every client.
#include "server/mdbp_server.hpp"

#include <libmdbp/frame.hpp>
#include <libtul/log.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <vector>

namespace distridb {

namespace {

constexpr const char *kTag = "MDBP-SERVER";
constexpr int kBacklog = 32;
// Applied to both directions of a client socket. With a ping going out about once a second, a
// client that answers has several chances to be heard before a 5 s read runs out and its slot is
// freed.
constexpr timeval kClientTimeout{5, 0};
constexpr auto kPingPeriod = std::chrono::milliseconds(1000);
constexpr auto kListenRetryPause = std::chrono::milliseconds(1000);
constexpr auto kStopCheck = std::chrono::milliseconds(50);

// A null payload becomes an empty string, which goes out as a frame whose length is 0. The
// returned copy matters because json-c owns the text and may free it with the object.
std::string payload_text(json_object *payload) {
    return payload ? json_object_to_json_string_ext(payload, JSON_C_TO_STRING_PLAIN) : "";
}

// Sleeps in short steps so that a stop is seen quickly.
void sleep_while(const std::atomic<bool> &running, std::chrono::milliseconds total) {
    // The end is fixed once, so time lost between steps does not add up. A 1000 ms pause is about
    // twenty 50 ms steps, the last one cut to what is left, and a cleared flag is noticed after at
    // most about one step.
    const auto end = std::chrono::steady_clock::now() + total;
    while (running && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kStopCheck,
                                                                                 end - std::chrono::steady_clock::now()));
}

// Pongs and the requests: whatever has a response.
bool client_may_send(std::uint8_t type) { return type == 0x01 || mdbp::response_for(type).has_value(); }

} // namespace

// Destroying a std::thread that is still joinable terminates the process, and the detached client
// threads use this object, so all of them must have ended first.
MdbpServer::~MdbpServer() { stop(); }

bool MdbpServer::start(bool loopback_only, std::uint16_t port, Handler handler) {
    // This holds for the whole process: writing to a client that has gone then fails with EPIPE
    // instead of killing the program.
    std::signal(SIGPIPE, SIG_IGN);
    // A descriptor of -1 marks a free slot. This must be set before the listener can accept
    // anyone.
    for (Slot &slot : slots_)
        slot.fd = -1;
    handler_ = std::move(handler);
    loopback_only_ = loopback_only;
    port_ = port;
    // Set before the threads are created, since both loops test it first and would otherwise
    // return at once. The same goes for the handler, port and address choice above, which the
    // threads read without a lock.
    running_ = true;
    try {
        listener_thread_ = std::thread([this] { listen_loop(); });
    } catch (const std::system_error &error) {
        tul_log_error(kTag, "Could not start the server thread (%d): %s", error.code().value(), error.what());
        running_ = false;
        return false;
    }
    try {
        ping_thread_ = std::thread([this] { ping_loop(); });
    } catch (const std::system_error &error) {
        tul_log_error(kTag, "Could not start the client ping thread (%d): %s", error.code().value(), error.what());
        // The listener is already running and may have accepted clients, so the full shutdown is
        // needed here, not just clearing the flag.
        stop();
        return false;
    }
    return true;
}

void MdbpServer::stop() {
    // Calls are serialized and may be repeated: a later one finds no listener, nothing to join and
    // no client threads. A handler must not call this, because its own client thread is counted in
    // the wait below and would never finish.
    std::lock_guard stop_lock(stop_mutex_);
    running_ = false;
    // Whoever swaps out the descriptor closes it. listen_loop() does the same exchange, so the
    // socket is not closed twice.
    int listener = listener_.exchange(-1);
    if (listener >= 0) {
        ::shutdown(listener, SHUT_RDWR);
        ::close(listener);
    }
    // The listener must be gone before the slots are walked; otherwise a client accepted after the
    // walk would miss the shutdown and hold up the wait below.
    for (std::thread *thread : {&listener_thread_, &ping_thread_})
        if (thread->joinable())
            thread->join();
    // Only shut down, not closed: that wakes the client thread out of its read, and the thread
    // then closes the descriptor itself. Closing here could let the number be reused while the
    // thread still reads from it.
    for (Slot &slot : slots_) {
        std::lock_guard lock(slot.mutex);
        if (slot.fd >= 0)
            ::shutdown(slot.fd, SHUT_RDWR);
    }
    // Client threads are detached and cannot be joined, so this count is what tells that none
    // still uses the object.
    std::unique_lock lock(clients_mutex_);
    clients_changed_.wait(lock, [this] { return client_threads_ == 0; });
}

int MdbpServer::open_listener() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        tul_log_error(kTag, "Could not create server socket (%d): %s\n", errno, strerror(errno));
        return -1;
    }
    const int on = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(loopback_only_ ? INADDR_LOOPBACK : INADDR_ANY);
    const char *failure = nullptr;
    // Lets a restarted server bind again while connections of the previous run linger in
    // TIME_WAIT.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        failure = "Could not enable quick re-binding of the server socket (%d): %s\n";
    else if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
        failure = "Could not disable Nagle's algorithm on the server socket (%d): %s\n";
    if (failure) {
        tul_log_error(kTag, failure, errno, strerror(errno));
        ::close(fd);
        return -1;
    }
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        tul_log_error(kTag, "Could not bind the server to port %u (%d): %s\n", static_cast<unsigned>(port_), errno,
                      strerror(errno));
        ::close(fd);
        return -1;
    }
    if (::listen(fd, kBacklog) != 0) {
        tul_log_error(kTag, "Could not start accepting clients (%d): %s\n", errno, strerror(errno));
        ::close(fd);
        return -1;
    }
    tul_log_info(kTag, "Started listening on %s:%u\n", loopback_only_ ? "127.0.0.1" : "0.0.0.0",
                 static_cast<unsigned>(port_));
    return fd;
}

// The outer loop opens a listening socket and the inner one accepts from it. A failed open, such
// as a port already in use, is retried after a pause until the server stops, so start() returning
// true does not mean the port is bound.
void MdbpServer::listen_loop() {
    while (running_) {
        int fd = open_listener();
        if (fd < 0) {
            sleep_while(running_, kListenRetryPause);
            continue;
        }
        listener_ = fd;
        // Checked after publishing, not before: either stop() finds the descriptor in listener_,
        // or this test sees the cleared flag.
        if (!running_) {
            // stop() ran before the descriptor was published.
            if (listener_.exchange(-1) == fd)
                ::close(fd);
            return;
        }
        while (running_) {
            int client = ::accept(fd, nullptr, nullptr);
            if (client < 0) {
                // The shutdown in stop() makes accept() fail too, so this case is an orderly end
                // and is not logged as an error.
                if (!running_)
                    return;
                tul_log_error(kTag, "Could not accept the incoming client connection (%d): %s\n", errno,
                              strerror(errno));
                if (errno == EBADF || errno == EINVAL)
                    break;
                continue;
            }
            accept_client(client);
        }
    }
}

void MdbpServer::accept_client(int fd) {
    const int on = 1;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
        tul_log_error(kTag, "Could not disable Nagle's algorithm on the new client (%d): %s\n", errno, strerror(errno));
        ::close(fd);
        return;
    }
    // The send time-out keeps a client that stops reading from holding up
    // the broadcasts to all the others.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &kClientTimeout, sizeof kClientTimeout) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &kClientTimeout, sizeof kClientTimeout) != 0) {
        tul_log_error(kTag, "Could not set the client socket timeout (%d): %s\n", errno, strerror(errno));
        ::close(fd);
        return;
    }
    // Held until the client thread has been started, so another call cannot pick the same free
    // slot between the search and the claim.
    std::lock_guard table(table_mutex_);
    int index = -1;
    for (int i = 0; i < kSlots && index < 0; ++i) {
        std::lock_guard lock(slots_[i].mutex);
        if (slots_[i].fd < 0)
            index = i;
    }
    if (index < 0) {
        tul_log_warning(kTag, "The maximum of %d clients is connected\n", kSlots);
        ::close(fd);
        return;
    }
    Slot &slot = slots_[index];
    {
        // Filled before the thread starts, because serve() reads its descriptor from here. From
        // this point broadcasts and pings also reach the client.
        std::lock_guard lock(slot.mutex);
        slot.fd = fd;
    }
    {
        // Counted before the thread exists; a short-lived client could otherwise decrement the
        // count before it was raised.
        std::lock_guard lock(clients_mutex_);
        ++client_threads_;
    }
    try {
        std::thread([this, index] {
            // serve() closes the slot on each of its ways out, so the slot is free again before
            // the count drops.
            serve(index);
            std::lock_guard lock(clients_mutex_);
            --client_threads_;
            // Notified with the mutex held, so that stop() cannot return, and the object be
            // destroyed, while this call is still running.
            clients_changed_.notify_all();
        }).detach();
    } catch (const std::system_error &error) {
        tul_log_error(kTag, "Could not start the new client thread (%d): %s", error.code().value(), error.what());
        {
            std::lock_guard lock(clients_mutex_);
            --client_threads_;
        }
        // No client thread exists to do it, so the descriptor is closed and the slot released
        // here.
        close_slot(index);
        return;
    }
    tul_log_info(kTag, "Accepted newly incoming client connection\n");
}

void MdbpServer::close_slot(int index) {
    Slot &slot = slots_[index];
    // Writers hold the same mutex for a whole write, so the descriptor cannot be closed, and its
    // number handed to another connection, in the middle of one.
    std::lock_guard lock(slot.mutex);
    if (slot.fd >= 0)
        ::close(slot.fd);
    slot.fd = -1;
}

void MdbpServer::serve(int index) {
    int fd;
    {
        // Read once and kept: while this thread runs, it alone closes the slot, so the number
        // stays valid without the lock.
        std::lock_guard lock(slots_[index].mutex);
        fd = slots_[index].fd;
    }
    std::vector<char> buffer;
    while (running_) {
        mdbp::Header header;
        int err = 0;
        // Reads without the slot mutex, so responses, pings and broadcasts can go out while this
        // thread waits for input.
        mdbp::ReadResult read = mdbp::read_frame(fd, mdbp::Side::server, header, buffer, &err);
        bool failed = false;
        switch (read) {
        case mdbp::ReadResult::ok:
            break;
        case mdbp::ReadResult::closed:
            tul_log_info(kTag, "Client %d closed the connection\n", index);
            close_slot(index);
            return;
        // A client that sends nothing, not even a pong, until the receive time-out ends up here
        // and loses its connection.
        case mdbp::ReadResult::timeout:
        case mdbp::ReadResult::io_error:
            tul_log_warning(kTag, "Could not read from client socket %d, error (%d): %s\n", index, err, strerror(err));
            close_slot(index);
            return;
        case mdbp::ReadResult::no_memory:
            tul_log_error(kTag, "Could not create receive buffer (%d): %s\n", ENOMEM, strerror(ENOMEM));
            close_slot(index);
            return;
        // The cause is worked out from the header for the log only. In each case the connection is
        // closed, since the start of the next frame is no longer known.
        case mdbp::ReadResult::protocol_error:
            if (header.version != mdbp::kVersion)
                tul_log_error(kTag, "Received invalid protocol version (%02X) from client\n", header.version);
            else if (!mdbp::known_type(header.type, mdbp::Side::server))
                tul_log_error(kTag, "Received invalid MDBP packet type (%02X)\n", header.type);
            else
                tul_log_error(kTag, "The '%s' packet is too long\n", mdbp::packet_name(header.type));
            failed = true;
            break;
        }
        tul::JsonPtr payload;
        if (!failed && header.type == 0x01)
            continue; // pong: the receive time-out is the liveness check
        // The type is a known one, but neither a pong nor a request with a response, for example
        // an event that only the server sends.
        if (!failed && !client_may_send(header.type)) {
            tul_log_error(kTag, "Packet '%s' may not be sent to the server\n", mdbp::packet_name(header.type));
            failed = true;
        }
        // With a length of 0 the payload stays null, and the handler is called with null.
        if (!failed && header.length > 0) {
            payload = mdbp::parse_payload(buffer.data(), header.length);
            if (!payload) {
                tul_log_error(kTag, "Received invalid JSON payload from the client\n");
                failed = true;
            }
        }
        if (!failed) {
            const auto begin = std::chrono::steady_clock::now();
            // Runs on the client's own thread, so the next request of this client is not read
            // before the handler returns. False closes the connection; the payload is released at
            // the end of this round.
            failed = !handler_(index, header.type, payload.get());
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                    begin);
            tul_log_info(kTag, "Handled '%s' packet in %llums\n", mdbp::packet_name(header.type),
                         static_cast<unsigned long long>(took.count()));
        }
        if (failed) {
            tul_log_error(kTag, "Handler closed connection to client %d because it encountered an error\n", index);
            close_slot(index);
            return;
        }
    }
    close_slot(index);
}

bool MdbpServer::write_to(int index, std::uint8_t type, const std::string &payload) {
    Slot &slot = slots_[index];
    // Held for the whole frame: the ping thread, handlers and broadcasts write to the same socket,
    // and their bytes must not mix.
    std::lock_guard lock(slot.mutex);
    if (slot.fd < 0)
        return false;
    if (mdbp::write_frame(slot.fd, type, payload))
        return true;
    // Logging and shutdown() may overwrite errno, so it is saved here and put back for the caller.
    const int err = errno;
    tul_log_error(kTag, "Could not write to the client (%d): %s\n", err, strerror(err));
    // Part of a frame may have gone out: the stream is unusable. The
    // client's thread sees the shutdown and frees the slot.
    ::shutdown(slot.fd, SHUT_RDWR);
    errno = err;
    return false;
}

bool MdbpServer::respond(int slot, std::uint8_t type, json_object *payload) {
    if (slot < 0 || slot >= kSlots)
        return false;
    return write_to(slot, type, payload_text(payload));
}

bool MdbpServer::broadcast(std::uint8_t type, json_object *payload) {
    // Serialized once for all clients.
    const std::string text = payload_text(payload);
    bool all = true;
    for (int i = 0; i < kSlots; ++i) {
        bool busy;
        {
            // Released again before write_to(), which locks the same mutex. A client that leaves
            // between the two makes the result false, whereas a slot already free here is skipped
            // and does not count as a failure.
            std::lock_guard lock(slots_[i].mutex);
            busy = slots_[i].fd >= 0;
        }
        if (busy && !write_to(i, type, text))
            all = false;
    }
    return all;
}

namespace {

// Frames are simply joined end to end, so several can go out in one write. An empty payload adds
// just the header.
void append_frame(std::string &out, std::uint8_t type, const std::string &payload) {
    std::uint8_t header[mdbp::kHeaderSize];
    mdbp::encode_header(type, static_cast<std::uint32_t>(payload.size()), header);
    out.append(reinterpret_cast<const char *>(header), sizeof header);
    out += payload;
}

bool write_all(int fd, const std::string &bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // send() may accept only part: of 100 bytes with 60 taken, the next round sends the
        // remaining 40 from offset 60. An expired send time-out returns an error and ends the loop
        // with false.
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

void MdbpServer::Outbox::to(int slot, std::uint8_t type, json_object *payload) {
    // A slot number out of range is dropped silently.
    if (slot >= 0 && slot < kSlots)
        append_frame(bytes_[slot], type, payload_text(payload));
}

void MdbpServer::Outbox::to_all(std::uint8_t type, json_object *payload) {
    const std::string text = payload_text(payload);
    // Free slots get the frame too, as the outbox does not know who is connected; send() reports
    // those as absent. Within a slot, frames keep the order of the to() and to_all() calls.
    for (std::string &bytes : bytes_)
        append_frame(bytes, type, text);
}

MdbpServer::Sent MdbpServer::write_bytes_to(int index, const std::string &bytes) {
    Slot &slot = slots_[index];
    // One lock covers the whole batch, so a ping or broadcast cannot land between its frames.
    std::lock_guard lock(slot.mutex);
    if (slot.fd < 0)
        return Sent::absent;
    if (write_all(slot.fd, bytes))
        return Sent::written;
    const int err = errno;
    tul_log_error(kTag, "Could not write to the client (%d): %s\n", err, strerror(err));
    ::shutdown(slot.fd, SHUT_RDWR);
    errno = err;
    return Sent::failed;
}

// A failure on one slot does not stop the others. Each result tells apart a slot with nothing
// queued, one with no client, a complete write and a failed one, after which the client's thread
// closes the connection.
std::array<MdbpServer::Sent, MdbpServer::kSlots> MdbpServer::send(const Outbox &outbox) {
    std::array<Sent, kSlots> sent;
    for (int i = 0; i < kSlots; ++i)
        sent[i] = outbox.bytes_[i].empty() ? Sent::nothing : write_bytes_to(i, outbox.bytes_[i]);
    return sent;
}

void MdbpServer::ping_loop() {
    while (running_) {
        // The result can be ignored: a failed write has already shut the socket down. The pause
        // starts after the last write, so a slow client stretches the period.
        broadcast(0x00, nullptr);
        sleep_while(running_, kPingPeriod);
    }
}

} // namespace distridb
