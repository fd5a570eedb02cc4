// Load generator for bench/broker/run: plain loopback sockets and MQTT 3.1.1
// packets at QoS 0 packed by hand, so that the client costs little beside the
// broker under test. One thread, and in the fan-out a few more that read
// the subscribers; every wait has a deadline.
//
//   broker_bench_client latency PORT SIZE COUNT WARMUP [BROKER_PID]
//   broker_bench_client fanout  PORT SIZE SUBSCRIBERS SECONDS WINDOW WARMUP_S [BROKER_PID]
//   broker_bench_client large   PORT SIZE COUNT WARMUP [BROKER_PID]
//
// Prints one line "RESULT key=value ..." on success; exit status 1 with a
// message on standard error otherwise.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
// One limit with three uses: the send and receive time-out of each socket, the longest stall
// allowed in the load loops, and the time the fan-out gives late deliveries at the end.
constexpr auto kDeadline = std::chrono::seconds(5);
// First size of a receive buffer. A quarter of it, 64 KiB, is the least free room fill() accepts
// before a recv.
constexpr size_t kReadChunk = 256 * 1024;
constexpr size_t kSeqBytes = 8;
// Packet types as they stand in the upper four bits of the control byte, which is what
// Packet::type() returns.
constexpr uint8_t kConnack = 2;
constexpr uint8_t kPublish = 3;
constexpr uint8_t kSuback = 9;

// Thrown for every failed check. main() turns it into a message and exit status 1; a reader thread
// has to catch it itself and pass it on as text.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string &what) { throw Failure(what); }

// Reads errno, so it has to be called before another library call can overwrite the value.
[[noreturn]] void fail_errno(const std::string &what) { fail(what + ": " + std::strerror(errno)); }

// Sole owner of a descriptor; -1 stands for none, and the destructor then closes nothing.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    // The source is left at -1, so that only one of the two objects closes the descriptor.
    Fd(Fd &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    // Swaps instead of closing: the descriptor held before goes to the source and is closed when
    // that is destroyed. With a temporary on the right, as in Conn, this is at the end of the
    // statement.
    Fd &operator=(Fd &&other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~Fd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }

  private:
    int fd_;
};

// --- packets ----------------------------------------------------------------

void put_length(std::string &out, size_t length) {
    // Seven bits per byte, lowest first, with the top bit set while more follow. For 200 the first
    // byte is 0x48 | 0x80 = 0xC8 and the second 0x01. The test comes last, so a length of 0 still
    // writes its one byte.
    do {
        auto digit = static_cast<uint8_t>(length & 0x7F);
        length >>= 7;
        if (length > 0)
            digit |= 0x80;
        out.push_back(static_cast<char>(digit));
    } while (length > 0);
}

// The length goes in front as two bytes, high byte first, so the text may be at most 65535 bytes
// long.
void put_string(std::string &out, std::string_view text) {
    out.push_back(static_cast<char>(text.size() >> 8));
    out.push_back(static_cast<char>(text.size() & 0xFF));
    out.append(text);
}

// The length prefix is worked out from the finished body, so a body must be complete before it
// comes here. The control byte carries the packet type in its upper half and flags in its lower
// half.
std::string packet(uint8_t control, const std::string &body) {
    std::string out(1, static_cast<char>(control));
    put_length(out, body.size());
    return out + body;
}

std::string connect_packet(std::string_view client_id) {
    std::string body;
    put_string(body, "MQTT");
    body.push_back(4);    // 3.1.1
    body.push_back(0x02); // clean session
    // Upper byte of the two-byte keep-alive time; the next line adds the lower one.
    body.push_back(0);
    body.push_back(60); // keep-alive, s
    put_string(body, client_id);
    return packet(0x10, body);
}

std::string subscribe_packet(uint16_t packet_id, std::string_view topic) {
    std::string body;
    body.push_back(static_cast<char>(packet_id >> 8));
    body.push_back(static_cast<char>(packet_id & 0xFF));
    put_string(body, topic);
    body.push_back(0); // QoS 0
    // Type 8 in the upper half; the flag bits 0010 in the lower half are fixed by MQTT for
    // SUBSCRIBE.
    return packet(0x82, body);
}

