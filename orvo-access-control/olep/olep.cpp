// The transport of module eventing: the two pipes, the send and receive
// dispatcher threads, the client thread and the link to the local broker.
#include "olep_internal.h"

#include <libtul/handles.hpp>
#include <libtul/log.h>
#include <libtul/system.h>
#include <mqtt/mqtt_client.h>
#include <pipe/fifo_pipe.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

namespace {

// Carries JSON messages between olep_send and olep_handle_message over an MQTT connection to a
// broker on the loopback address. Outgoing texts are copied into tx_pipe by the caller and
// published by run_sender; incoming ones are copied into rx_pipe by received and handed on one by
// one by run_dispatcher. The one client, its socket and its buffers are shared by run_client and
// run_sender: both call the sync step, which may in turn run reconnect or received. olep_start
// builds all this once; until tx_pipe is set, olep_send drops its message unless a test sender is
// installed.
constexpr std::size_t kBufferSize = 16384;
constexpr std::uint16_t kKeepAlive = 400;
constexpr const char *kClientId = "orvo-access-control";
constexpr std::uint16_t kDefaultPort = 2001;
// 100 rounds of 10 ms give the ping interval of 1000 ms in run_client.
constexpr int kSyncRoundsPerPing = 100;
constexpr int64_t kSyncPauseMs = 10;
constexpr int64_t kReconnectPauseMs = 500;
constexpr int64_t kHeartbeatIntervalMs = 10000;

// Subscribed in this order.
constexpr const char *kTopics[] = {
    "/orvo/olep/cmd/output",       "/orvo/olep/cmd/passage",      "/orvo/olep/cmd/io",
    "/orvo/olep/cmd/set_timezone", "/orvo/olep/cmd/set_datetime", "/orvo/olep/cmd/print_test",
    "/orvo/olep/evt/accesscode",   "/orvo/olep/evt/barcode",      "/orvo/olep/evt/input",
    "/orvo/olep/evt/output",       "/orvo/olep/evt/hb",           "/orvo/olep/rqt/input",
    "/orvo/olep/rqt/output",       "/orvo/olep/rqt/reboot",       "/orvo/olep/rqt/restart_acs",
    "/orvo/olep/rsp/input",        "/orvo/olep/rsp/output",       "/orvo/olep/rsp/passagecmd",
    "/orvo/olep/rsp/iocmd",
};

// One message in either pipe; the element owns both malloc()ed texts
// until the consumer frees them.
struct QueueElement {
    // The pipe is told only the size of an element and runs no destructor, so the pointers are raw
    // and each consumer wraps them in Text right after the pop.
    char *topic;
    char *payload;
    // Length of payload without the terminating NUL that copy_text adds.
    uint32_t length;
};

struct FreeText {
    void operator()(char *text) const { std::free(text); }
};
using Text = std::unique_ptr<char, FreeText>;

// Gives an empty Text when malloc fails. The extra byte holds the NUL, so a length of 0 still
// yields a valid empty string; memcpy is skipped then because bytes may be null.
Text copy_text(const char *bytes, std::size_t length) {
    Text copy(static_cast<char *>(std::malloc(length + 1)));
    if (copy) {
        if (length > 0)
            std::memcpy(copy.get(), bytes, length);
        copy.get()[length] = '\0';
    }
    return copy;
}

// Through a producer handle of its own, released after the push.
bool push(fifo_pipe *pipe, Text topic, Text payload, uint32_t length) {
    QueueElement element{topic.get(), payload.get(), length};
    fifo_pipe *producer = fifo_pipe_producer_new(pipe);
    // Ownership moves to the pipe only when the one element was taken. Otherwise both Texts keep
    // their pointers and free them on return, so a caller has nothing to clean up.
    const bool pushed = fifo_pipe_push(producer, &element, 1) == 1;
    fifo_pipe_producer_free(producer);
    if (pushed) {
        (void)topic.release();
        (void)payload.release();
    }
    return pushed;
}

std::atomic<olep_sender_fn> test_sender{nullptr};
// Until the first connection the client refuses every publication: what is
// queued at start-up (an activated passage switched on again) waits for it.
std::atomic<bool> ever_connected{false};
std::mutex hooks_mutex;
olep_hooks hooks{};

std::once_flag started;
// Written inside call_once only, so every caller of olep_start reads the result of the one
// attempt.
bool start_result = false;
// The creator's handles, kept for the life of the process.
std::atomic<fifo_pipe *> rx_pipe{nullptr};
// Also tells olep_send whether eventing runs: null means there is nowhere to queue.
std::atomic<fifo_pipe *> tx_pipe{nullptr};

mqtt_client client;
uint8_t send_buffer[kBufferSize];
uint8_t recv_buffer[kBufferSize];
// Owns the descriptor; the client's socket member merely borrows it, so reconnect resets the two
// together.
tul::UniqueFd client_socket;

// Read again at each connection attempt. "1883" is taken; "0", "70000" and "18x" are logged and
// replaced by 2001, while an unset or empty variable gives 2001 without a warning.
uint16_t broker_port() {
    const char *text = std::getenv("ORVO_GROUPTALK_PORT");
    if (text == nullptr || *text == '\0')
        return kDefaultPort;
    char *end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an older error would
    // reject a valid port.
    errno = 0;
    const long port = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || port < 1 || port > 65535) {
        tul_log_warning(kOlepTag, "Ignoring the broker port '%s', using %u\n", text, kDefaultPort);
        return kDefaultPort;
    }
    return static_cast<uint16_t>(port);
}

