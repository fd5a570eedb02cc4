// One TCP connection to another member: framing, bounded write queue and
// its deadline timer.
#include "mesh/mesh_session.h"

#include "mesh/mesh_rules.h"
#include "relay/broker_link.h"

#include <libtul/log.h>

#include <new>

namespace {

constexpr const char *kTag = "MEMBER-SERVER";
constexpr size_t kReadChunk = 64 * 1024;
// A peer that does not take the last packets before a session ends.
constexpr std::chrono::milliseconds kFinishDeadline{2000};

// Owns the packet bytes until libuv reports the write finished, since uv_write does not copy the
// data.
struct WriteRequest {
    uv_write_t req{};
    std::vector<uint8_t> bytes;
    MeshSession *session = nullptr;
    size_t *queued = nullptr;
};

} // namespace

MeshSession *MeshSession::create(uv_loop_t *loop, Kind kind, Events events) {
    auto *session = new (std::nothrow) MeshSession(kind, std::move(events));
    if (session == nullptr)
        return nullptr;
    uv_tcp_init(loop, &session->tcp_);
    uv_timer_init(loop, &session->timer_);
    session->tcp_.data = session;
    session->timer_.data = session;
    // One count for each handle. The session is deleted when it reaches zero, so a further handle
    // must be counted here and closed in close().
    session->open_handles_ = 2;
    return session;
}

MeshSession *MeshSession::create_relayed(uv_loop_t *loop, Kind kind, Events events, const std::string &peer) {
    auto *session = new (std::nothrow) MeshSession(kind, std::move(events));
    if (session == nullptr)
        return nullptr;
    uv_timer_init(loop, &session->timer_);
    session->timer_.data = session;
    session->open_handles_ = 1;
    session->relay_peer_ = peer;
    session->tcp_connected = true;
    return session;
}

void MeshSession::feed(std::span<const uint8_t> bytes) {
    if (closing_ || finishing_)
        return;
    input_.insert(input_.end(), bytes.begin(), bytes.end());
    consume();
}

bool MeshSession::accept(uv_stream_t *server) {
    if (uv_accept(server, reinterpret_cast<uv_stream_t *>(&tcp_)) != 0)
        return false;
    uv_tcp_nodelay(&tcp_, 1);
    start_reading();
    return true;
}

int MeshSession::connect(const sockaddr *address) {
    outgoing = true;
    connect_req_.data = this;
    return uv_tcp_connect(&connect_req_, &tcp_, address, [](uv_connect_t *req, int status) {
        auto *session = static_cast<MeshSession *>(req->data);
        // close() cancels a pending connect, yet this callback still runs; the owner then hears
        // only through `closed`.
        if (session->closing_)
            return;
        if (status == 0) {
            session->tcp_connected = true;
            uv_tcp_nodelay(&session->tcp_, 1);
            session->start_reading();
        }
        if (session->events_.connected)
            session->events_.connected(*session, status);
    });
}

void MeshSession::start_reading() {
    uv_read_start(
        reinterpret_cast<uv_stream_t *>(&tcp_),
        [](uv_handle_t *handle, size_t, uv_buf_t *buf) {
            auto *session = static_cast<MeshSession *>(handle->data);
            // One buffer serves all reads, because on_read() copies its bytes into input_ before
            // the next read asks for space.
            session->chunk_.resize(kReadChunk);
            *buf = uv_buf_init(session->chunk_.data(), static_cast<unsigned>(session->chunk_.size()));
        },
        [](uv_stream_t *stream, ssize_t nread, const uv_buf_t *) {
            static_cast<MeshSession *>(stream->data)->on_read(nread);
        });
}

void MeshSession::on_read(ssize_t nread) {
    if (closing_)
        return;
    if (nread < 0) {
        close();
        return;
    }
    input_.insert(input_.end(), chunk_.begin(), chunk_.begin() + nread);
    consume();
}

void MeshSession::consume() {
    size_t used = 0;
    while (!closing_) {
        std::string error;
        MeshFrame frame = mesh_frame(std::span<const uint8_t>(input_).subspan(used), error);
        if (frame.result == MeshFrame::Result::incomplete)
            break;
        if (frame.result == MeshFrame::Result::invalid) {
            tul_log_error(kTag, "%s", error.c_str());
            close();
            return;
        }
        if (events_.packet)
            events_.packet(*this, frame.header, frame.payload);
        used += frame.size;
    }
    if (!closing_)
        input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(used));
}

bool MeshSession::send(std::span<const uint8_t> packet) {
    if (closing_ || finishing_)
        return false;
    if (relayed())
        return broker_link_send(relay_peer_, packet);
    if (!mesh_queue_accepts(queued_, packet.size())) {
        tul_log_error(kTag, "Write queue to '%s' is full, dropping a packet of %zu bytes\n", hostname.c_str(),
                      packet.size());
        return false;
    }
    auto *request = new (std::nothrow) WriteRequest;
    if (request == nullptr)
        return false;
    try {
        request->bytes.assign(packet.begin(), packet.end());
    } catch (const std::bad_alloc &) {
        delete request;
        return false;
    }
    request->session = this;
    request->queued = &queued_;
    request->req.data = request;
    uv_buf_t buf = uv_buf_init(reinterpret_cast<char *>(request->bytes.data()),
                               static_cast<unsigned>(request->bytes.size()));
    const int rc = uv_write(&request->req, reinterpret_cast<uv_stream_t *>(&tcp_), &buf, 1,
                            [](uv_write_t *req, int status) {
                                auto *done = static_cast<WriteRequest *>(req->data);
                                *done->queued -= done->bytes.size();
                                MeshSession *session = done->session;
                                delete done;
                                if (status < 0 && !session->closing_)
                                    session->close();
                            });
    if (rc != 0) {
        delete request;
        close();
        return false;
    }
    queued_ += packet.size();
    return true;
}

void MeshSession::arm(std::chrono::milliseconds after) {
    if (closing_)
        return;
    uv_timer_start(
        &timer_,
        [](uv_timer_t *timer) {
            auto *session = static_cast<MeshSession *>(timer->data);
            // The flag is read when the timer fires, so after finish() the same timer closes the
            // session instead of calling the owner's timeout.
            if (session->finishing_) {
                session->close();
                return;
            }
            if (!session->closing_ && session->events_.timeout)
                session->events_.timeout(*session);
        },
        static_cast<uint64_t>(after.count()), 0);
}

void MeshSession::disarm() { uv_timer_stop(&timer_); }

void MeshSession::finish() {
    if (closing_ || finishing_)
        return;
    if (relayed()) { // what was sent is with the broker already
        close();
        return;
    }
    uv_read_stop(reinterpret_cast<uv_stream_t *>(&tcp_));
    arm(kFinishDeadline);
    finishing_ = true;
    shutdown_req_.data = this;
    if (uv_shutdown(&shutdown_req_, reinterpret_cast<uv_stream_t *>(&tcp_), [](uv_shutdown_t *req, int) {
            static_cast<MeshSession *>(req->data)->close();
        }) != 0)
        close();
}

void MeshSession::close() {
    if (closing_)
        return;
    closing_ = true;
    uv_timer_stop(&timer_);
    auto on_close = [](uv_handle_t *handle) { static_cast<MeshSession *>(handle->data)->handle_closed(); };
    if (!relayed())
        uv_close(reinterpret_cast<uv_handle_t *>(&tcp_), on_close);
    uv_close(reinterpret_cast<uv_handle_t *>(&timer_), on_close);
}

void MeshSession::handle_closed() {
    if (--open_handles_ > 0)
        return;
    if (events_.closed)
        events_.closed(*this);
    delete this;
}
