// The transport of module eventing: the send queue and its sender thread,
// the receive pipe and its dispatcher thread, the client thread and the link
// to the local broker.
#include "olep_internal.h"
#include "olep_outbox.h"

#include "hal/hal.h"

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
#include <optional>
#include <string>
#include <string_view>

namespace {

constexpr std::size_t kBufferSize = 16384;
constexpr std::uint16_t kKeepAlive = 400;
constexpr const char *kClientId = "orvo-access-control";
constexpr std::uint16_t kDefaultPort = 2001;
constexpr int kSyncRoundsPerPing = 100;
constexpr int64_t kSyncPauseMs = 10;
constexpr int64_t kReconnectPauseMs = 500;
constexpr int64_t kHeartbeatIntervalMs = 10000;
constexpr int64_t kModuleIdPollMs = 20;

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
    char *topic;
    char *payload;
    uint32_t length;
    // A code event, and when it was read (steady clock).
    bool code;
    int64_t arrived_ns;
};

// Messages in the receive pipe, and the codes among them. Every message is
// taken off the socket at once; what waits is the dispatcher's work.
constexpr std::size_t kMaxReceived = 4096;
std::atomic<std::size_t> rx_messages{0};
std::atomic<std::size_t> rx_codes{0};
std::atomic<std::size_t> decision_queue_bound{kOlepDefaultDecisionQueueBound};

bool is_code_topic(std::string_view topic) {
    return topic == "/orvo/olep/evt/accesscode" || topic == "/orvo/olep/evt/barcode";
}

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
bool push(fifo_pipe *pipe, Text topic, Text payload, uint32_t length, bool code,
          std::chrono::steady_clock::time_point arrived) {
    QueueElement element{topic.get(), payload.get(), length, code,
                         std::chrono::duration_cast<std::chrono::nanoseconds>(arrived.time_since_epoch()).count()};
    fifo_pipe *producer = fifo_pipe_producer_new(pipe);
    const bool pushed = fifo_pipe_push(producer, &element, 1) == 1;
    fifo_pipe_producer_free(producer);
    if (pushed) {
        (void)topic.release();
        (void)payload.release();
    }
    return pushed;
}

std::atomic<olep_sender_fn> test_sender{nullptr};
std::mutex hooks_mutex;
olep_hooks hooks{};
std::atomic<int64_t> decision_bound_ms{kOlepDefaultDecisionBoundMs};

// Set by the client thread once the broker has acknowledged the connection
// and every subscription; cleared when the connection breaks. Only then does
// the sender hand messages to the client: a CONNECT written to a broker that
// is going away is no connection.
std::atomic<bool> link_ready{false};
// The client's number of the current connection.
std::atomic<uint32_t> link_session{0};
// The reconnect callback makes one attempt; the client thread waits between
// attempts without holding the client, so the sender is never stuck behind
// a reconnect and can refuse what waits too long.
bool attempt_failed = false;
bool retrying = false;
int outage_error = MQTT_OK;

std::once_flag started;
bool start_result = false;
// The creator's handle, kept for the life of the process.
std::atomic<fifo_pipe *> rx_pipe{nullptr};
std::atomic<bool> running{false};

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

// Called by a sync step with the client lock held: one attempt.
void reconnect(mqtt_client *c, void *) {
    link_ready.store(false);
    if (!retrying)
        outage_error = c->error;
    client_socket.reset();
    c->socket = -1;
    if (outage_error != MQTT_ERROR_INITIAL_RECONNECT)
        tul_log_error(kOlepTag, "Grouptalk connection error: %s\n", mqtt_client_error_name(outage_error));
    if (open_socket()) {
        mqtt_client_reinit(c, client_socket.get(), send_buffer, sizeof send_buffer, recv_buffer, sizeof recv_buffer);
        const uint32_t session = c->session;
        const int rc = mqtt_client_connect(c, kClientId, nullptr, nullptr, 0, nullptr, nullptr, 0, kKeepAlive);
        if (rc == MQTT_OK) {
            link_session.store(session);
            retrying = false;
            // Connect released the lock; each subscribe takes it again.
            for (const char *topic : kTopics) {
                const int sub = mqtt_client_subscribe(c, topic, 0);
                if (sub != MQTT_OK)
                    tul_log_error(kOlepTag, "Error subscribing to grouptalk topic '%s' (%d): %s\n", topic, sub,
                                  mqtt_client_error_name(sub));
            }
            return;
        }
        tul_log_error(kOlepTag, "Error connecting to grouptalk (%d): %s\n", rc, mqtt_client_error_name(rc));
    }
    client_socket.reset();
    c->socket = -1;
    retrying = true;
    attempt_failed = true;
}