// PUBLISH at QoS 0 whose payload starts with an 8-byte sequence number at
// the returned offset; the rest is a fixed pattern the receiver can check.
std::string publish_packet(std::string_view topic, size_t size, size_t &seq_offset) {
    std::string body;
    put_string(body, topic);
    seq_offset = body.size();
    // 131 is odd, so the pattern takes all 256 byte values before it repeats, and a shifted or cut
    // payload does not compare equal by chance.
    for (size_t i = 0; i < size; ++i)
        body.push_back(static_cast<char>((i * 131 + 7) & 0xFF));
    std::string out = packet(0x30, body);
    // The offset was taken within the body and now moves by the length of the fixed header. With
    // topic "bench/latency" and 64 payload bytes it is 15 in the body of 79 bytes; the header
    // takes 2 bytes, so the result is 17.
    seq_offset += out.size() - body.size();
    return out;
}

// Overwrites payload bytes in place, so the packet keeps its length and can be sent again without
// being rebuilt. The number is in host byte order, which is enough because the same process reads
// it back.
void set_seq(std::string &bytes, size_t offset, uint64_t seq) { std::memcpy(bytes.data() + offset, &seq, kSeqBytes); }

// A view, not a copy: body points into the receive buffer of the Conn that filled it in.
struct Packet {
    uint8_t control = 0;
    const uint8_t *body = nullptr;
    size_t size = 0;
    uint8_t type() const { return control >> 4; }
};

// Also a view into the receive buffer, so topic and payload must be used before the connection
// reads again.
struct Publish {
    std::string_view topic;
    const uint8_t *payload = nullptr;
    size_t size = 0;
    uint64_t seq() const {
        uint64_t value = 0;
        // A payload too short for a sequence number reads as 0. The copy through memcpy is needed
        // because the payload may start at any address, not just an aligned one.
        if (size >= kSeqBytes)
            std::memcpy(&value, payload, kSeqBytes);
        return value;
    }
};

Publish parse_publish(const Packet &p) {
    // Mask 0x06 picks the two QoS bits; the duplicate and retain flags are let through. The size
    // test comes before the topic length is read from the first two bytes.
    if (p.type() != kPublish || (p.control & 0x06) != 0 || p.size < 2)
        fail("expected a QoS 0 PUBLISH, got control byte " + std::to_string(p.control));
    const size_t topic = static_cast<size_t>(p.body[0]) << 8 | p.body[1];
    if (2 + topic > p.size)
        fail("PUBLISH topic runs past the packet");
    // At QoS 0 no packet identifier follows the topic, so the payload starts right behind it and
    // runs to the end of the packet.
    return Publish{std::string_view(reinterpret_cast<const char *>(p.body + 2), topic), p.body + 2 + topic,
                   p.size - 2 - topic};
}

// --- connections --------------------------------------------------------------

// A broker connection with its receive buffer. Set-up runs on blocking
// sockets with time-outs; the load loops switch to non-blocking and poll.
// It ends with a plain close, without DISCONNECT, which the local broker
// does not handle and logs as an error.
class Conn {
  public:
    Conn(uint16_t port, const std::string &client_id) : in_(kReadChunk) {
        // Stored in the member at once, so that the descriptor is closed if a later step of the
        // constructor throws.
        fd_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (fd_.get() < 0)
            fail_errno("socket");
        // kDeadline counts whole seconds, so count() fits tv_sec directly.
        const timeval timeout{static_cast<time_t>(kDeadline.count()), 0};
        const int one = 1;
        // TCP_NODELAY keeps the kernel from holding back small packets to merge them, which would
        // show up as latency of the broker.
        if (::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0 ||
            ::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0 ||
            ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
            fail_errno("setsockopt");
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
            fail_errno("connect to 127.0.0.1:" + std::to_string(port));
        send_all(connect_packet(client_id));
        const Packet answer = read_packet();
        // The second body byte is the return code, where 0 means accepted. The first, with the
        // session flag, is not looked at.
        if (answer.type() != kConnack || answer.size != 2 || answer.body[1] != 0)
            fail("no CONNACK accepting " + client_id);
    }

    int fd() const { return fd_.get(); }

    // Expects the very next packet to be the SUBACK, so it must run on a blocking socket and
    // before anyone publishes to the topic. The three body bytes are the packet identifier and one
    // return code; 0 grants QoS 0.
    void subscribe(std::string_view topic) {
        send_all(subscribe_packet(1, topic));
        const Packet answer = read_packet();
        if (answer.type() != kSuback || answer.size != 3 || answer.body[2] != 0)
            fail("SUBSCRIBE to '" + std::string(topic) + "' not granted");
    }

    // After this, send_all() and read_packet() no longer wait: a full or empty socket makes them
    // fail at once. Use send_some(), fill() and next() from here on.
    void set_nonblocking() {
        const int flags = ::fcntl(fd_.get(), F_GETFL);
        if (flags < 0 || ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK) != 0)
            fail_errno("fcntl");
    }

