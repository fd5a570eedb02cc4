// The cloud broker link: look-up, TCP, TLS and the MQTT session, kept up by
// a one-second timer.
#include "relay/broker_link.h"

#include "broker/mqtt_packet.h"
#include "identity/identity.h"
#include "relay/broker_mqtt.h"
#include "relay/relay_payload.h"
#include "relay/tls_client.h"

#include <openssl/rand.h>
#include <libtul/log.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>

namespace {

// Tag put on the log lines of the link.
constexpr const char *kTag = "MEMBER-BROKER";
constexpr uint64_t kTickMs = 1000;
// Half of the keep-alive announced in CONNECT. on_tick looks once a second, so after a write at t
// = 0 the ping goes out at the first tick past 30 s, which leaves about 29 s before the 60 s run
// out. Raising this towards kKeepAliveS would leave no margin.
constexpr auto kPingAfter = std::chrono::milliseconds(30000);
constexpr uint16_t kKeepAliveS = 60;
// A broker that takes this long to answer a step of the set-up is given up
// and tried again.
constexpr auto kSetupDeadline = std::chrono::milliseconds(10000);
// Bytes waiting for the socket; past this a packet is refused.
constexpr size_t kQueueMax = 4 * 1024 * 1024;

using Clock = std::chrono::steady_clock;

// kConnecting spans the look-up, TCP, the TLS handshake and the wait for CONNACK and SUBACK; only
// an accepted SUBACK leads to kOnline. From kNotStarted and kOffline the next tick starts a new
// attempt.
enum State { kNotStarted = 0, kConnecting = 2, kOnline = 3, kOffline = 4 };

// One attempt: from the look-up to the end of its TCP connection. It
// frees itself once its handle is closed.
struct Connection {
    uint64_t attempt = 0;
    uv_tcp_t tcp{};
    uv_connect_t connect_req{};
    // Set once libuv has taken the connect request, which is before the TCP handshake has ended.
    // That is early enough for flush, whose first use is in on_connected.
    bool tcp_open = false;
    bool closing = false;
    std::string address;
    // The TLS engine and the packet stream are built anew with each connection, so no session
    // state or half-read packet passes from one attempt to the next.
    TlsClient tls;
    gtalk::mqtt::Stream stream;
    // One buffer serves all reads of the connection: libuv asks for it just before each read, and
    // on_read is done with it when it returns.
    std::vector<char> chunk = std::vector<char>(64 * 1024);
    // Ciphertext bytes handed to uv_write and not yet reported back. flush adds and its write
    // callback subtracts; broker_link_send reads it to limit the backlog.
    size_t queued = 0;
    bool connack = false;
};

struct Link {
    uv_loop_t *loop = nullptr;
    BrokerLinkSettings settings;
    uv_timer_t timer{};
    bool started = false;
    int state = kNotStarted;
    // Raised by start_lookup for each look-up and not reset by broker_link_close, so an answer to
    // an older look-up can be told from the current one even after a restart.
    uint64_t attempt = 0;
    // Start of the current look-up. Later steps do not move it, so kSetupDeadline covers the whole
    // way to SUBACK.
    Clock::time_point setup_started;
    Clock::time_point last_write;
    std::string topic;
    // Null while the look-up runs and again after go_offline. Callbacks compare their own
    // connection with this pointer, and a mismatch means they belong to an attempt already given
    // up.
    Connection *connection = nullptr;
    BrokerReceiver receiver;
    std::function<void(bool)> online_listener;
};

Link g_link;

void go_offline(const char *why);

// Keeps the ciphertext alive until libuv reports the write, since uv_write does not copy the bytes
// its buffer points to.
struct WriteRequest {
    uv_write_t req{};
    std::vector<uint8_t> bytes;
    Connection *connection = nullptr;
};

// Writes the TLS engine's pending ciphertext to the socket.
bool flush(Connection &c) {
    std::vector<uint8_t> bytes = c.tls.drain();
    if (bytes.empty())
        return true;
    if (!c.tcp_open || c.closing) {
        tul_log_error(kTag, "No TCP connection available to send the data on\n");
        return false;
    }
    auto *request = new (std::nothrow) WriteRequest;
    if (request == nullptr)
        return false;
    request->bytes = std::move(bytes);
    request->connection = &c;
    request->req.data = request;
    // Counted before uv_write, so the callback and the failure path below can both subtract the
    // same amount.
    c.queued += request->bytes.size();
    uv_buf_t buf = uv_buf_init(reinterpret_cast<char *>(request->bytes.data()),
                               static_cast<unsigned>(request->bytes.size()));
    // Closing the TCP handle makes libuv finish pending writes with an error before it runs the
    // close callback, so the owner still exists here even for a cancelled write.
    const int rc = uv_write(&request->req, reinterpret_cast<uv_stream_t *>(&c.tcp), &buf, 1,
                            [](uv_write_t *req, int status) {
                                auto *done = static_cast<WriteRequest *>(req->data);
                                Connection *owner = done->connection;
                                owner->queued -= done->bytes.size();
                                delete done;
                                // Writes cancelled by our own close also end with a negative
                                // status. Without the two checks they would log an error and could
                                // take down a newer connection.
                                if (status < 0 && !owner->closing && g_link.connection == owner) {
                                    tul_log_error(kTag, "Could not write to TCP connection (%d): %s\n", -status,
                                                  uv_strerror(status));
                                    go_offline(nullptr);
                                }
                            });
    if (rc != 0) {
        // libuv does not run the callback of a write it refused, so the count and the request are
        // undone here.
        c.queued -= request->bytes.size();
        delete request;
        tul_log_error(kTag, "Could not write to TCP connection (%d): %s\n", -rc, uv_strerror(rc));
        return false;
    }
    return true;
}

// Plaintext MQTT bytes to the broker.
bool send_plain(std::span<const uint8_t> bytes) {
    Connection *c = g_link.connection;
    // Until the handshake is done there is no channel for plaintext, so both a missing connection
    // and an unfinished handshake are refused.
    if (c == nullptr || !c->tls.established()) {
        tul_log_error(kTag, "No TCP connection available to send the data on\n");
        return false;
    }
    if (bytes.empty()) {
        tul_log_error(kTag, "The MQTT packet to send was empty\n");
        return false;
    }
    std::string error;
    if (!c->tls.write(bytes, error)) {
        tul_log_error(kTag, "Could not write to the broker: %s\n", error.c_str());
        return false;
    }
    // Only MQTT data moves the ping timer; handshake bytes flushed from on_read do not. CONNECT
    // sets it first, well before on_tick reads it in kOnline.
    g_link.last_write = Clock::now();
    return flush(*c);
}

bool send_text(const std::string &text) {
    return send_plain(std::span(reinterpret_cast<const uint8_t *>(text.data()), text.size()));
}

// The connection is freed by the close callback in a later step of the loop, not here. A caller
// still working inside one of its callbacks may therefore go on reading the object after this
// returns.
void close_connection(Connection *c) {
    if (c == nullptr || c->closing)
        return;
    c->closing = true;
    uv_close(reinterpret_cast<uv_handle_t *>(&c->tcp),
             [](uv_handle_t *handle) { delete static_cast<Connection *>(handle->data); });
}

void set_online(bool online) {
    if (g_link.online_listener)
        g_link.online_listener(online);
}

// The connection goes and the timer tries again.
void go_offline(const char *why) {
    if (why != nullptr)
        tul_log_error(kTag, "%s", why);
    // Remembered before the state changes, so the listener hears of a loss only if it was told the
    // link was up; a failed set-up passes silently.
    const bool was_online = g_link.state == kOnline;
    close_connection(g_link.connection);
    g_link.connection = nullptr;
    g_link.state = kOffline;
    // Called last, with the connection cleared and the state at kOffline: a listener that asks
    // broker_link_online gets false, and one that tries to send is refused.
    if (was_online)
        set_online(false);
}

bool on_publish(const gtalk::mqtt::Packet &packet) {
    gtalk::mqtt::Publish publish;
    // False here means the MQTT packet itself is malformed. A payload that cannot be decoded is
    // only dropped, because the MQTT stream around it is still intact and other members can go on
    // using the link.
    if (!gtalk::mqtt::parse_publish(packet, publish))
        return false;
    RelayPayload payload;
    std::string error;
    if (!relay_payload_decode(publish.payload, payload, error)) {
        tul_log_warning(kTag, "%s", error.c_str());
        return true;
    }
    if (g_link.receiver)
        g_link.receiver(std::string(payload.sender), payload.packet);
    return true;
}

// Below 65535, never 0 (not a packet identifier).
uint16_t random_packet_id() {
    uint16_t id = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char *>(&id), sizeof id) != 1)
        id = 1;
    // The remainder is 0 to 65533, so the result is 1 to 65534: an id of 0 gives 1, and 65535
    // gives 2. The fallback of 1 gives 2.
    return static_cast<uint16_t>(id % 65534 + 1);
}

