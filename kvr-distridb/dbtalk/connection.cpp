// The MQTT link to the group messaging daemon with its send and receive
// workers; messages are handed to the handler of their topic.
#include "dbtalk/connection.hpp"
#include "dbtalk/receive_worker.hpp"

#include <pipe/fifo_pipe.h>
#include <libtul/log.h>
#include <mqtt/mqtt_client.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace distridb {

namespace {

// Keeps one MQTT connection to a daemon on the loopback address and separates it from its users
// with two queues. publish() puts a message into tx and the send worker passes it to the MQTT
// client; incoming messages are copied into rx, and the receive worker parses them as JSON and
// calls the handler of their topic. A third thread drives the client, which reconnects through a
// callback. start() sets topics, options and queues before it creates the threads, then waits for
// the first connection. stop() clears running, ends each worker with a null message and joins the
// threads.
constexpr const char *kTag = "DBTALK";
// The send and the receive buffer each have this size, 5 * 1024 * 1024 bytes, so one State holds
// 10 MiB for them.
constexpr std::size_t kBufferSize = 5242880;
constexpr std::uint16_t kKeepAlive = 400;
constexpr auto kSyncPeriod = std::chrono::milliseconds(10);
constexpr auto kReconnectPause = std::chrono::milliseconds(500);

// The queues carry bare pointers to these, and whoever pops one owns it. has_data separates a
// message without a payload, for which the handler gets a null pointer.
struct Message {
    std::string topic;
    std::string data;
    bool has_data = false;
};

struct PipeFree {
    void operator()(fifo_pipe *pipe) const { fifo_pipe_free(pipe); }
};
using PipePtr = std::unique_ptr<fifo_pipe, PipeFree>;

// Moves the message into the queue; a null message ends its worker.
bool queue_message(fifo_pipe *pipe, std::unique_ptr<Message> message) {
    Message *raw = message.get();
    // Ownership is given up only after the push succeeded; on failure the unique_ptr still frees
    // the message. After a successful push the worker may already have deleted it, so raw must not
    // be used again.
    if (fifo_pipe_push(pipe, &raw, 1) != 1)
        return false;
    message.release();
    return true;
}

std::unique_ptr<Message> next_message(fifo_pipe *pipe, bool &ended) {
    Message *raw = nullptr;
    // A failed pop and a null message both mean the end, so a worker needs just this one check.
    ended = fifo_pipe_pop(pipe, &raw, 1) != 1 || raw == nullptr;
    return std::unique_ptr<Message>(raw);
}

void drain(fifo_pipe *pipe) {
    bool ended = false;
    // Only called once every producer is done with the pipe.
    while (!ended) {
        Message *raw = nullptr;
        if (fifo_pipe_pop(pipe, &raw, 1) != 1)
            return;
        // What a worker left behind is freed here, since the pipe knows only pointers. The closing
        // null can be deleted harmlessly.
        delete raw;
        ended = raw == nullptr;
    }
}

} // namespace

// The threads hold plain references to this object, so they must be joined before it goes away.
// Topics and options are written before the threads start and only read afterwards, which is why
// they have no lock.
struct Connection::State {
    mqtt_client client;
    std::vector<std::uint8_t> send_buffer = std::vector<std::uint8_t>(kBufferSize);
    std::vector<std::uint8_t> recv_buffer = std::vector<std::uint8_t>(kBufferSize);
    tul::UniqueFd socket;
    std::vector<Topic> topics;
    Options options;
    PipePtr rx, tx;
    std::thread client_thread, send_worker, receive_worker;
    std::atomic<bool> running{false};
    // Changed under up_mutex for the sake of the waiting start(), but atomic so that connected()
    // can read it without the lock.
    std::atomic<bool> up{false};
    std::mutex up_mutex;
    std::condition_variable up_changed;