    // Blocking send of the whole buffer (the socket's time-out bounds it).
    void send_all(std::string_view bytes) {
        while (!bytes.empty()) {
            // MSG_NOSIGNAL turns a connection closed by the peer into an error return, where
            // SIGPIPE would end the process. An expired time-out comes back as EAGAIN and fails
            // below.
            const ssize_t sent = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR)
                continue;
            if (sent < 0)
                fail_errno("send");
            bytes.remove_prefix(static_cast<size_t>(sent));
        }
    }

    // Non-blocking: how many bytes went out (0 when the socket is full).
    size_t send_some(std::string_view bytes) {
        const ssize_t sent = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent >= 0)
            return static_cast<size_t>(sent);
        if (errno == EAGAIN || errno == EINTR)
            return 0;
        fail_errno("send");
    }

    // One recv into the buffer; false when nothing was there (non-blocking).
    bool fill() {
        // With nothing unread, starting again at the front costs no copy.
        if (head_ == tail_)
            head_ = tail_ = 0;
        // Too little room behind the unread bytes: slide them to the front, and double the buffer
        // if that is not enough. The room must not reach zero, since a recv of 0 bytes returns 0
        // and would be taken for a closed connection.
        if (in_.size() - tail_ < kReadChunk / 4) {
            std::memmove(in_.data(), in_.data() + head_, tail_ - head_);
            tail_ -= head_;
            head_ = 0;
            if (in_.size() - tail_ < kReadChunk / 4)
                in_.resize(in_.size() * 2);
        }
        const ssize_t got = ::recv(fd_.get(), in_.data() + tail_, in_.size() - tail_, 0);
        if (got > 0) {
            tail_ += static_cast<size_t>(got);
            return true;
        }
        if (got == 0)
            fail("the broker closed the connection");
        if (errno == EAGAIN || errno == EINTR)
            return false;
        fail_errno("recv");
    }

    // The next whole packet in the buffer, if there is one; its bytes stay
    // valid until the next fill().
    bool next(Packet &out) {
        // Two bytes are the shortest packet: a control byte and a length of 0.
        const size_t have = tail_ - head_;
        if (have < 2)
            return false;
        const uint8_t *bytes = in_.data() + head_;
        size_t length = 0;
        size_t used = 1;
        // used is the index of the length byte being read. For the bytes 30 C8 01 it adds 72 at
        // index 1 and 1 << 7 = 128 at index 2, giving 200 and a whole packet of 2 + 1 + 200 = 203
        // bytes. Running out of bytes changes nothing, so the next call starts over at the control
        // byte.
        for (;; ++used) {
            if (used > 4)
                fail("remaining length longer than 4 bytes");
            if (used >= have)
                return false;
            length |= static_cast<size_t>(bytes[used] & 0x7F) << (7 * (used - 1));
            if ((bytes[used] & 0x80) == 0)
                break;
        }
        const size_t whole = used + 1 + length;
        if (have < whole) {
            // A large packet: make room for all of it, and for a full read.
            if (in_.size() < whole + kReadChunk) {
                // Moved before the resize, which may reallocate and leave bytes dangling. Packets
                // handed out earlier go stale here as well, so a caller has to finish with one
                // before asking for the next.
                std::memmove(in_.data(), bytes, have);
                head_ = 0;
                tail_ = have;
                in_.resize(whole + kReadChunk);
            }
            return false;
        }
        out = Packet{bytes[0], bytes + used + 1, length};
        // The packet is consumed now, although its bytes stay where they are until the buffer is
        // moved or refilled.
        head_ += whole;
        return true;
    }

    // Blocking: the next packet, reading as needed.
    Packet read_packet() {
        Packet p;
        // Loops because a recv may bring only part of a packet. An expired receive time-out makes
        // fill() return false, which is why false is reported as a missed deadline; each recv that
        // brings bytes starts the time-out anew.
        while (!next(p))
            if (!fill())
                fail("no packet from the broker within the deadline");
        return p;
    }

  private:
    Fd fd_;
    std::vector<uint8_t> in_;
    size_t head_ = 0;
    size_t tail_ = 0;
};

// --- CPU accounting -------------------------------------------------------------