bool on_packet(const gtalk::mqtt::Packet &packet) {
    using namespace gtalk::mqtt;
    if (g_link.connection == nullptr) // went offline on an earlier packet of this read
        return false;
    switch (packet.type()) {
    case kConnack:
        // A CONNACK body is two bytes, flags and then the return code, where 0 means accepted. For
        // a body of another length the log shows -1 in place of a code.
        if (packet.body.size() != 2 || packet.body[1] != 0) {
            tul_log_error(kTag, "Broker '%s' refused the connection (%d)\n", g_link.settings.address.c_str(),
                          packet.body.size() == 2 ? packet.body[1] : -1);
            return false;
        }
        tul_log_debug(kTag, "Broker '%s' accepted the connection\n", g_link.settings.address.c_str());
        g_link.connection->connack = true;
        // The subscription waits for CONNACK, and the link is not yet online: packets from other
        // members can reach us only once the topic is granted.
        return send_text(encode_client_subscribe(random_packet_id(), g_link.topic));
    case kSuback: {
        std::string error;
        if (!check_suback(packet.body, error)) {
            tul_log_error(kTag, "%s", error.c_str());
            return false;
        }
        tul_log_info(kTag, "Online on broker via topic '%s'\n", g_link.topic.c_str());
        // Set before the listener runs, so it can send from within its call.
        g_link.state = kOnline;
        set_online(true);
        return true;
    }
    case kPublish:
        return on_publish(packet);
    case kPingresp:
        return true;
    default:
        tul_log_error(kTag, "MQTT packet handler not implemented\n");
        return false;
    }
}