bool open_socket() {
    tul::UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
    if (!fd) {
        tul_log_error(kOlepTag, "Error creating client socket (%d): %s\n", errno, strerror(errno));
        return false;
    }
    const int on = 1;
    // Turns off the delay TCP uses to gather small writes, so short messages leave at once.
    if (::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
        tul_log_error(kOlepTag, "Could not set TCP_NODELAY on client socket, error (%d): %s\n", errno,
                      strerror(errno));
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(broker_port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Connects while the socket still blocks. With O_NONBLOCK set earlier, connect could return
    // EINPROGRESS, which this check would treat as a failure.
    if (::connect(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        tul_log_error(kOlepTag, "Could not connect client socket to the server, error (%d): %s\n", errno,
                      strerror(errno));
        return false;
    }
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        tul_log_error(kOlepTag, "Could not set socket to non blocking (%d): %s\n", errno, strerror(errno));
        return false;
    }
    // Handed over only after every step has succeeded; on an earlier return fd closes the
    // half-prepared socket itself.
    client_socket = std::move(fd);
    return true;
}

// Called by a sync step with the client lock held; returns connected.
void reconnect(mqtt_client *c, void *) {
    // Does not return before a connection stands, so the thread whose sync step got here stays in
    // this loop, with 500 ms between attempts. Callers of olep_send are not held up, as they only
    // queue.
    for (;;) {
        client_socket.reset();
        c->socket = -1;
        if (c->error != MQTT_ERROR_INITIAL_RECONNECT)
            tul_log_error(kOlepTag, "Grouptalk connection error: %s\n", mqtt_client_error_name(c->error));
        if (open_socket()) {
            mqtt_client_reinit(c, client_socket.get(), send_buffer, sizeof send_buffer, recv_buffer,
                               sizeof recv_buffer);
            const int rc = mqtt_client_connect(c, kClientId, nullptr, nullptr, 0, nullptr, nullptr, 0, kKeepAlive);
            if (rc == MQTT_OK) {
                // Connect released the lock; each subscribe takes it again.
                for (const char *topic : kTopics) {
                    const int sub = mqtt_client_subscribe(c, topic, 0);
                    // A failed subscription is logged and the rest go on; the connection still
                    // counts as made, but messages on that topic may not arrive.
                    if (sub != MQTT_OK)
                        tul_log_error(kOlepTag, "Error subscribing to grouptalk topic '%s' (%d): %s\n", topic, sub,
                                      mqtt_client_error_name(sub));
                }
                tul_log_info(kOlepTag, "Grouptalk connected and subscribed to OLEP\n");
                // Set after the subscribe calls, so at start-up run_sender makes its first publish
                // call after them. It is never cleared: a later loss of the connection does not
                // bring back the wait in run_sender.
                ever_connected.store(true);
                return;
            }
            tul_log_error(kOlepTag, "Error connecting to grouptalk (%d): %s\n", rc, mqtt_client_error_name(rc));
        }
        client_socket.reset();
        c->socket = -1;
        tul_system_sleep_ms(kReconnectPauseMs);
    }
}

// Inside the client's receive step: copy out, the dispatcher does the rest.
void received(void *, const mqtt_publish_message *message) {
    // The broker's topic comes with a length, while olep_handle_message takes a C string;
    // copy_text supplies the NUL. If either copy fails, the whole message is dropped.
    Text topic = copy_text(message->topic, message->topic_length);
    if (!topic) {
        tul_log_error(kOlepTag, "No memory for RX topic (%d): %s\n", ENOMEM, strerror(ENOMEM));
        return;
    }
    Text payload = copy_text(static_cast<const char *>(message->payload), message->payload_size);
    if (!payload) {
        tul_log_error(kOlepTag, "No memory for RX data (%d): %s\n", ENOMEM, strerror(ENOMEM));
        return;
    }
    if (!push(rx_pipe.load(), std::move(topic), std::move(payload), static_cast<uint32_t>(message->payload_size)))
        tul_log_error(kOlepTag, "No memory for RX data (%d): %s\n", ENOMEM, strerror(ENOMEM));
}

// Between two sync steps the thread waits up to 10 ms for the broker rather
// than sleeping those 10 ms: a message from the broker is handled when it
// arrives, not at the next round. A ping goes out once the rounds add up to
// about a second.
void wait_for_broker() { mqtt_client_wait_readable(&client, static_cast<int>(kSyncPauseMs)); }

void *run_client(void *) {
    const auto ping_interval = std::chrono::milliseconds(kSyncRoundsPerPing * kSyncPauseMs);
    auto last_ping = std::chrono::steady_clock::now();
    for (;;) {
        mqtt_client_sync(&client);
        wait_for_broker();
        const auto now = std::chrono::steady_clock::now();
        // Measured by the clock and not by counting rounds, because the wait ends early when data
        // arrives: 100 rounds of 1 ms would otherwise ping every 100 ms.
        if (now - last_ping >= ping_interval) {
            mqtt_client_ping(&client);
            last_ping = now;
        }
    }
    return nullptr;
}

void *run_sender(void *) {
    // Messages stay in the pipe meanwhile, in the order they were queued.
    while (!ever_connected.load())
        tul_system_sleep_ms(kSyncPauseMs);
    fifo_pipe *consumer = fifo_pipe_consumer_new(tx_pipe.load());
    QueueElement element{};
    while (fifo_pipe_pop(consumer, &element, 1) == 1) {
        Text topic(element.topic);
        Text payload(element.payload);
        const int rc = mqtt_client_publish(&client, topic.get(), element.length > 0 ? payload.get() : "",
                                           element.length, MQTT_PUBLISH_QOS_0);
        // The message is not queued again: both texts are freed at the end of this round, whatever
        // the result.
        if (rc != MQTT_OK)
            tul_log_warning(kOlepTag, "Could not publish '%s' (%d): %s\n", topic.get(), rc,
                            mqtt_client_error_name(rc));
        // Without this step the message could lie in the client until run_client's next round, up
        // to 10 ms later.
        mqtt_client_sync(&client);
    }
    fifo_pipe_consumer_free(consumer);
    return nullptr;
}

void *run_dispatcher(void *) {
    fifo_pipe *consumer = fifo_pipe_consumer_new(rx_pipe.load());
    QueueElement element{};
    while (fifo_pipe_pop(consumer, &element, 1) == 1) {
        Text topic(element.topic);
        Text payload(element.payload);
        // Handlers share this one thread, so a slow one delays all later messages. A handler must
        // not wait for another module's state answer, since that answer can only be handled here
        // after the handler returns.
        olep_handle_message(topic.get(), payload.get(), element.length);
    }
    fifo_pipe_consumer_free(consumer);
    return nullptr;
}

void heartbeat(void *) { olep_heartbeat_once(); }

bool start_once() {
    fifo_pipe *rx = fifo_pipe_create(sizeof(QueueElement), 0);
    if (rx == nullptr) {
        tul_log_error(kOlepTag, "Could not create the RX FiFo buffer\n");
        return false;
    }
    // Must be set before the threads start: run_dispatcher reads it once to make its consumer, and
    // received pushes into it.
    rx_pipe = rx;
    fifo_pipe *tx = fifo_pipe_create(sizeof(QueueElement), 0);
    if (tx == nullptr) {
        tul_log_error(kOlepTag, "Could not create the TX FiFo buffer\n");
        return false;
    }
    // Before any thread can touch the client.
    mqtt_client_init(&client, reconnect, nullptr, received, nullptr);
    // From here senders queue instead of dropping.
    tx_pipe = tx;
    // Both consumers start ahead of the client thread, so the dispatcher is there when the first
    // message comes in; the sender holds back until ever_connected is set.
    if (!tul_system_start_detached_thread(run_dispatcher, nullptr) ||
        !tul_system_start_detached_thread(run_sender, nullptr)) {
        tul_log_error(kOlepTag, "Could not start the OLEP threads\n");
        return false;
    }
    if (!tul_system_start_detached_thread(run_client, nullptr)) {
        tul_log_error(kOlepTag, "Could not start the OLEP client thread\n");
        return false;
    }
    return tul_system_start_worker(heartbeat, nullptr, kHeartbeatIntervalMs);
}

} // namespace

void olep_set_sender(olep_sender_fn sender) { test_sender.store(sender); }

void olep_set_hooks(const olep_hooks &h) {
    std::lock_guard lock(hooks_mutex);
    hooks = h;
}

olep_hooks olep_current_hooks() {
    // Set by the wiring before the start, or by a test between messages.
    std::lock_guard lock(hooks_mutex);
    // A copy, so that hooks run without the lock and a handler works with one consistent set
    // throughout.
    return hooks;
}

void olep_send(const char *topic, json_object *object) {
    // Takes the reference first, so each early return below releases the object too.
    tul::JsonPtr owned(object);
    std::string full;
    try {
        full = std::string(kOlepTopicPrefix) + (topic ? topic : "");
    } catch (const std::bad_alloc &) {
        tul_log_error(kOlepTag, "No memory for TX topic (%d): %s\n", ENOMEM, strerror(ENOMEM));
        return;
    }
    size_t length = 0;
    // The text belongs to the JSON object and is valid only as long as owned holds it.
    const char *text = json_object_to_json_string_length(owned.get(), JSON_C_TO_STRING_SPACED, &length);
    if (text == nullptr)
        length = 0;
    // Runs on the caller's thread, before the pipe is looked at, so it works without olep_start.
    if (auto sender = test_sender.load()) {
        sender(full.c_str(), text ? text : "", length);
        return;
    }
    fifo_pipe *pipe = tx_pipe.load();
    if (pipe == nullptr) {
        tul_log_debug(kOlepTag, "Dropped '%s': module eventing is not running\n", full.c_str());
        return;
    }
    Text topic_copy = copy_text(full.data(), full.size());
    if (!topic_copy) {
        tul_log_error(kOlepTag, "No memory for TX topic (%d): %s\n", ENOMEM, strerror(ENOMEM));
        return;
    }
    Text payload_copy = copy_text(text ? text : "", length);
    if (!payload_copy) {
        tul_log_error(kOlepTag, "No memory for TX payload (%d): %s\n", ENOMEM, strerror(ENOMEM));
        return;
    }
    // The payload is copied by now; text dangles from here on.
    owned.reset();
    if (!push(pipe, std::move(topic_copy), std::move(payload_copy), static_cast<uint32_t>(length)))
        tul_log_error(kOlepTag, "No memory for TX payload (%d): %s\n", ENOMEM, strerror(ENOMEM));
}

bool olep_start() {
    // Concurrent callers wait for the first one to finish. A failed start is not tried again:
    // later calls get the same false.
    std::call_once(started, [] { start_result = start_once(); });
    return start_result;
}