double own_cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval &t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    // User and system time of the whole process, all threads included.
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double thread_cpu_seconds(clockid_t clock) {
    timespec t{};
    // A clock that cannot be read counts as 0 and does not end the run.
    if (::clock_gettime(clock, &t) != 0)
        return 0;
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Time on a CPU and time spent runnable but waiting for one, of another
// process's main thread (both brokers have no other thread), from
// /proc/PID/schedstat in nanoseconds.
struct SchedStat {
    double on_cpu = 0;
    double waiting = 0;
};

SchedStat sched_stat(long pid) {
    SchedStat stat;
    // No process given: the zeros make broker_cpu and broker_wait print as 0.000. The same happens
    // when the file cannot be read.
    if (pid <= 0)
        return stat;
    std::ifstream file("/proc/" + std::to_string(pid) + "/schedstat");
    unsigned long long on_cpu = 0;
    unsigned long long waiting = 0;
    if (file >> on_cpu >> waiting) {
        stat.on_cpu = static_cast<double>(on_cpu) / 1e9;
        stat.waiting = static_cast<double>(waiting) / 1e9;
    }
    return stat;
}

// A reading of all clocks at one moment. Two of them, taken with the same list of thread clocks,
// give the shares in cpu_fields().
struct CpuMark {
    Clock::time_point at;
    double own = 0;
    SchedStat broker;
    std::vector<double> threads;
};

// CLOCK_THREAD_CPUTIME_ID in the list means the calling thread, so both marks of an interval have
// to be taken on the same thread.
CpuMark cpu_mark(long broker_pid, const std::vector<clockid_t> &threads = {}) {
    CpuMark mark{Clock::now(), own_cpu_seconds(), sched_stat(broker_pid), {}};
    for (clockid_t clock : threads)
        mark.threads.push_back(thread_cpu_seconds(clock));
    return mark;
}

// Each as a share of one core over the interval: the whole client, its
// busiest thread, the broker, and the broker's wait for its CPU (other work
// on that CPU).
std::string cpu_fields(const CpuMark &from, const CpuMark &to) {
    const double wall = std::chrono::duration<double>(to.at - from.at).count();
    // Without thread clocks the client runs on one thread, so its total is also its busiest
    // thread.
    double busiest = to.own - from.own;
    if (!from.threads.empty()) {
        busiest = 0;
        for (size_t i = 0; i < from.threads.size() && i < to.threads.size(); ++i)
            busiest = std::max(busiest, to.threads[i] - from.threads[i]);
    }
    char text[160];
    // For example, 0.9 s of CPU time in an interval of 3 s prints as 0.300. The client's total can
    // exceed 1 when several threads run.
    std::snprintf(text, sizeof text, "client_cpu=%.3f client_thread_max=%.3f broker_cpu=%.3f broker_wait=%.3f",
                  (to.own - from.own) / wall, busiest / wall, (to.broker.on_cpu - from.broker.on_cpu) / wall,
                  (to.broker.waiting - from.broker.waiting) / wall);
    return text;
}

// Nearest rank: the smallest sample with at least the given fraction of all samples at or below
// it. For 5 samples and 0.5, 2.5 is rounded up to rank 3, which is index 2. Needs ascending order
// and at least one sample.
double percentile(const std::vector<double> &sorted, double fraction) {
    const auto rank = static_cast<size_t>(std::ceil(fraction * static_cast<double>(sorted.size())));
    return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// --- scenarios --------------------------------------------------------------------

// One message in flight: publish, wait for its delivery, repeat.
void run_latency(uint16_t port, size_t size, size_t count, size_t warmup, long broker_pid) {
    const std::string topic = "bench/latency";
    Conn sub(port, "bench-lat-sub");
    // Subscribed before the publisher sends anything; a QoS 0 message without a subscriber would
    // simply be gone, and the first wait would time out.
    sub.subscribe(topic);
    Conn pub(port, "bench-lat-pub");
    size_t seq_offset = 0;
    std::string message = publish_packet(topic, size, seq_offset);
    std::vector<double> samples;
    // Reserved up front so that the vector does not reallocate in the middle of the measured loop.
    samples.reserve(count);
    CpuMark start{};
    for (size_t i = 0; i < warmup + count; ++i) {
        // Taken just before the first measured message, so the CPU shares leave out the warm-up as
        // the samples do.
        if (i == warmup)
            start = cpu_mark(broker_pid);
        set_seq(message, seq_offset, i);
        const Clock::time_point sent = Clock::now();
        pub.send_all(message);
        const Publish got = parse_publish(sub.read_packet());
        const Clock::time_point delivered = Clock::now();
        // Compared after the second clock reading, so the checks are not part of the sample. The
        // sequence number tells a late or repeated delivery from the expected one.
        if (got.seq() != i || got.size != size || got.topic != topic)
            fail("latency: delivery " + std::to_string(i) + " is not the message sent");
        if (i >= warmup)
            samples.push_back(micros(delivered - sent));
    }
    const CpuMark stop = cpu_mark(broker_pid);
    double sum = 0;
    for (double s : samples)
        sum += s;
    std::sort(samples.begin(), samples.end());
    std::printf("RESULT count=%zu p50_us=%.2f p99_us=%.2f p999_us=%.2f mean_us=%.2f max_us=%.2f %s\n", count,
                percentile(samples, 0.50), percentile(samples, 0.99), percentile(samples, 0.999),
                sum / static_cast<double>(samples.size()), samples.back(), cpu_fields(start, stop).c_str());
}

// What the fan-out's reader threads and its publisher share.
struct FanoutState {
    // Sized once and never resized, since atomics cannot be moved. The counters start at 0.
    explicit FanoutState(size_t subscribers) : next_seq(subscribers), delivered(subscribers) {}
    std::vector<std::atomic<uint64_t>> next_seq; // per subscriber: one past the last sequence number seen
    // Messages counted one by one. Next to next_seq, which jumps over gaps, this shows how many
    // were lost.
    std::vector<std::atomic<uint64_t>> delivered;
    // Deliveries over all subscribers, read at both ends of the measured interval for the rate.
    std::atomic<uint64_t> total{0};
    // Goes up once for each reader round that received something; the publisher only checks
    // whether it changed, to notice a stall.
    std::atomic<uint64_t> progress{0};
    // Raised by the publisher before it sleeps and taken down by the reader that wakes it.
    std::atomic<bool> publisher_waiting{false};
    // Set by a failing reader to end the run, and by the publisher's side to end the readers.
    std::atomic<bool> stop{false};
    Fd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    std::mutex error_lock;
    // First failure of any reader, guarded by error_lock. It is written before stop is set.
    std::string error;
};

// Reads the subscribers with the given indices until told to stop.
void fanout_reader(FanoutState &state, std::vector<Conn> &subs, std::vector<size_t> mine, size_t size) {
    // No index may be given to two threads: a Conn has no lock, and its next_seq slot relies on
    // having a single writer.
    std::vector<pollfd> polls(mine.size());
    try {
        while (!state.stop.load()) {
            // Rebuilt each round with revents at 0, so after an interrupted poll no socket looks
            // ready.
            for (size_t k = 0; k < mine.size(); ++k)
                polls[k] = {subs[mine[k]].fd(), POLLIN, 0};
            // The 20 ms limit lets the thread notice stop while no data arrives.
            const int ready = ::poll(polls.data(), polls.size(), 20);
            if (ready < 0 && errno != EINTR)
                fail_errno("poll");
            uint64_t got_now = 0;
            for (size_t k = 0; k < mine.size(); ++k) {
                // Hang-up and error also go on to fill(), whose recv then reports the actual
                // cause.
                if ((polls[k].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                    continue;
                const size_t i = mine[k];
                Conn &conn = subs[i];
                // One recv per ready socket and round, so a busy subscriber cannot hold up the
                // others in this group.
                if (!conn.fill())
                    continue;
                uint64_t next = state.next_seq[i].load(std::memory_order_relaxed);
                uint64_t count = 0;
                Packet p;
                while (conn.next(p)) {
                    const Publish message = parse_publish(p);
                    const uint64_t seq = message.seq();
                    // Only going back is an error. With next at 5, a 7 is accepted and next
                    // becomes 8; a 6 after that fails. The skipped numbers appear later as lost.
                    if (seq < next || message.size != size)
                        fail("fanout: subscriber " + std::to_string(i) + " got a message out of order or cut");
                    next = seq + 1;
                    ++count;
                }
                // Must come before the look at publisher_waiting below. The publisher raises the
                // flag first and reads next_seq afterwards, so at least one side sees the other's
                // change.
                state.next_seq[i].store(next);
                state.delivered[i].fetch_add(count, std::memory_order_relaxed);
                got_now += count;
            }
            if (got_now == 0)
                continue;
            state.total.fetch_add(got_now);
            state.progress.fetch_add(1);
            // The exchange takes the flag down in the same step, so one reader alone writes the
            // wake-up for each time it was raised.
            if (state.publisher_waiting.exchange(false)) {
                const uint64_t one = 1;
                (void)!::write(state.wake.get(), &one, sizeof one);
            }
        }
    } catch (const std::exception &error) {
        // An exception leaving a thread would terminate the process, so it is kept as text for the
        // publisher to throw. Only the first one is kept, as later ones may just follow from it.
        std::lock_guard lock(state.error_lock);
        if (state.error.empty())
            state.error = error.what();
        state.stop.store(true);
    }
}

// One publisher, N subscribers of the same topic. The publisher keeps at
// most WINDOW messages ahead of the slowest subscriber (0: as fast as the
// socket takes them), so the broker's queues stay bounded and its own
// speed is what is measured. The subscribers are read by as many threads as
// the client has CPUs beside the publisher's, so that the client keeps up.
void run_fanout(uint16_t port, size_t size, size_t subscribers, double seconds, size_t window, double warmup,
                long broker_pid) {
    const std::string topic = "bench/fanout";
    std::vector<Conn> subs;
    subs.reserve(subscribers);
    for (size_t i = 0; i < subscribers; ++i) {
        subs.emplace_back(port, "bench-sub-" + std::to_string(i));
        subs.back().subscribe(topic);
    }
    Conn pub(port, "bench-pub");
    // Only after all handshakes, because these need blocking sockets.
    for (Conn &c : subs)
        c.set_nonblocking();
    pub.set_nonblocking();

    FanoutState state(subscribers);
    if (state.wake.get() < 0)
        fail_errno("eventfd");
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    // Counts the CPUs this process may run on, not those of the machine, so a pinned client does
    // not start more threads than it has CPUs for.
    const size_t cpu_count = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 2;
    // With 4 CPUs and 10 subscribers there are 3 readers, which get subscribers 0 3 6 9, 1 4 7 and
    // 2 5 8. There are never more readers than subscribers, so no group is empty.
    const size_t reader_count = std::clamp<size_t>(cpu_count > 1 ? cpu_count - 1 : 1, 1, subscribers);
    std::vector<std::vector<size_t>> groups(reader_count);
    for (size_t i = 0; i < subscribers; ++i)
        groups[i % reader_count].push_back(i);
    std::vector<std::thread> readers;
    // Stops and joins the readers however this function is left.
    struct Joiner {
        FanoutState &state;
        std::vector<std::thread> &threads;
        // Declared after subs, state and readers and so destroyed before them: no thread outlives
        // what it refers to, and no std::thread is destroyed while still joinable, which would
        // terminate the process. On the normal way out the threads are already joined and are
        // skipped.
        ~Joiner() {
            state.stop.store(true);
            for (std::thread &t : threads)
                if (t.joinable())
                    t.join();
        }
    } joiner{state, readers};
    // The first clock is the publisher's own thread, the readers' clocks follow.
    std::vector<clockid_t> clocks{CLOCK_THREAD_CPUTIME_ID};
    for (std::vector<size_t> &group : groups) {
        readers.emplace_back(fanout_reader, std::ref(state), std::ref(subs), group, size);
        clockid_t clock{};
        if (::pthread_getcpuclockid(readers.back().native_handle(), &clock) == 0)
            clocks.push_back(clock);
    }

    size_t seq_offset = 0;
    std::string message = publish_packet(topic, size, seq_offset);
    // About 64 KiB of packets per send, but at least one. With 64 payload bytes a packet for this
    // topic takes 80 bytes, so a batch holds up to 819.
    const size_t batch_cap = std::max<size_t>(1, 64 * 1024 / message.size());
    const auto slowest = [&state] {
        uint64_t least = UINT64_MAX;
        for (const auto &seq : state.next_seq)
            least = std::min<uint64_t>(least, seq.load());
        return least;
    };
    uint64_t published = 0;
    std::string out;
    size_t out_done = 0;

    // Passed through once, in this order. Only the time in measure counts for the rates; drain
    // publishes nothing new and waits for what is under way.
    enum class Phase { warm, measure, drain };
    Phase phase = Phase::warm;
    const auto span = [](double s) { return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s)); };
    const Clock::time_point begin = Clock::now();
    const Clock::time_point measure_at = begin + span(warmup);
    const Clock::time_point end_at = measure_at + span(seconds);
    CpuMark from{};
    CpuMark to{};
    uint64_t total_from = 0;
    uint64_t total_to = 0;
    uint64_t published_from = 0;
    uint64_t published_to = 0;
    uint64_t seen_progress = 0;
    Clock::time_point last_progress = begin;
    Clock::time_point drain_deadline{};

    for (;;) {
        const Clock::time_point now = Clock::now();
        if (state.stop.load())
            break; // a reader failed
        // CPU marks and counters are taken together, so that rates and CPU shares cover the same
        // interval.
        if (phase == Phase::warm && now >= measure_at) {
            phase = Phase::measure;
            from = cpu_mark(broker_pid, clocks);
            total_from = state.total.load();
            published_from = published;
        } else if (phase == Phase::measure && now >= end_at) {
            phase = Phase::drain;
            to = cpu_mark(broker_pid, clocks);
            total_to = state.total.load();
            published_to = published;
            drain_deadline = now + kDeadline;
        }
        if (const uint64_t p = state.progress.load(); p != seen_progress) {
            seen_progress = p;
            last_progress = now;
        }
        if (phase == Phase::drain) {
            // A batch that was partly sent when drain began is still finished, as a packet cut in
            // the middle could never be delivered.
            if ((out_done == out.size() && slowest() == published) || now >= drain_deadline)
                break; // what is missing by the deadline counts as lost
        } else if (now - last_progress > kDeadline) {
            fail("fanout: no delivery for " + std::to_string(kDeadline.count()) + " s");
        }

        uint64_t allowed = 0;
        if (phase != Phase::drain && out_done == out.size()) {
            // published never exceeds slowest() + window, and slowest() only grows, so the
            // subtraction cannot wrap around. With a window of 100, slowest at 950 and 1000
            // published, 50 more may go; at 1050 published none may.
            allowed = window == 0 ? batch_cap : std::min<uint64_t>(slowest() + window - published, batch_cap);
            if (allowed == 0) {
                // The readers wake us once they see this flag; look again
                // after raising it so that no wake-up falls in between.
                state.publisher_waiting.store(true);
                allowed = std::min<uint64_t>(slowest() + window - published, batch_cap);
            }
            out.clear();
            out_done = 0;
            for (uint64_t i = 0; i < allowed; ++i) {
                // published is both the count so far and the next sequence number, starting at 0.
                // It rises when a message joins the batch, not when the socket takes it.
                set_seq(message, seq_offset, published++);
                out += message;
            }
        }
        if (out_done < out.size()) {
            out_done += pub.send_some(std::string_view(out).substr(out_done));
            // All of it went out, so try for another batch before sleeping.
            if (out_done == out.size())
                continue;
        } else if (allowed > 0) {
            continue;
        }
        // The publisher's socket is watched for room only while bytes are left; otherwise it would
        // be writable nearly always and the poll would not sleep.
        pollfd polls[2] = {{state.wake.get(), POLLIN, 0},
                           {pub.fd(), static_cast<short>(out_done < out.size() ? POLLOUT : 0), 0}};
        // Raised again because a reader may have taken the flag down since, and because in drain
        // it is not raised anywhere else. A delivery that slips in before this line costs no more
        // than the poll's 20 ms.
        if (out_done == out.size())
            state.publisher_waiting.store(true);
        // The short limit also keeps the phase changes and the stall check above on time.
        const int ready = ::poll(polls, 2, 20);
        if (ready < 0 && errno != EINTR)
            fail_errno("poll");
        // Reading sets the eventfd back to 0; left unread, it would make each later poll return at
        // once.
        if (polls[0].revents & POLLIN) {
            uint64_t count = 0;
            (void)!::read(state.wake.get(), &count, sizeof count);
        }
    }
    // Joined before error and delivered are read, so that both are final.
    state.stop.store(true);
    for (std::thread &t : readers)
        t.join();
    {
        std::lock_guard lock(state.error_lock);
        if (!state.error.empty())
            fail(state.error);
    }
    uint64_t lost = 0;
    // Summed over the subscribers: with 1000 published and 1000 and 990 delivered, 10 are lost.
    for (const auto &count : state.delivered)
        lost += published - count.load();
    // Both marks exist here: the loop ends either in drain, after the second mark, or through a
    // reader's failure, which has been thrown above.
    const double wall = std::chrono::duration<double>(to.at - from.at).count();
    std::printf("RESULT subscribers=%zu readers=%zu deliveries_per_s=%.0f publishes_per_s=%.0f published=%llu "
                "lost=%llu %s\n",
                subscribers, reader_count, static_cast<double>(total_to - total_from) / wall,
                static_cast<double>(published_to - published_from) / wall, static_cast<unsigned long long>(published),
                static_cast<unsigned long long>(lost), cpu_fields(from, to).c_str());
}

// One large message at a time: from the first byte sent by the publisher to
// the last byte at the subscriber, which checks every payload byte.
void run_large(uint16_t port, size_t size, size_t count, size_t warmup, long broker_pid) {
    const std::string topic = "bench/large";
    Conn sub(port, "bench-large-sub");
    sub.subscribe(topic);
    Conn pub(port, "bench-large-pub");
    // One thread does both sides. If it blocked in sending, it could not read what the broker
    // already passes on, and the two could end up waiting for each other.
    sub.set_nonblocking();
    pub.set_nonblocking();
    size_t seq_offset = 0;
    std::string message = publish_packet(topic, size, seq_offset);
    // The sequence number opens the payload, so its offset is also where the comparison below
    // starts.
    const size_t payload_offset = seq_offset;
    std::vector<double> samples;
    CpuMark start{};
    for (size_t i = 0; i < warmup + count; ++i) {
        if (i == warmup)
            start = cpu_mark(broker_pid);
        set_seq(message, seq_offset, i);
        size_t done = 0;
        bool received = false;
        Publish got;
        const Clock::time_point sent = Clock::now();
        Clock::time_point delivered{};
        while (!received) {
            if (done < message.size())
                done += pub.send_some(std::string_view(message).substr(done));
            // Room for sending is asked for only while bytes are left, or the poll would return at
            // once while waiting for the delivery.
            pollfd polls[2] = {{sub.fd(), POLLIN, 0},
                               {pub.fd(), static_cast<short>(done < message.size() ? POLLOUT : 0), 0}};
            // Limits the time without any progress, not the whole transfer, so a slow but moving
            // message passes.
            const int ready = ::poll(polls, 2, static_cast<int>(std::chrono::milliseconds(kDeadline).count()));
            if (ready == 0)
                fail("large: no progress within the deadline");
            if (ready < 0 && errno != EINTR)
                fail_errno("poll");
            if ((polls[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0 || !sub.fill())
                continue;
            Packet p;
            // One packet per fill() is enough to look for, since only one message is under way.
            // The clock is read before parsing and comparing, so their cost stays out of the
            // sample.
            if (sub.next(p)) {
                delivered = Clock::now();
                got = parse_publish(p);
                received = true;
            }
        }
        // The sizes are compared first, so memcmp stays within both payloads. got still points
        // into the receive buffer, which has not been refilled since.
        if (got.topic != topic || got.size != size ||
            std::memcmp(got.payload, message.data() + payload_offset, size) != 0)
            fail("large: delivery " + std::to_string(i) + " differs from the message sent");
        if (i >= warmup)
            samples.push_back(micros(delivered - sent));
    }
    const CpuMark stop = cpu_mark(broker_pid);
    std::sort(samples.begin(), samples.end());
    const double median = percentile(samples, 0.5);
    // Samples are in microseconds, and bytes per microsecond equal 10^6 bytes per second: 1000000
    // bytes in 2000 us give 500 MB/s.
    std::printf("RESULT count=%zu median_ms=%.3f min_ms=%.3f p90_ms=%.3f mb_per_s=%.1f %s\n", count, median / 1000,
                samples.front() / 1000, percentile(samples, 0.9) / 1000,
                static_cast<double>(size) / median, cpu_fields(start, stop).c_str());
}

unsigned long number(const char *text, const char *what) {
    char *end = nullptr;
    // strtoul reports overflow only through errno and does not reset it on success. The other two
    // tests reject an empty argument and trailing characters such as in "8x".
    errno = 0;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0')
        fail(std::string("bad ") + what + ": " + text);
    return value;
}

// Wrong usage ends with status 2, a run that failed with 1.
int usage() {
    std::fprintf(stderr, "usage: broker_bench_client latency PORT SIZE COUNT WARMUP [BROKER_PID]\n"
                         "       broker_bench_client fanout PORT SIZE SUBSCRIBERS SECONDS WINDOW WARMUP_S "
                         "[BROKER_PID]\n"
                         "       broker_bench_client large PORT SIZE COUNT WARMUP [BROKER_PID]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 3)
        return usage();
    const std::string_view mode = argv[1];
    try {
        const auto port = static_cast<uint16_t>(number(argv[2], "port"));
        // A PID left out becomes 0, which sched_stat() takes as no broker to watch.
        const auto pid_at = [&](int index) { return argc > index ? static_cast<long>(number(argv[index], "pid")) : 0L; };
        if (mode == "latency" && (argc == 6 || argc == 7)) {
            run_latency(port, number(argv[3], "size"), number(argv[4], "count"), number(argv[5], "warm-up"), pid_at(6));
        } else if (mode == "fanout" && (argc == 8 || argc == 9)) {
            run_fanout(port, number(argv[3], "size"), number(argv[4], "subscribers"), std::atof(argv[5]),
                       number(argv[6], "window"), std::atof(argv[7]), pid_at(8));
        } else if (mode == "large" && (argc == 6 || argc == 7)) {
            run_large(port, number(argv[3], "size"), number(argv[4], "count"), number(argv[5], "warm-up"), pid_at(6));
        } else {
            return usage();
        }
    } catch (const std::exception &error) {
        // Also catches standard exceptions such as a failed allocation, not only Failure.
        std::fprintf(stderr, "broker_bench_client %s: %s\n", argv[1], error.what());
        return 1;
    }
    return 0;
}