void on_read(uv_stream_t *stream, ssize_t nread, const uv_buf_t *) {
    auto *c = static_cast<Connection *>(stream->data);
    // A read can still be reported for a connection that was given up; its bytes must not touch
    // the state of a newer one.
    if (c->closing || g_link.connection != c)
        return;
    if (nread < 0) {
        tul_log_error(kTag, "Could not read from broker '%s' (%d): %s\n", g_link.settings.address.c_str(),
                      static_cast<int>(-nread), uv_strerror(static_cast<int>(nread)));
        go_offline(nullptr);
        return;
    }
    // Taken before feed, so that CONNECT is sent exactly once, in the read that completes the
    // handshake.
    const bool was_established = c->tls.established();
    std::vector<uint8_t> plain;
    std::string error;
    const bool fed = c->tls.feed(std::span(reinterpret_cast<const uint8_t *>(c->chunk.data()),
                                           static_cast<size_t>(nread)),
                                 plain, error);
    // Handshake answers and alerts go out whatever happened.
    flush(*c);
    if (!fed) {
        tul_log_error(kTag, "Could not start broker TLS '%s' (%d): %s\n", g_link.settings.address.c_str(), EPROTO,
                      error.c_str());
        go_offline(nullptr);
        return;
    }
    if (!was_established && c->tls.established()) {
        tul_log_debug(kTag, "Established SSL connection to the broker\n");
        if (!send_text(gtalk::mqtt::encode_client_connect(identity().hostname, kKeepAliveS))) {
            go_offline(nullptr);
            return;
        }
    }
    // A read may carry handshake data alone or only part of a TLS record, which leaves nothing for
    // the MQTT stream.
    if (plain.empty())
        return;
    const auto result = c->stream.feed(plain, on_packet);
    // A handler may already have taken the link down, for example through a failed send in the
    // receiver. The connection then no longer matches and is not closed a second time.
    if (result != gtalk::mqtt::Stream::Result::ok && g_link.connection == c)
        go_offline("Closing broker connection because of protocol error\n");
}

void on_connected(uv_connect_t *req, int status) {
    auto *c = static_cast<Connection *>(req->data);
    // Closing a socket that is still connecting also ends here, with a cancelled status; that case
    // was dealt with by whoever closed it.
    if (c->closing || g_link.connection != c)
        return;
    if (status != 0) {
        tul_log_error(kTag, "Broker address '%s' (%s) is invalid (%d): %s\n", g_link.settings.address.c_str(),
                      c->address.c_str(), -status, uv_strerror(status));
        go_offline(nullptr);
        return;
    }
    uv_tcp_nodelay(&c->tcp, 1);
    std::string error;
    // The configured address, not the resolved one, goes to the TLS client.
    if (!c->tls.init(g_link.settings.ca_file, g_link.settings.address, error)) {
        tul_log_error(kTag, "Could not initialize the uv TLS connection to the broker (%d): %s\n", EPROTO,
                      error.c_str());
        go_offline(nullptr);
        return;
    }
    uv_read_start(
        reinterpret_cast<uv_stream_t *>(&c->tcp),
        [](uv_handle_t *handle, size_t, uv_buf_t *buf) {
            auto *owner = static_cast<Connection *>(handle->data);
            *buf = uv_buf_init(owner->chunk.data(), static_cast<unsigned>(owner->chunk.size()));
        },
        on_read);
    // The client speaks first in TLS: handshake produces the opening message and flush puts it on
    // the wire. Everything after that is driven by on_read.
    if (!c->tls.handshake(error) || !flush(*c)) {
        tul_log_error(kTag, "Could not start broker TLS '%s' (%d): %s\n", g_link.settings.address.c_str(), EPROTO,
                      error.c_str());
        go_offline(nullptr);
    }
}