// Inside the client's receive step: copy out, the dispatcher does the rest.
void received(void *, const mqtt_publish_message *message) {
    // A code counts as received before it leaves the codes awaited, so
    // that the decision queue never looks shorter than it is.
    const bool code = is_code_topic(std::string_view(message->topic, message->topic_length));
    const std::size_t codes_before = code ? rx_codes.fetch_add(1) : 0;
    bool queued = false;
    struct Uncount {
        bool code;
        const bool &queued;
        ~Uncount() {
            if (code && !queued)
                rx_codes.fetch_sub(1);
        }
    } uncount{code, queued};
    const char *payload_bytes = static_cast<const char *>(message->payload);
    auto arrived = std::chrono::steady_clock::now();
    // The client lock is held: the session cannot change under us.
    if (!olep_outbox::delivered(message->topic, message->topic_length, message->payload, message->payload_size,
                                client.session, &arrived))
        return;
    if (code && codes_before >= decision_queue_bound.load()) {
        olep_refuse_code_message(payload_bytes, message->payload_size, "the decision queue is full");
        return;
    }
    if (rx_messages.load() >= kMaxReceived) {
        if (code)
            olep_refuse_code_message(payload_bytes, message->payload_size, "the OLEP receive queue is full");
        else
            tul_log_error(kOlepTag, "Dropped '%.*s': the OLEP receive queue is full\n",
                          static_cast<int>(message->topic_length), message->topic);
        return;
    }
    Text topic = copy_text(message->topic, message->topic_length);
    if (!topic) {
        tul_log_error(kOlepTag, "No memory for RX topic (%d): %s\n", ENOMEM, strerror(ENOMEM));
        return;
    }
    Text payload = copy_text(payload_bytes, message->payload_size);
    if (!payload) {
        tul_log_error(kOlepTag, "No memory for RX data (%d): %s\n", ENOMEM, strerror(ENOMEM));
        return;
    }
    rx_messages.fetch_add(1);
    queued = push(rx_pipe.load(), std::move(topic), std::move(payload), static_cast<uint32_t>(message->payload_size),
                  code, arrived);
    if (!queued) {
        rx_messages.fetch_sub(1);
        tul_log_error(kOlepTag, "No memory for RX data (%d): %s\n", ENOMEM, strerror(ENOMEM));
    }
}

// Between two sync steps the thread waits up to 10 ms for the broker rather
// than sleeping those 10 ms: a message from the broker is handled when it
// arrives, not at the next round. A ping goes out once the rounds add up to
// about a second.
void wait_for_broker() { mqtt_client_wait_readable(&client, static_cast<int>(kSyncPauseMs)); }

// Connected is the broker's answer to the CONNECT and to every SUBSCRIBE.
void note_acknowledged() {
    if (link_ready.load() || !mqtt_client_ready(&client))
        return;
    link_ready.store(true);
    tul_log_info(kOlepTag, "Grouptalk connected and subscribed to OLEP\n");
    olep_outbox::wake();
}

void *run_client(void *) {
    const auto ping_interval = std::chrono::milliseconds(kSyncRoundsPerPing * kSyncPauseMs);
    auto last_ping = std::chrono::steady_clock::now();
    for (;;) {
        mqtt_client_sync(&client);
        // Only this thread runs the sync step, so only it reconnects.
        if (attempt_failed) {
            attempt_failed = false;
            tul_system_sleep_ms(kReconnectPauseMs);
            continue;
        }
        note_acknowledged();
        wait_for_broker();
        const auto now = std::chrono::steady_clock::now();
        if (now - last_ping >= ping_interval) {
            mqtt_client_ping(&client);
            last_ping = now;
        }
    }
    return nullptr;
}

// Hands the queued messages to the client while the connection is
// acknowledged. It never runs a reconnect: meanwhile it refuses what waited
// too long.
void *run_sender(void *) {
    for (;;) {
        std::optional<olep_outbox::Message> message =
            olep_outbox::next(link_ready.load(), link_session.load(), static_cast<int>(kSyncPauseMs) * 5);
        if (!message)
            continue;
        uint32_t session = 0;
        const int rc = mqtt_client_publish_in_session(&client, message->topic.c_str(), message->payload.data(),
                                                      message->payload.size(), MQTT_PUBLISH_QOS_0, &session);
        if (rc != MQTT_OK) {
            // Not queued in the client: it waits for the next connection.
            tul_log_debug(kOlepTag, "Holding '%s' until grouptalk is back (%d): %s\n", message->topic.c_str(), rc,
                          mqtt_client_error_name(rc));
            olep_outbox::put_back(std::move(*message));
            continue;
        }
        olep_outbox::published(message->seq, session);
        mqtt_client_send_queued(&client);
    }
    return nullptr;
}