    bool open_socket() {
        tul::UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
        if (!fd) {
            tul_log_error(kTag, "Could not create client socket (%d): %s\n", errno, strerror(errno));
            return false;
        }
        const int on = 1;
        // Small packets go out at once instead of being held back to be merged with later ones.
        if (::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
            tul_log_error(kTag, "Could not set TCP_NODELAY on client socket, error (%d): %s\n", errno, strerror(errno));
            return false;
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(options.port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Connecting happens while the socket still blocks, so success or failure is known right
        // here; it is made non-blocking afterwards for the client. Until the final move fd owns
        // the descriptor, and each early return closes it.
        if (::connect(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            tul_log_error(kTag, "Could not connect client socket to the server, error (%d): %s\n", errno,
                          strerror(errno));
            return false;
        }
        int flags = ::fcntl(fd.get(), F_GETFL);
        if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
            tul_log_error(kTag, "Could not set socket to non blocking (%d): %s\n", errno, strerror(errno));
            return false;
        }
        socket = std::move(fd);
        return true;
    }

    // Called by the sync step with the client lock held.
    static void reconnect(mqtt_client *client, void *self_pointer) {
        auto &self = *static_cast<State *>(self_pointer);
        // The very first connection also comes through this callback, with a state that marks it
        // as initial, so that case is not logged as an error.
        const bool initial = client->error == MQTT_ERROR_INITIAL_RECONNECT;
        if (!initial)
            tul_log_error(kTag, "Grouptalk connection was in error state: %s\n", mqtt_client_error_name(client->error));
        // Done before the first attempt, so connected() answers false for as long as the retries
        // last.
        self.set_up(false);
        // Retries have no limit: the loop ends with a connection or when stop() clears running,
        // which is noticed after the current attempt and its pause of 500 ms.
        while (self.running) {
            self.socket.reset();
            client->socket = -1;
            if (self.open_socket()) {
                // A new connection starts with both buffers handed over afresh, so half-read or
                // unsent bytes of the old one do not get into it.
                mqtt_client_reinit(client, self.socket.get(), self.send_buffer.data(), self.send_buffer.size(),
                                   self.recv_buffer.data(), self.recv_buffer.size());
                int rc = mqtt_client_connect(client, self.options.client_id.c_str(), nullptr, nullptr, 0, nullptr,
                                             nullptr, 0, kKeepAlive);
                if (rc == MQTT_OK) {
                    // The lock is released now; subscribing takes it again.
                    self.subscribe(client);
                    return;
                }
                tul_log_error(kTag, "Could not connect to the grouptalk daemon (%d): %s\n", rc,
                              mqtt_client_error_name(rc));
            }
            std::this_thread::sleep_for(kReconnectPause);
        }
    }

    void subscribe(mqtt_client *client) {
        // Repeated after every reconnect, since the daemon need not remember earlier
        // subscriptions. A topic that fails is logged and the others are still tried; the link
        // counts as up either way.
        for (const Topic &topic : topics) {
            int rc = mqtt_client_subscribe(client, topic.name.c_str(), 0);
            if (rc != MQTT_OK)
                tul_log_error(kTag, "Could not subscribe to grouptalk topic '%s' (%d): %s\n", topic.name.c_str(), rc,
                              mqtt_client_error_name(rc));
        }
        tul_log_info(kTag, "Connected to the grouptalk daemon and subscribed to DBTALK topics\n");
        set_up(true);
        // This runs on whichever thread did the sync step, the client thread or the send worker.
        // Publishing from it is fine because that only queues, but waiting here for a message to
        // be sent could hold up the very thread that sends it.
        if (options.on_connected)
            options.on_connected();
    }

    void set_up(bool value) {
        {
            // With the change made under the mutex, start() cannot miss it between testing its
            // condition and going to sleep.
            std::lock_guard lock(up_mutex);
            up = value;
        }
        up_changed.notify_all();
    }

    // With the client lock held: copy out and go, the worker does the rest.
    static void received(void *self_pointer, const mqtt_publish_message *message) {
        auto &self = *static_cast<State *>(self_pointer);
        std::unique_ptr<Message> copy;
        // The topic and payload belong to the client's receive buffer and have to be copied before
        // returning. An allocation failure is caught here because an exception must not pass
        // through the client library; that message is dropped.
        try {
            copy = std::make_unique<Message>();
            copy->topic.assign(message->topic, message->topic_length);
            copy->data.assign(static_cast<const char *>(message->payload), message->payload_size);
            copy->has_data = message->payload_size > 0;
        } catch (const std::bad_alloc &) {
            tul_log_error(kTag, "No memory to reserve space for data in RX message (%d): %s\n", ENOMEM,
                          strerror(ENOMEM));
            return;
        }
        if (!queue_message(self.rx.get(), std::move(copy)))
            tul_log_error(kTag, "No memory to reserve space for data in RX message (%d): %s\n", ENOMEM,
                          strerror(ENOMEM));
    }

    void run_client() {
        // Replies to our own requests are delivered from here.
        mark_receive_worker();
        // Waiting on the socket, not sleeping, between the sync steps: an
        // entry from a peer is applied when it arrives, not a round later.
        while (running) {
            mqtt_client_sync(&client);
            mqtt_client_wait_readable(&client, static_cast<int>(kSyncPeriod.count()));
        }
    }

    void run_sender() {
        for (;;) {
            bool ended = false;
            std::unique_ptr<Message> message = next_message(tx.get(), ended);
            if (ended)
                return;
            // Sent without acknowledgement, so a message that fails here is logged and lost, not
            // tried again.
            int rc = mqtt_client_publish(&client, message->topic.c_str(), message->data.data(), message->data.size(),
                                         MQTT_PUBLISH_QOS_0);
            if (rc != MQTT_OK)
                tul_log_warning(kTag, "Could not publish on grouptalk topic '%s' (%d): %s\n", message->topic.c_str(),
                                rc, mqtt_client_error_name(rc));
            // Pushes the packet out now instead of leaving it for the client thread's next round,
            // which may be up to 10 ms away.
            mqtt_client_sync(&client);
        }
    }

    void run_receiver() {
        // Handlers for queued messages run on this thread one after another, in order of arrival.
        // A slow one delays those behind it but not the connection itself.
        mark_receive_worker();
        for (;;) {
            bool ended = false;
            std::unique_ptr<Message> message = next_message(rx.get(), ended);
            if (ended)
                return;
            dispatch(*message);
        }
    }

    void dispatch(const Message &message) {
        Connection::dispatch(topics, message.topic, message.has_data ? &message.data : nullptr);
    }
};

void Connection::dispatch(const std::vector<Topic> &topics, const std::string &topic, const std::string *data) {
    tul::JsonPtr payload;
    if (data != nullptr) {
        json_tokener_error error = json_tokener_success;
        payload.reset(json_tokener_parse_verbose(data->c_str(), &error));
        // json-c returns a null pointer for the text null as well, so such a payload is turned
        // away too. A handler therefore sees a null pointer only when the message had no payload.
        if (!payload || error != json_tokener_success) {
            tul_log_error(kTag, "Incoming packet was not valid JSON (%d): %s\n", static_cast<int>(error),
                          json_tokener_error_desc(error));
            return;
        }
    }
    for (const Topic &entry : topics) {
        if (entry.name != topic)
            continue;
        // The first entry with this name takes the message, and a second one of the same name is
        // not reached. The parsed object is released when this method returns, so a handler that
        // keeps it needs its own reference. A false result is only logged.
        if (entry.handler && !entry.handler(payload.get()))
            tul_log_error(kTag, "Handler for packet on topic '%s' returned error\n", topic.c_str());
        return;
    }
    tul_log_warning(kTag, "Received packet on unknown topic '%s'\n", topic.c_str());
}

Connection::Connection() : state_(std::make_shared<State>()) {}

Connection::~Connection() { stop(); }

bool Connection::start(std::vector<Topic> topics, Options options) {
    State &s = *state_;
    s.topics = std::move(topics);
    s.options = std::move(options);
    s.rx.reset(fifo_pipe_create(sizeof(Message *), 0));
    if (!s.rx) {
        tul_log_error(kTag, "Could not create the RX FiFo buffer\n");
        return false;
    }
    s.tx.reset(fifo_pipe_create(sizeof(Message *), 0));
    if (!s.tx) {
        tul_log_error(kTag, "Could not create the TX FiFo buffer\n");
        return false;
    }
    // No socket exists yet; the first sync step on the client thread calls reconnect, which opens
    // it.
    mqtt_client_init(&s.client, &State::reconnect, &s, &State::received, &s);
    // Has to be true before the client thread starts, or its loop would end at once.
    s.running = true;
    try {
        s.receive_worker = std::thread([&s] { s.run_receiver(); });
    } catch (const std::system_error &error) {
        tul_log_error(kTag, "Could not create RX message worker thread (%d): %s\n", error.code().value(), error.what());
        s.running = false;
        return false;
    }
    try {
        s.send_worker = std::thread([&s] { s.run_sender(); });
        s.client_thread = std::thread([&s] { s.run_client(); });
    } catch (const std::system_error &error) {
        tul_log_error(kTag, "Could not create client worker thread (%d): %s\n", error.code().value(), error.what());
        // Some of the threads may be running already, so the full stop is needed to end and join
        // them.
        stop();
        return false;
    }
    std::unique_lock lock(s.up_mutex);
    // There is no time limit: while the daemon cannot be reached, the caller stays here. The
    // result is false if running was cleared before a connection came up.
    s.up_changed.wait(lock, [&s] { return s.up.load() || !s.running; });
    return s.up;
}

bool Connection::publish(const std::string &topic, json_object *payload) {
    State &s = *state_;
    // The queue exists from start() on, so publishing earlier is refused. A true result means the
    // message was queued, not that it was sent.
    if (!s.tx)
        return false;
    std::unique_ptr<Message> message;
    try {
        message = std::make_unique<Message>();
        message->topic = topic;
    } catch (const std::bad_alloc &) {
        tul_log_error(kTag, "No memory to reserve space for topic in TX message (%d): %s\n", ENOMEM, strerror(ENOMEM));
        return false;
    }
    try {
        if (payload) {
            // The text is made on the caller's thread and copied, because json-c keeps the
            // returned string inside payload. The caller still owns payload and may release it
            // right after the call.
            message->data = json_object_to_json_string_ext(payload, JSON_C_TO_STRING_PLAIN);
            message->has_data = true;
        }
    } catch (const std::bad_alloc &) {
        tul_log_error(kTag, "No memory to reserve space for data in TX message (%d): %s\n", ENOMEM, strerror(ENOMEM));
        return false;
    }
    if (!queue_message(s.tx.get(), std::move(message))) {
        tul_log_error(kTag, "No memory to reserve space for data in TX message (%d): %s\n", ENOMEM, strerror(ENOMEM));
        return false;
    }
    return true;
}

bool Connection::connected() const { return state_->up; }

void Connection::stop() {
    State &s = *state_;
    // Only the call that finds running set empties the queues below; a repeated stop(), such as
    // the one from the destructor, passes through without effect.
    const bool was_running = s.running.exchange(false);
    s.up_changed.notify_all();
    // The null goes in behind what is already queued: with A and B waiting, the sender still
    // handles both before it ends. A worker that was never started gets none.
    if (s.tx && s.send_worker.joinable())
        queue_message(s.tx.get(), nullptr);
    if (s.rx && s.receive_worker.joinable())
        queue_message(s.rx.get(), nullptr);
    // Must not be reached from one of these three threads, for instance out of a handler, because
    // a thread cannot join itself.
    for (std::thread *thread : {&s.client_thread, &s.send_worker, &s.receive_worker})
        if (thread->joinable())
            thread->join();
    if (was_running) {
        if (s.tx)
            drain(s.tx.get());
        if (s.rx)
            drain(s.rx.get());
    }
    // Closed last, once no thread can use the descriptor any more.
    s.socket.reset();
}

} // namespace distridb
