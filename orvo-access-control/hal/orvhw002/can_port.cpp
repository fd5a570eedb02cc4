/*
 * Hands received CAN frames to a handler on a thread of its own, so that a slow handler does not
 * hold up the coprocessor's receiver. push() copies a frame into a pipe, and read_loop() takes it
 * out and calls the handler. One mutex guards the handler, the running flag and the producer end;
 * close() clears them under it before it waits for the thread.
 */
#include "can_port.h"

#include <pipe/fifo_pipe.h>

#include <libtul/log.h>

#include <cstring>

namespace orvhw002 {

namespace {

constexpr const char *kTag = "HAL_ORVHW002";

} // namespace

bool CanPort::check(int port) {
    if (port != 1) {
        tul_log_error(kTag, "CAN-port %d is not supported on this hardware\n", port);
        return false;
    }
    return true;
}

bool CanPort::init(int port, hal_can_handler handler, void *context) {
    if (!check(port))
        return false;
    // A new init replaces the earlier handler, and a null handler just closes the port.
    close();
    if (handler == nullptr)
        return true;
    fifo_pipe *pipe = fifo_pipe_create(sizeof(Frame), 0);
    if (pipe == nullptr) {
        tul_log_error(kTag, "Could not construct FiFo buffer for incoming CAN packets\n");
        return false;
    }
    fifo_pipe *consumer = fifo_pipe_consumer_new(pipe);
    {
        std::lock_guard guard(lock_);
        handler_ = handler;
        context_ = context;
        producer_ = fifo_pipe_producer_new(pipe);
        running_ = true;
    }
    fifo_pipe_free(pipe);
    try {
        reader_ = std::thread(&CanPort::read_loop, this, consumer);
    } catch (const std::exception &) {
        tul_log_error(kTag, "Could not start CAN reader thread for CAN port %d\n", port);
        // The thread would have freed its consumer; as it never started, that falls to this path.
        fifo_pipe_consumer_free(consumer);
        close();
        return false;
    }
    return true;
}

bool CanPort::deinit(int port) {
    if (!check(port))
        return false;
    close();
    return true;
}

void CanPort::close() {
    {
        std::lock_guard guard(lock_);
        handler_ = nullptr;
        context_ = nullptr;
        running_ = false;
        // Releasing the producer wakes a reader waiting in pop and ends its loop, without which
        // the join below would not return.
        if (producer_ != nullptr)
            fifo_pipe_producer_free(producer_);
        producer_ = nullptr;
    }
    if (!reader_.joinable())
        return;
    // A handler that closes its own port cannot wait for itself.
    if (reader_.get_id() == std::this_thread::get_id())
        reader_.detach();
    else
        reader_.join();
}

void CanPort::push(bool extended, uint32_t identifier, const uint8_t *data, int length) {
    Frame frame{extended, identifier, {}, length};
    // The length must be 0 to 8 to fit the frame; the parser delivers 1 to 8.
    std::memcpy(frame.data, data, static_cast<std::size_t>(length));
    std::lock_guard guard(lock_);
    // Without a handler the frame is dropped.
    if (running_ && producer_ != nullptr)
        fifo_pipe_push(producer_, &frame, 1);
}

void CanPort::read_loop(fifo_pipe *consumer) {
    Frame frame{};
    while (fifo_pipe_pop(consumer, &frame, 1) == 1) {
        hal_can_handler handler = nullptr;
        void *context = nullptr;
        {
            // The handler is copied under the lock but called outside it, so it may close the port
            // itself without deadlock.
            std::lock_guard guard(lock_);
            if (!running_)
                break;
            handler = handler_;
            context = context_;
        }
        handler(frame.extended, frame.identifier, frame.data, frame.length, context);
    }
    fifo_pipe_consumer_free(consumer);
}

} // namespace orvhw002
