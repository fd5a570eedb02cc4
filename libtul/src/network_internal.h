#pragma once

// Pieces of the network layer that the server and the WebSocket layer share
// inside the library.
#include <libtul/network.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <sys/uio.h>

namespace tul::net {

// Writes every byte of the vector (as tul_network_fd_write does for one
// buffer): one system call for a head and its body.
bool write_all(int fd, struct iovec *iov, int count);

// Bytes that several send queues hold at once (one broadcast to many).
using Shared = std::shared_ptr<const uint8_t[]>;

// Queues the parts as one message (tul_network_conn_send). With an owner
// the parts point into it and are queued without a copy.
bool send(tul_network_conn *conn, const struct iovec *parts, int count, const Shared &owner = nullptr);
// The same with one owner per part (a null owner: that part is copied when
// it has to wait).
bool send_parts(tul_network_conn *conn, const struct iovec *parts, const Shared *owners, int count);

// Bytes waiting in the connection's send queue (0 without a queue).
size_t queued(const tul_network_conn *conn);
// Called on the loop thread once the queue of the connection has gone
// empty after bytes had to wait; the loop acts on the connection's closing
// flag and deadline afterwards, as after on_data. null: none.
void set_drain_hook(tul_network_conn *conn, void (*hook)(tul_network_conn *conn));
// Stops or resumes reading from the connection (loop thread only): what the
// peer sends waits in the kernel meanwhile.
void set_reading(tul_network_conn *conn, bool reading);
// Runs the job on the loop thread on its next pass; false when it could not
// be queued (the job is not run).
bool post(tul_network_loop *loop, std::function<void()> job);
// For a job on the loop thread that changed a live connection: acts on its
// closing flag and new deadline as the loop does after on_data. false from
// the job's own work (close it) is passed as keep = false.
void settle(tul_network_conn *conn, bool keep);

} // namespace tul::net