// Owned by the pending request and freed in on_resolved. It is not cancelled when the link times
// out or closes; its late answer is recognised and ignored.
struct Lookup {
    uv_getaddrinfo_t req{};
    uint64_t attempt = 0;
};

void on_resolved(uv_getaddrinfo_t *req, int status, addrinfo *result) {
    std::unique_ptr<Lookup> lookup(static_cast<Lookup *>(req->data));
    std::unique_ptr<addrinfo, decltype(&uv_freeaddrinfo)> owned(result, uv_freeaddrinfo);
    // The state is needed besides the number: after a timeout the number stays the same until the
    // next tick starts another look-up, yet the late answer must not open a connection.
    if (!g_link.started || lookup->attempt != g_link.attempt || g_link.state != kConnecting)
        return;
    const char *host = g_link.settings.address.c_str();
    if (status != 0) {
        tul_log_error(kTag, "DNS lookup for broker '%s' has failed (%d): %s\n", host, -status, uv_strerror(status));
        // No connection exists yet and the link was not online, so setting the state is enough and
        // go_offline is not needed.
        g_link.state = kOffline;
        return;
    }
    const addrinfo *chosen = nullptr;
    // The first usable entry in the resolver's order wins. If connecting to it fails, the other
    // entries are not tried; the next attempt looks the name up again.
    for (const addrinfo *entry = result; entry != nullptr && chosen == nullptr; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET6 && !g_link.settings.ipv6_enabled) {
            tul_log_debug(kTag, "Skipping IPv6 DNS result as IPv6 is disabled\n");
            continue;
        }
        if (entry->ai_family == AF_INET || entry->ai_family == AF_INET6)
            chosen = entry;
    }
    if (chosen == nullptr) {
        tul_log_error(kTag, "DNS lookup for broker '%s' has not returned IPv4 or IPv6 address\n", host);
        g_link.state = kOffline;
        return;
    }
    char text[INET6_ADDRSTRLEN] = {};
    sockaddr_storage address{};
    // Copied because the result list is freed on return and the port has to be filled in: the
    // look-up named no service, so it brings none.
    memcpy(&address, chosen->ai_addr, chosen->ai_addrlen);
    if (chosen->ai_family == AF_INET) {
        auto *v4 = reinterpret_cast<sockaddr_in *>(&address);
        v4->sin_port = htons(g_link.settings.port);
        uv_ip4_name(v4, text, sizeof text);
    } else {
        auto *v6 = reinterpret_cast<sockaddr_in6 *>(&address);
        v6->sin6_port = htons(g_link.settings.port);
        uv_ip6_name(v6, text, sizeof text);
    }
    tul_log_debug(kTag, "Broker '%s' resolved to '%s'\n", host, text);
    auto *c = new (std::nothrow) Connection;
    if (c == nullptr) {
        g_link.state = kOffline;
        return;
    }
    c->attempt = g_link.attempt;
    c->address = text;
    uv_tcp_init(g_link.loop, &c->tcp);
    // Both data pointers must be set before connecting, since the callbacks and the close callback
    // find the connection only through them.
    c->tcp.data = c;
    c->connect_req.data = c;
    g_link.connection = c;
    const int rc = uv_tcp_connect(&c->connect_req, &c->tcp, reinterpret_cast<const sockaddr *>(&address),
                                  on_connected);
    if (rc != 0) {
        tul_log_error(kTag, "Broker address '%s' (%s) is invalid (%d): %s\n", host, text, -rc, uv_strerror(rc));
        // The handle is initialised by now, so the connection has to go through uv_close and
        // cannot simply be deleted.
        go_offline(nullptr);
        return;
    }
    c->tcp_open = true;
}

