// The sync step: reconnect when needed, receive and handle, then send.
#include "client_internal.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

using namespace mqtt_detail;

namespace {

// Storing the error as well as returning it is what makes the next mqtt_client_sync call the
// reconnect callback.
int socket_failed(mqtt_client &client) {
    client.error = MQTT_ERROR_SOCKET_ERROR;
    return MQTT_ERROR_SOCKET_ERROR;
}

// Reads what the socket has into the free part of the receive buffer.
int read_available(mqtt_client &client) {
    mqtt_recv_buffer &in = client.recv_buffer;
    // Stops when the buffer is full or the socket has nothing more. A buffer that is already full
    // skips the loop and returns MQTT_OK, leaving receive to work on what it holds.
    while (in.filled < in.size) {
        // MSG_DONTWAIT keeps this from blocking whatever mode the socket is in, which matters
        // because receive holds client.lock meanwhile.
        const ssize_t got = ::recv(client.socket, in.start + in.filled, in.size - in.filled, MSG_DONTWAIT);
        if (got > 0) {
            in.filled += static_cast<std::size_t>(got);
            continue;
        }
        // A closed peer shows up as a failed write.
        if (got == 0 || errno == EAGAIN || errno == EWOULDBLOCK)
            break;
        if (errno != EINTR)
            return socket_failed(client);
    }
    return MQTT_OK;
}

// Moves the unhandled bytes to the buffer start.
void drop_consumed(mqtt_recv_buffer &in) {
    if (in.consumed == 0)
        return;
    // The two ranges may overlap, so memmove is needed. With filled 100 and consumed 60, bytes 60
    // to 99 move to 0 to 39, filled becomes 40 and consumed 0.
    std::memmove(in.start, in.start + in.consumed, in.filled - in.consumed);
    in.filled -= in.consumed;
    in.consumed = 0;
}

// Marks the found record complete; none found is an acknowledgement of
// something never sent.
int complete(mqtt_queued_packet *record) {
    if (record == nullptr)
        return MQTT_ERROR_ACK_OF_UNKNOWN;
    // The record only changes state and stays in the queue until queue_compact drops it, so
    // queue_find still sees it. A repeated acknowledgement that arrives before then is accepted.
    record->state = MQTT_QUEUED_COMPLETE;
    return MQTT_OK;
}

// Pack is a template argument, so the lambda needs to carry only the identifier. The
// acknowledgement is queued, not written: send puts it on the wire after receive has finished.
template <int (*Pack)(std::uint8_t *, std::size_t, std::uint16_t)>
int queue_ack(mqtt_client &client, std::uint8_t control_type, std::uint16_t packet_id) {
    return queue_packet(client, control_type, packet_id,
                        [packet_id](std::uint8_t *buffer, std::size_t size) { return Pack(buffer, size, packet_id); });
}

// Runs while receive holds client.lock, a plain mutex, so the callback must not lock it again.
void deliver(mqtt_client &client, const mqtt_publish_message &message) {
    if (client.publish_callback != nullptr)
        client.publish_callback(client.publish_context, &message);
}

int handle(mqtt_client &client, const mqtt_response &response) {
    const mqtt_send_queue &queue = client.queue;
    const std::uint16_t id = response.packet_id;
    switch (response.fixed_header.control_type) {
    case MQTT_CONTROL_CONNACK: {
        // CONNACK carries no packet identifier, so the oldest CONNECT still open is the one it
        // answers.
        const int found = complete(queue_find_incomplete(queue, MQTT_CONTROL_CONNECT));
        if (found != MQTT_OK)
            return found;
        return response.return_code == 0 ? MQTT_OK : MQTT_ERROR_CONNECTION_REFUSED;
    }
    case MQTT_CONTROL_PUBLISH: {
        const mqtt_publish_message &message = response.publish;
        // The acknowledgement is queued before delivery: if it can't be queued, the error goes
        // back to receive and the callback never sees the message.
        if (message.qos == 1) {
            const int queued = queue_ack<mqtt_pack_puback>(client, MQTT_CONTROL_PUBACK, message.packet_id);
            if (queued != MQTT_OK)
                return queued;
        } else if (message.qos == 2) {
            // A PUBREC still queued under this identifier, in whatever state, means the message
            // was delivered before. If the peer sends identifier 7 twice, the second copy stops
            // here and the callback runs once.
            if (queue_find(queue, MQTT_CONTROL_PUBREC, message.packet_id) != nullptr)
                return MQTT_OK;
            const int queued = queue_ack<mqtt_pack_pubrec>(client, MQTT_CONTROL_PUBREC, message.packet_id);
            if (queued != MQTT_OK)
                return queued;
        }
        deliver(client, message);
        return MQTT_OK;
    }
    case MQTT_CONTROL_PUBACK:
        return complete(queue_find(queue, MQTT_CONTROL_PUBLISH, id));
    case MQTT_CONTROL_PUBREC: {
        // A repeated PUBREC finds the PUBREL that the first one queued and is dropped, so no
        // second PUBREL is queued.
        if (queue_find(queue, MQTT_CONTROL_PUBREL, id) != nullptr)
            return MQTT_OK;
        const int found = complete(queue_find(queue, MQTT_CONTROL_PUBLISH, id));
        if (found != MQTT_OK)
            return found;
        return queue_ack<mqtt_pack_pubrel>(client, MQTT_CONTROL_PUBREL, id);
    }
    case MQTT_CONTROL_PUBREL: {
        // The peer's release ends our PUBREC and is answered with PUBCOMP, which needs no reply
        // and is complete once written.
        const int found = complete(queue_find(queue, MQTT_CONTROL_PUBREC, id));
        if (found != MQTT_OK)
            return found;
        return queue_ack<mqtt_pack_pubcomp>(client, MQTT_CONTROL_PUBCOMP, id);
    }
    case MQTT_CONTROL_PUBCOMP:
        return complete(queue_find(queue, MQTT_CONTROL_PUBREL, id));
    case MQTT_CONTROL_SUBACK: {
        const int found = complete(queue_find(queue, MQTT_CONTROL_SUBSCRIBE, id));
        if (found != MQTT_OK)
            return found;
        // The first return code decides: 0x80 is the broker's refusal, while a granted QoS of 0, 1
        // or 2 passes. The SUBSCRIBE record is complete in both cases.
        return response.suback_codes[0] == 0x80 ? MQTT_ERROR_SUBSCRIBE_FAILED : MQTT_OK;
    }
    case MQTT_CONTROL_UNSUBACK:
        return complete(queue_find(queue, MQTT_CONTROL_UNSUBSCRIBE, id));
    case MQTT_CONTROL_PINGRESP:
        // PINGRESP has no identifier either, so each one completes the oldest open PINGREQ.
        return complete(queue_find_incomplete(queue, MQTT_CONTROL_PINGREQ));
    default:
        return MQTT_ERROR_RESPONSE_INVALID_CONTROL_TYPE;
    }
}

// Alternates between reading and unpacking until no whole packet is left, holding the lock
// throughout. Bytes from consumed to filled are unhandled; a partial packet stays there for the
// next sync.
int receive(mqtt_client &client) {
    std::lock_guard<std::mutex> guard(client.lock);
    mqtt_recv_buffer &in = client.recv_buffer;
    for (;;) {
        // With nothing unhandled, both marks return to 0 without a copy. Otherwise bytes are moved
        // only when the buffer is full, which spares a memmove per packet.
        if (in.consumed == in.filled)
            in.consumed = in.filled = 0;
        else if (in.filled == in.size)
            drop_consumed(in);
        if (const int read = read_available(client); read != MQTT_OK)
            return read;

        mqtt_response response;
        // A positive result is the packet's length, 0 means more bytes are needed, and a negative
        // one is itself the error code.
        const int length = mqtt_unpack_response(in.start + in.consumed, in.filled - in.consumed, &response);
        if (length == 0) {
            if (in.consumed != 0) {
                // Room behind the partial packet: read on.
                drop_consumed(in);
                continue;
            }
            if (in.filled < in.size)
                return MQTT_OK;
            // The partial packet starts at offset 0 and fills the whole buffer, so further reading
            // can't complete it. A 2000-byte payload does this to a 1024-byte buffer.
            client.error = MQTT_ERROR_RECV_BUFFER_TOO_SMALL;
            return client.error;
        }
        const int result = length < 0 ? length : handle(client, response);
        if (result != MQTT_OK) {
            client.error = result;
            return result;
        }
        // Advances only after the packet was handled without error.
        in.consumed += static_cast<std::size_t>(length);
    }
}

// Waits until the socket takes more bytes; false when the deadline passed.
bool wait_writable(int socket, int timeout_seconds) {
    using clock = std::chrono::steady_clock;
    // The steady clock keeps the deadline unaffected by changes to the system time.
    const auto deadline = clock::now() + std::chrono::seconds(timeout_seconds);
    for (;;) {
        // Recomputed on each pass, so a poll interrupted by a signal resumes with the time left
        // and not with the full timeout.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0)
            return false;
        pollfd entry{socket, POLLOUT, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left));
        if (ready > 0)
            return true; // errors and hang-ups are reported by the next write
        if (ready < 0 && errno != EINTR)
            return false;
    }
}

