#pragma once

// An MQTT 3.1.1 client that owns no thread and no memory. Its owner gives it
// a connected non-blocking TCP socket and two fixed buffers, and calls
// mqtt_client_sync periodically from a thread of its own. Sending operations
// only pack the packet into the send buffer, where it waits in a queue; the
// sync step reads and handles incoming packets, then writes queued packets.
//
// Any error puts the client into an error state; the next sync step hands it
// to the owner's reconnect callback, which builds a new connection. Packets
// still queued on a broken connection are lost.
//
// Any number of threads may publish while others run the sync step.

#include <mqtt/mqtt_packets.h>
#include <mqtt/mqtt_result.h>

#include <cstddef>
#include <cstdint>
#include <mutex>

struct mqtt_client;

// Called by the sync step, with the client lock held, for every received
// PUBLISH except a repeated QoS 2 one. The message is valid only during the
// call. It must not call client operations.
typedef void (*mqtt_publish_callback)(void *context, const mqtt_publish_message *message);

// Called by the sync step, with the client lock held, whenever the error
// state is not MQTT_OK. It closes the old socket, opens and connects a new
// one, calls mqtt_client_reinit and mqtt_client_connect (which releases the
// lock when it succeeds; after a failure the callback still holds it and may
// try again) and may then subscribe.
typedef void (*mqtt_reconnect_callback)(mqtt_client *client, void *state);

// Seconds on a clock that only moves forward; tests put their own in.
typedef std::int64_t (*mqtt_clock)(void *context);

enum mqtt_queued_state : int {
    MQTT_QUEUED_UNSENT = 0,
    MQTT_QUEUED_AWAITING_ACK = 1,
    MQTT_QUEUED_COMPLETE = 2,
};

// One packet of the send queue. The records live at the end of the send
// buffer, the oldest nearest the end.
struct mqtt_queued_packet {
    std::size_t start; // offset of the packet in the send buffer
    std::size_t size;
    int state; // mqtt_queued_state
    std::int64_t time_sent;
    std::uint8_t control_type;
    std::uint16_t packet_id;
};

// Packed packets grow upward from the buffer start, records downward from
// its (aligned) end.
struct mqtt_send_queue {
    std::uint8_t *buffer = nullptr;
    std::size_t size = 0;  // bytes up to the aligned end
    std::size_t used = 0;  // packed bytes from the start
    std::size_t count = 0; // records
    // Leading records known to be complete; a state never goes back, so
    // the send step starts behind them instead of walking them again.
    std::size_t complete = 0;
};

// Bytes before `consumed` have been handled; packets are parsed in place
// from there up to `filled`.
struct mqtt_recv_buffer {
    std::uint8_t *start = nullptr;
    std::size_t size = 0;
    std::size_t filled = 0;
    std::size_t consumed = 0;
};

// The client record; allocated by the owner (it may be static). Members are
// for the client's own use except where noted.
struct mqtt_client {
    std::mutex lock;
    int socket = -1;
    std::uint16_t packet_id_state = 0;
    std::uint16_t keep_alive = 0;
    std::int64_t time_of_last_send = 0;
    int error = MQTT_ERROR_INITIAL_RECONNECT;
    // Seconds an acknowledgement may take before the packet is sent again,
    // and that a blocked write may wait for the socket. The owner may change
    // it after init.
    int response_timeout = 30;
    mqtt_publish_callback publish_callback = nullptr;
    void *publish_context = nullptr;
    mqtt_reconnect_callback reconnect_callback = nullptr;
    void *reconnect_state = nullptr;
    // The owner may replace the clock after init (none: the monotonic clock).
    mqtt_clock clock = nullptr;
    void *clock_context = nullptr;
    // Counts the connections: reinit starts the next one. The owner reads it
    // to tell which connection a packet went out on.
    std::uint32_t session = 0;
    mqtt_recv_buffer recv_buffer;
    mqtt_send_queue queue;
    // The sync step's hold of the lock while the reconnect callback runs;
    // connect releases it.
    std::unique_lock<std::mutex> *reconnect_hold = nullptr;
};

extern "C" {

// No socket, no buffers, response timeout 30 s, error state
// MQTT_ERROR_INITIAL_RECONNECT so that the first sync calls the reconnect
// callback. Call it before any other operation and while no other thread
// uses the client.
MQTT_API void mqtt_client_init(mqtt_client *client, mqtt_reconnect_callback reconnect_callback, void *reconnect_state,
                               mqtt_publish_callback publish_callback, void *publish_context);

// From the reconnect callback only: stores the socket, empties the send
// queue over the send buffer and the receive buffer; error state
// MQTT_ERROR_CONNECT_NOT_CALLED. Takes no lock.
MQTT_API void mqtt_client_reinit(mqtt_client *client, int socket, void *send_buffer, std::size_t send_size,
                                 void *recv_buffer, std::size_t recv_size);

// From the reconnect callback only, after reinit. Stores the keep-alive and
// queues a CONNECT; on success the error state becomes MQTT_OK and the lock
// the sync step holds is released. Any other error state is returned
// unchanged, and on failure the lock stays held.
MQTT_API int mqtt_client_connect(mqtt_client *client, const char *client_id, const char *will_topic,
                                 const void *will_message, std::size_t will_message_size, const char *user_name,
                                 const char *password, std::uint8_t connect_flags, std::uint16_t keep_alive);

// flags: MQTT_PUBLISH_DUP, MQTT_PUBLISH_QOS_0/1/2 and MQTT_PUBLISH_RETAIN.
MQTT_API int mqtt_client_publish(mqtt_client *client, const char *topic, const void *payload, std::size_t payload_size,
                                 std::uint8_t flags);

// As mqtt_client_publish; on success *session (when given) is the
// connection the packet was queued on.
MQTT_API int mqtt_client_publish_in_session(mqtt_client *client, const char *topic, const void *payload,
                                            std::size_t payload_size, std::uint8_t flags, std::uint32_t *session);

MQTT_API int mqtt_client_subscribe(mqtt_client *client, const char *topic_filter, int max_qos);

MQTT_API int mqtt_client_ping(mqtt_client *client);

// Reconnects if needed, receives and handles what arrived, then writes what
// is queued.
MQTT_API int mqtt_client_sync(mqtt_client *client);

// The send step alone: writes what is queued, never reconnects (a thread
// that must not wait for a reconnect flushes with it).
MQTT_API int mqtt_client_send_queued(mqtt_client *client);

// Whether the broker accepted this connection: no error, the CONNACK
// received and every SUBSCRIBE acknowledged. Writing CONNECT is not enough:
// a broker that is going away may never read it.
MQTT_API bool mqtt_client_ready(mqtt_client *client);

// Waits up to timeout_ms for something to read from the broker, for the
// pause between two sync steps: what arrives is handled at once rather than
// at the next round. Without a socket (or while another thread holds the
// client) it simply sleeps.
MQTT_API void mqtt_client_wait_readable(mqtt_client *client, int timeout_ms);

} // extern "C"
