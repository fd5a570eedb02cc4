#pragma once

// One serial line to a coprocessor: a receiver thread that feeds every byte
// to the line's parser and a writer thread that drains the outgoing pipe.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

struct fifo_pipe;

namespace orvhw002 {

struct LinkNames {
    const char *device;          // path before the board root is applied
    const char *open_error;      // the messages of this line
    const char *fifo_error;
    const char *reader_error;
    const char *writer_error;
    const char *read_error;      // "(%d): %s"
    const char *read_eof;        // "(%d): %s"
    const char *write_error;
    const char *closed;          // logged when the writer ends; may be null
};

class CoprocLink {
  public:
    // One outgoing element: the length, then up to 32 message bytes.
    static constexpr std::size_t kMaxMessage = 32;

    explicit CoprocLink(const LinkNames &names) : names_(names) {}
    ~CoprocLink() { stop(); }
    CoprocLink(const CoprocLink &) = delete;
    CoprocLink &operator=(const CoprocLink &) = delete;

    bool open();
    // Starts both threads; the receiver hands bytes to on_byte.
    bool start(std::function<void(uint8_t)> on_byte);
    // Queues a message (cut to 32 bytes) for the writer.
    bool send(const uint8_t *bytes, std::size_t length);
    // Queues a message and returns once the writer has handed it to the
    // line, so that whatever is sent after it on another line leaves after
    // it. Past the deadline it logs and returns true: the message is still
    // queued and goes out, only the order is no longer certain.
    bool send_written(const uint8_t *bytes, std::size_t length, std::chrono::milliseconds deadline);
    // Ends both threads and closes the line.
    void stop();

  private:
    void receive_loop();
    void write_loop(fifo_pipe *consumer);
    // The line is closed by whichever thread leaves it last.
    void leave_line();
    // Queues the message; its number in the order of the line, 0 when it
    // was not queued.
    uint64_t push(const uint8_t *bytes, std::size_t length);
    // The writer is done with messages up to n (written or given up).
    void mark_written(uint64_t n);

    const LinkNames names_;
    std::atomic<int> fd_{-1};
    std::atomic<int> users_{0};
    std::atomic<bool> stopping_{false};
    std::mutex producer_lock_;
    fifo_pipe *producer_ = nullptr;
    uint64_t queued_ = 0; // under producer_lock_
    std::mutex written_lock_;
    std::condition_variable written_cv_;
    uint64_t written_ = 0;        // under written_lock_
    bool writer_gone_ = false;    // under written_lock_
    std::function<void(uint8_t)> on_byte_;
    std::thread receiver_;
    std::thread writer_;
};

} // namespace orvhw002