void *run_dispatcher(void *) {
    fifo_pipe *consumer = fifo_pipe_consumer_new(rx_pipe.load());
    QueueElement element{};
    while (fifo_pipe_pop(consumer, &element, 1) == 1) {
        Text topic(element.topic);
        Text payload(element.payload);
        olep_handle_message_at(topic.get(), payload.get(), element.length,
                               std::chrono::steady_clock::time_point(std::chrono::nanoseconds(element.arrived_ns)));
        rx_messages.fetch_sub(1);
        if (element.code)
            rx_codes.fetch_sub(1);
    }
    fifo_pipe_consumer_free(consumer);
    return nullptr;
}

// The worker starts with the eventing, before the board layer has read the
// module id that every heartbeat carries: its first run waits for the id
// (for one interval at most).
void heartbeat(void *) {
    static bool first = true;
    if (first) {
        first = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHeartbeatIntervalMs);
        while (hal_local_module_id().empty() && std::chrono::steady_clock::now() < deadline)
            tul_system_sleep_ms(kModuleIdPollMs);
    }
    olep_heartbeat_once();
}

bool start_once() {
    fifo_pipe *rx = fifo_pipe_create(sizeof(QueueElement), 0);
    if (rx == nullptr) {
        tul_log_error(kOlepTag, "Could not create the RX FiFo buffer\n");
        return false;
    }
    rx_pipe = rx;
    // Before any thread can touch the client.
    mqtt_client_init(&client, reconnect, nullptr, received, nullptr);
    // From here senders queue instead of dropping.
    running = true;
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

void olep_send(const char *topic, json_object *object) { olep_queue(topic, object, 0); }

void olep_refuse_code(int64_t reader, const char *why) {
    tul_log_warning(kOlepTag, "Refused code at reader %lli: %s\n", static_cast<long long>(reader), why);
    const olep_hooks h = olep_current_hooks();
    if (h.code_refused != nullptr)
        h.code_refused(reader);
}

void olep_set_decision_queue_bound(std::size_t bound) {
    decision_queue_bound.store(bound > 0 ? bound : kOlepDefaultDecisionQueueBound);
}

std::size_t olep_decision_queue_length() { return olep_outbox::codes_waiting() + rx_codes.load(); }

bool olep_decision_queue_full() { return olep_decision_queue_length() >= decision_queue_bound.load(); }

bool olep_queue(const char *topic, json_object *object, int64_t code_reader) {
    tul::JsonPtr owned(object);
    if (code_reader != 0 && olep_decision_queue_full()) {
        olep_refuse_code(code_reader, "the decision queue is full");
        return false;
    }
    olep_outbox::Message message;
    try {
        message.topic = std::string(kOlepTopicPrefix) + (topic ? topic : "");
    } catch (const std::bad_alloc &) {
        tul_log_error(kOlepTag, "No memory for TX topic (%d): %s\n", ENOMEM, strerror(ENOMEM));
        return false;
    }
    size_t length = 0;
    const char *text = json_object_to_json_string_length(owned.get(), JSON_C_TO_STRING_SPACED, &length);
    if (text == nullptr)
        length = 0;
    if (auto sender = test_sender.load()) {
        sender(message.topic.c_str(), text ? text : "", length);
        return true;
    }
    if (!running.load()) {
        tul_log_debug(kOlepTag, "Dropped '%s': module eventing is not running\n", message.topic.c_str());
        return false;
    }
    try {
        message.payload.assign(text ? text : "", length);
    } catch (const std::bad_alloc &) {
        tul_log_error(kOlepTag, "No memory for TX payload (%d): %s\n", ENOMEM, strerror(ENOMEM));
        return false;
    }
    owned.reset();
    message.code_reader = code_reader;
    olep_outbox::push(std::move(message));
    return true;
}

void olep_set_decision_bound_ms(int64_t bound_ms) {
    decision_bound_ms.store(bound_ms > 0 ? bound_ms : kOlepDefaultDecisionBoundMs);
}

int64_t olep_decision_bound_ms() { return decision_bound_ms.load(); }

bool olep_start() {
    // Concurrent callers wait for the first one to finish. A failed start is not tried again:
    // later calls get the same false.
    std::call_once(started, [] { start_result = start_once(); });
    return start_result;
}