// A large packet meets a full socket: wait for it to drain instead of giving
// up, but not for a peer that takes nothing for a whole response timeout.
int write_all(mqtt_client &client, const std::uint8_t *bytes, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
        // SIGPIPE that would end the process.
        const ssize_t wrote = ::send(client.socket, bytes + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (wrote > 0) {
            done += static_cast<std::size_t>(wrote);
            continue;
        }
        if (wrote < 0 && errno == EINTR)
            continue;
        // Each wait gets a fresh deadline, so a slow peer that keeps taking bytes may need longer
        // than one response timeout in total.
        if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
            wait_writable(client.socket, client.response_timeout))
            continue;
        // Part of the packet may already be out, and the stream can't be resumed in the middle of
        // it. The stored error leads to a new connection.
        return socket_failed(client);
    }
    return MQTT_OK;
}

std::uint8_t stored_qos(const mqtt_send_queue &queue, const mqtt_queued_packet &record) {
    // The QoS sits in bits 1 and 2 of the packet's first byte: 0x34 masked gives 0x04, shifted
    // gives 2.
    return (queue.buffer[record.start] & MQTT_PUBLISH_QOS_MASK) >> 1;
}

int send(mqtt_client &client) {
    std::lock_guard<std::mutex> guard(client.lock);
    if (client.error != MQTT_OK && client.error != MQTT_ERROR_SEND_BUFFER_IS_FULL)
        return client.error;
    mqtt_send_queue &queue = client.queue;
    const std::int64_t now = client_now(client);
    bool qos2_in_flight = false;
    for (std::size_t i = queue.complete; i < queue.count; ++i) {
        mqtt_queued_packet &record = queue_at(queue, i);
        const bool qos2 = record.control_type == MQTT_CONTROL_PUBLISH && stored_qos(queue, record) == 2;
        if (record.state == MQTT_QUEUED_COMPLETE) {
            if (i == queue.complete)
                ++queue.complete;
            continue;
        }
        if (record.state == MQTT_QUEUED_AWAITING_ACK && now <= record.time_sent + client.response_timeout) {
            qos2_in_flight = qos2_in_flight || qos2;
            continue;
        }
        if (qos2) {
            if (qos2_in_flight)
                continue;
            qos2_in_flight = true;
        }
        if (const int wrote = write_all(client, queue.buffer + record.start, record.size); wrote != MQTT_OK)
            return wrote;
        client.time_of_last_send = record.time_sent = now;
        switch (record.control_type) {
        case MQTT_CONTROL_CONNECT:
        case MQTT_CONTROL_PUBREC:
        case MQTT_CONTROL_PUBREL:
        case MQTT_CONTROL_SUBSCRIBE:
        case MQTT_CONTROL_PINGREQ:
            record.state = MQTT_QUEUED_AWAITING_ACK;
            break;
        case MQTT_CONTROL_PUBACK:
        case MQTT_CONTROL_PUBCOMP:
            record.state = MQTT_QUEUED_COMPLETE;
            break;
        case MQTT_CONTROL_PUBLISH:
            switch (stored_qos(queue, record)) {
            case 0:
                record.state = MQTT_QUEUED_COMPLETE;
                break;
            case 1:
                record.state = MQTT_QUEUED_AWAITING_ACK;
                // A repeat must say it is one.
                queue.buffer[record.start] |= MQTT_PUBLISH_DUP;
                break;
            default:
                record.state = MQTT_QUEUED_AWAITING_ACK;
                break;
            }
            break;
        default:
            client.error = MQTT_ERROR_MALFORMED_REQUEST;
            return client.error;
        }
        if (i == queue.complete && record.state == MQTT_QUEUED_COMPLETE)
            ++queue.complete;
    }
    if (now > client.time_of_last_send + client.keep_alive * 3 / 4) {
        const int queued = queue_packet(client, MQTT_CONTROL_PINGREQ, 0, [](std::uint8_t *buffer, std::size_t size) {
            return mqtt_pack_pingreq(buffer, size);
        });
        if (queued != MQTT_OK)
            return queued;
    }
    return MQTT_OK;
}

} // namespace