void start_lookup() {
    auto *lookup = new (std::nothrow) Lookup;
    if (lookup == nullptr)
        return;
    lookup->attempt = ++g_link.attempt;
    lookup->req.data = lookup;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    const int rc = uv_getaddrinfo(g_link.loop, &lookup->req, on_resolved, g_link.settings.address.c_str(), nullptr,
                                  &hints);
    // The state is still kNotStarted or kOffline at this point, so a look-up that could not start
    // is repeated at the next tick. kConnecting is set only once a request is really pending.
    if (rc != 0) {
        tul_log_error(kTag, "Could not start DNS lookup for broker '%s' (%d): %s\n", g_link.settings.address.c_str(),
                      -rc, uv_strerror(rc));
        delete lookup;
        return;
    }
    g_link.state = kConnecting;
    g_link.setup_started = Clock::now();
}

void on_tick(uv_timer_t *) {
    switch (g_link.state) {
    case kNotStarted:
    case kOffline:
        start_lookup();
        return;
    case kConnecting:
        // Also ends an attempt still in its look-up, where there is no connection to close. A
        // set-up begun at t = 0 is given up at the first tick past 10 s and begun again one tick
        // later.
        if (Clock::now() - g_link.setup_started > kSetupDeadline)
            go_offline("Timed out while connecting to the broker\n");
        return;
    case kOnline:
        if (Clock::now() - g_link.last_write > kPingAfter && !send_text(gtalk::mqtt::encode_client_pingreq()))
            go_offline(nullptr);
        return;
    default:
        return;
    }
}

} // namespace

bool broker_link_start(uv_loop_t *loop, const BrokerLinkSettings &settings) {
    if (g_link.started) {
        tul_log_error(kTag, "The member broker is already initialized\n");
        return false;
    }
    g_link.loop = loop;
    g_link.settings = settings;
    // Worked out once from our own host name and subscribed again on each new connection.
    g_link.topic = relay_address_topic(identity().hostname);
    g_link.state = kNotStarted;
    uv_timer_init(loop, &g_link.timer);
    // The first attempt starts one second after this call, from the timer. The loop and the
    // settings have to be in place before it fires.
    uv_timer_start(&g_link.timer, on_tick, kTickMs, kTickMs);
    g_link.started = true;
    return true;
}

// The caller has to keep the loop running afterwards, as the timer and the socket are released by
// it. The receiver and the listener are dropped, so they must be set again before a new start.
void broker_link_close() {
    if (!g_link.started)
        return;
    g_link.started = false;
    // Cleared before the connection closes, so this shutdown is not reported as a loss of the
    // link.
    g_link.online_listener = nullptr;
    g_link.receiver = nullptr;
    close_connection(g_link.connection);
    g_link.connection = nullptr;
    g_link.state = kNotStarted;
    uv_timer_stop(&g_link.timer);
    uv_close(reinterpret_cast<uv_handle_t *>(&g_link.timer), nullptr);
}

bool broker_link_online() { return g_link.started && g_link.state == kOnline; }

bool broker_link_send(const std::string &hostname, std::span<const uint8_t> packet) {
    if (!broker_link_online()) {
        tul_log_error(kTag, "Cannot send data to member '%s' as the broker connection is down\n", hostname.c_str());
        return false;
    }
    Connection *c = g_link.connection;
    // Looks only at what is already waiting, so the packet that crosses the limit still goes out
    // and the next one is refused. The link stays up and recovers as writes finish.
    if (c->queued > kQueueMax) {
        tul_log_error(kTag, "Write queue to the broker is full, dropping a packet for '%s'\n", hostname.c_str());
        return false;
    }
    const std::vector<uint8_t> prefix = relay_sender_prefix(identity().hostname);
    std::string head;
    // The length announced must cover the prefix and the packet, as both belong to the PUBLISH
    // payload. A size that does not fit is refused before a byte is sent, so the link is kept.
    if (!gtalk::mqtt::encode_publish_head(head, relay_address_topic(hostname), prefix.size() + packet.size())) {
        tul_log_error(kTag, "Packet for '%s' is too large for the broker\n", hostname.c_str());
        return false;
    }
    // Header with topic, the sender prefix, the packet: three writes.
    if (!send_text(head) || !send_plain(prefix) || !send_plain(packet)) {
        // Once the header may be out, the broker counts the announced bytes. Stopping half way
        // would make it take the next packet for the rest of this one, so the connection has to be
        // given up.
        go_offline(nullptr);
        return false;
    }
    return true;
}

void broker_link_set_receiver(BrokerReceiver receiver) { g_link.receiver = std::move(receiver); }

void broker_link_set_online_listener(std::function<void(bool online)> listener) {
    g_link.online_listener = std::move(listener);
}
