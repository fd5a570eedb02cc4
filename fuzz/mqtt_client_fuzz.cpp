// What the broker sends reaches the MQTT client's receive path: any bytes,
// in any pieces, at any time, must be handled in bounds, and the client must
// come out of every sync in OK or an error state it recovers from.
#include <mqtt/mqtt_client.h>

#include <libtul/handles.hpp>

#include <fcntl.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>

namespace {

struct Harness {
    tul::UniqueFd client_end;
    tul::UniqueFd peer_end;
    // Small, so that queued acknowledgements soon need compaction.
    std::uint8_t send_buffer[640];
    std::uint8_t recv_buffer[1024];
    std::size_t recv_size = 0;
    std::int64_t now = 1000;
    unsigned delivered = 0;
};

std::int64_t fake_clock(void *harness) { return static_cast<Harness *>(harness)->now; }

// Queues something of every kind the client waits on, so that
// acknowledgements can find their packets.
void reconnect(mqtt_client *client, void *state) {
    Harness &h = *static_cast<Harness *>(state);
    mqtt_client_reinit(client, h.client_end.get(), h.send_buffer, sizeof h.send_buffer, h.recv_buffer, h.recv_size);
    if (mqtt_client_connect(client, "fuzz", nullptr, nullptr, 0, nullptr, nullptr, 0, 4) != MQTT_OK)
        return;
    mqtt_client_subscribe(client, "a/b", 2);
    mqtt_client_publish(client, "a/b", "1", 1, MQTT_PUBLISH_QOS_1);
    mqtt_client_publish(client, "a/b", "2", 1, MQTT_PUBLISH_QOS_2);
    mqtt_client_publish(client, "a/b", "0", 1, MQTT_PUBLISH_QOS_0);
    mqtt_client_ping(client);
}

void on_publish(void *state, const mqtt_publish_message *message) {
    Harness &h = *static_cast<Harness *>(state);
    // Touch every byte handed out, so that a wrong length shows.
    unsigned sum = 0;
    for (std::size_t i = 0; i < message->topic_length; ++i)
        sum += static_cast<unsigned char>(message->topic[i]);
    const auto *payload = static_cast<const std::uint8_t *>(message->payload);
    for (std::size_t i = 0; i < message->payload_size; ++i)
        sum += payload[i];
    h.delivered += sum | 1u;
}

void drain(int fd) {
    std::uint8_t sink[4096];
    while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
}

} // namespace

// Input: a byte choosing the receive buffer size, then pieces, each a
// control byte (low 6 bits: length, bit 6: let 31 s pass first) and its
// bytes, written to the client and followed by a sync.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    Harness h;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        return 0;
    h.client_end.reset(fds[0]);
    h.peer_end.reset(fds[1]);
    ::fcntl(h.client_end.get(), F_SETFL, ::fcntl(h.client_end.get(), F_GETFL) | O_NONBLOCK);
    h.recv_size = 16 + data[0] * 4u;

    mqtt_client client;
    mqtt_client_init(&client, &reconnect, &h, &on_publish, &h);
    client.clock = &fake_clock;
    client.clock_context = &h;
    client.response_timeout = 30;

    std::size_t at = 1;
    int rounds = 0;
    mqtt_client_sync(&client);
    drain(h.peer_end.get());
    while (at < size && rounds++ < 256) {
        const std::uint8_t control = data[at++];
        if (control & 0x40)
            h.now += 31;
        std::size_t length = control & 0x3F;
        if (length > size - at)
            length = size - at;
        if (length != 0 && ::send(h.peer_end.get(), data + at, length, MSG_NOSIGNAL) < 0)
            break;
        at += length;
        const int result = mqtt_client_sync(&client);
        if (result != MQTT_OK && result >= 0)
            std::abort();
        drain(h.peer_end.get());
    }
    return 0;
}