extern "C" int mqtt_client_sync(mqtt_client *client) {
    {
        std::unique_lock<std::mutex> hold(client->lock);
        if (client->error != MQTT_OK && client->reconnect_callback != nullptr) {
            // Lends the held lock to code reached from the callback, which may release it. In that
            // case the pointer is not touched below, since the mutex is no longer held. The block
            // ends before receive, which locks the same mutex again.
            client->reconnect_hold = &hold;
            client->reconnect_callback(client, client->reconnect_state);
            // A callback that never connected leaves the hold to us.
            if (hold.owns_lock())
                client->reconnect_hold = nullptr;
        }
    }
    // Receiving first lets acknowledgements queued by handle leave in the same sync. An error here
    // skips sending.
    if (const int received = receive(*client); received != MQTT_OK)
        return received;
    return send(*client);
}

extern "C" int mqtt_client_send_queued(mqtt_client *client) { return send(*client); }

extern "C" void mqtt_client_wait_readable(mqtt_client *client, int timeout_ms) {
    int fd = -1;
    {
        // A reconnect holds the lock for long: never wait for it here.
        std::unique_lock<std::mutex> hold(client->lock, std::try_to_lock);
        if (hold.owns_lock())
            fd = client->socket;
    }
    // The lock is already released, so a long poll holds up no other thread.
    pollfd ready{fd, POLLIN, 0};
    // Without a socket, with the lock taken or after a failed poll, sleeping for the same time
    // keeps a calling loop from spinning.
    if (fd < 0 || ::poll(&ready, 1, timeout_ms) < 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
}
