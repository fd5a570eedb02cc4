// The member mesh: the member server, the sessions to the other members and
// what goes out on them.
#include "mesh/member_mesh.h"

#include "broker/broker_context.h"
#include "broker/grouptalk_publish.h"
#include "members/member_codes.h"
#include "members/member_state.h"
#include "mesh/mesh_link.h"
#include "mesh/mesh_packet.h"
#include "mesh/mesh_session.h"
#include "relay/broker_link.h"
#include "relay/member_resolve.h"

#include <libtul/log.h>

#include <algorithm>
#include <map>
#include <memory>
#include <new>
#include <set>

namespace {

constexpr const char *kTag = "MEMBER-SERVER";
constexpr int kBacklog = 256;
// Covers both the address look-up and the TCP connect of an outgoing session; on_connected then
// arms kSessionDeadline for the answer to the opening packet.
constexpr std::chrono::milliseconds kConnectDeadline{5000};
// How long a new incoming session may stay without its first packet, and an outgoing one without
// its CONNACK; the session is disarmed once that packet is accepted.
constexpr std::chrono::milliseconds kSessionDeadline{5000};
constexpr std::chrono::milliseconds kPingInterval{5000};
constexpr std::chrono::milliseconds kIdleCheck{1000};

// Set by member_server_start; the sessions, timers and address look-ups are all created on this
// loop.
uv_loop_t *g_loop = nullptr;
uv_tcp_t g_server{};
uv_timer_t g_sync{};
// True from a successful start until member_server_close. g_stopping is separate because close
// callbacks still arrive after that, and they must not schedule retries or report to callers.
bool g_running = false;
bool g_stopping = false;
// One link per member host name. The map holds the owning pointer, but a link taken out of it
// lives on until its timers have closed, see drop_link.
std::map<std::string, MeshLink *, std::less<>> g_links;
// Sessions are entered here when created and taken out in on_closed, so membership tells a late
// look-up callback whether its pointer still refers to a live session.
std::set<MeshSession *> g_sessions;
// The one provisioning session through the broker that may be waiting for
// its answer.
MeshSession *g_relay_provision = nullptr;

using Clock = std::chrono::steady_clock;

uint64_t ms(std::chrono::milliseconds value) { return static_cast<uint64_t>(value.count()); }

// ---- records -------------------------------------------------------------

// A copy of the member's record, without its link data.
std::optional<MemberRecord> record_of(const std::string &hostname) {
    std::optional<MemberRecord> copy;
    // The whole record is copied, state included, so callers can use the store again once find()
    // has returned, which the visitor itself must not do. The result is empty when the member is
    // unknown.
    member_store().find(hostname, [&](MemberRecord &record) { copy = record; });
    return copy;
}

// State changes from the links never undo a pending removal.
void set_state(const std::string &hostname, int state) {
    member_store().find(hostname, [&](MemberRecord &record) {
        // Without this check a session closing at the wrong moment would turn the state back to
        // disconnected, and the worker would reconnect to the member instead of dropping its
        // record.
        if (record.state != kMemberRemoving)
            record.state = state;
    });
}


// ---- sessions ------------------------------------------------------------

void on_packet(MeshSession &session, const MeshHeader &header, std::span<const uint8_t> payload);
void on_connected(MeshSession &session, int status);
void on_timeout(MeshSession &session);
void on_closed(MeshSession &session);

// Numbers sessions because a new session may get the memory address of a freed one; pointer and
// serial together identify the one a look-up was started for.
uint64_t g_serial = 0;

MeshSession *new_session(MeshSession::Kind kind) {
    MeshSession *session = MeshSession::create(g_loop, kind, {on_packet, on_connected, on_timeout, on_closed});
    if (session != nullptr) {
        session->serial = ++g_serial;
        g_sessions.insert(session);
    }
    return session;
}

void arm_worker(MeshLink &link, std::chrono::milliseconds after, std::chrono::milliseconds repeat);

// The session of `link` reached state connected.
void link_connected(MeshLink &link) {
    // Reached from on_connect_packet on the accepting end and from on_connack on the connecting
    // end; in both cases link.session must already be set and established.
    set_state(link.hostname, kMemberConnected);
    link.backoff.reset();
    // Starts the silence clock afresh; otherwise silent_too_long would measure from the last
    // packet of an earlier session and could close this one at its first check.
    link.heard = Clock::now();
    // Either end may have missed members the other knows.
    mesh_send_member_list(*link.session);
    if (link.initiator)
        arm_worker(link, std::chrono::milliseconds(0), kPingInterval);
    else
        arm_worker(link, kIdleCheck, kIdleCheck); // only watches for silence
}

// A peer that stops answering without closing its connection (powered off,
// cable out, frozen) would hold the session forever.
bool silent_too_long(MeshLink &link) {
    if (!link.ready())
        return false;
    const auto silent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - link.heard);
    if (silent < member_online_limit())
        return false;
    tul_log_warning(kTag, "Nothing heard from member '%s' for %lld ms, closing the session\n", link.hostname.c_str(),
                    static_cast<long long>(silent.count()));
    // The close leads through on_closed to link_lost, which arms the worker again, so the caller
    // only has to stop there when this returns true.
    link.session->close();
    return true;
}

// Puts the link back into its waiting state. The initiator gets a single worker run after the
// backoff delay, the other end keeps its idle check and waits for the peer to connect. A record in
// state removing keeps that state, and the next worker run then deletes it.
void link_lost(MeshLink &link) {
    link.session = nullptr;
    set_state(link.hostname, kMemberDisconnected);
    mesh_transactions_fail(link);
    if (link.initiator) {
        // The delay is read before failed() counts this loss, so the first retry after a working
        // session uses the delay that reset() left.
        arm_worker(link, link.backoff.delay(), std::chrono::milliseconds(0));
        link.backoff.failed();
    } else {
        arm_worker(link, kIdleCheck, kIdleCheck);
    }
}

// Last callback of a session, whatever ended it. Provision sessions report to their waiting
// caller; member sessions hand over to link_lost, but only while the link still points at them.
void on_closed(MeshSession &session) {
    g_sessions.erase(&session);
    if (g_relay_provision == &session)
        g_relay_provision = nullptr;
    if (session.kind == MeshSession::Kind::provision) {
        tul_log_info(kTag, "Provision session '%s' is closed\n", session.hostname.c_str());
        if (session.provision_done) {
            // Moved out and cleared before the call, so the answer is given once at most. A
            // provision session that closes without a CONNACK counts as refused.
            auto done = std::move(session.provision_done);
            session.provision_done = nullptr;
            if (!g_stopping)
                done(kMeshStatusRefused);
        }
        return;
    }
    // The name is empty for an incoming session that never identified itself, and for an outgoing
    // one that failed while being opened, where the caller handles the failure.
    if (session.hostname.empty() || g_stopping)
        return;
    tul_log_info(kTag, "Session with member '%s' is closed\n", session.hostname.c_str());
    MeshLink *link = mesh_link(session.hostname);
    // A session that was replaced or detached is no longer link->session; without this comparison
    // its late close would tear down the state of its successor.
    if (link != nullptr && link->session == &session)
        link_lost(*link);
}

// Only picks the log text by how far the session got; the close that follows brings on_closed,
// where a retry or the report to the provisioning caller is arranged.
void on_timeout(MeshSession &session) {
    const bool provision = session.kind == MeshSession::Kind::provision;
    if (session.kind == MeshSession::Kind::incoming)
        tul_log_error(kTag, "No packet on a new member connection in time, closing it\n");
    else if (!session.tcp_connected)
        tul_log_error(kTag, "Timed out while connecting to '%s'\n", session.hostname.c_str());
    else if (provision)
        tul_log_error(kTag, "Timed out while opening provision session to '%s'\n", session.hostname.c_str());
    else
        tul_log_error(kTag, "Timed out while setting up gtalk session to '%s'\n", session.hostname.c_str());
    session.close();
}

void on_connected(MeshSession &session, int status) {
    if (status != 0) {
        // libuv reports errors as negative numbers, so the sign is turned for the log: on Linux
        // UV_ETIMEDOUT is -110 and is printed as 110.
        if (status == UV_ETIMEDOUT)
            tul_log_error(kTag, "Connection to member '%s' timed out (%d): %s\n", session.hostname.c_str(), -status,
                          uv_strerror(status));
        else
            tul_log_error(kTag, "Could not connect to member '%s' (%d): %s\n", session.hostname.c_str(), -status,
                          uv_strerror(status));
        session.close();
        return;
    }
    // The opening packet, CONNECT or CONPROV, was stored by open_session because it could not be
    // sent before the connection was up. It is needed once only and is cleared afterwards.
    if (!session.send(session.opening)) {
        session.close();
        return;
    }
    session.opening.clear();
    session.arm(kSessionDeadline);
}

bool connect_to(MeshSession &session, const std::string &text, uint16_t port) {
    sockaddr_storage address{};
    if (uv_ip4_addr(text.c_str(), port, reinterpret_cast<sockaddr_in *>(&address)) != 0 &&
        uv_ip6_addr(text.c_str(), port, reinterpret_cast<sockaddr_in6 *>(&address)) != 0) {
        tul_log_error(kTag, "Member address '%s' (%s) is invalid (%d): %s\n", session.hostname.c_str(), text.c_str(),
                      EINVAL, uv_strerror(UV_EINVAL));
        return false;
    }
    session.address = text;
    const int rc = session.connect(reinterpret_cast<const sockaddr *>(&address));
    if (rc != 0) {
        tul_log_error(kTag, "Could not connect to member '%s' (%d): %s\n", session.hostname.c_str(), -rc,
                      uv_strerror(rc));
        return false;
    }
    return true;
}

// Either field is enough: a member with connection method LAN whose mechanism is BROKER is relayed
// too, so this must be asked before the method is compared with LAN.
bool through_broker(const MemberRecord &record) {
    return record.connection_method == kConnectionBroker || record.resolve_mechanism == kResolveBroker;
}

// Through the broker: the session is there as soon as the relay is online.
MeshSession *open_relayed(MeshSession::Kind kind, const MemberRecord &record, std::vector<uint8_t> opening) {
    if (!broker_link_online()) {
        tul_log_error(kTag, "Cannot send data to member '%s' as the broker connection is down\n",
                      record.hostname.c_str());
        return nullptr;
    }
    // Only one may wait at a time, since a relayed CONNACK is matched to g_relay_provision alone;
    // the slot is freed in on_closed.
    if (kind == MeshSession::Kind::provision && g_relay_provision != nullptr) {
        tul_log_error(kTag, "Cannot provision as the previous provision session is still busy\n");
        return nullptr;
    }
    MeshSession *session =
        MeshSession::create_relayed(g_loop, kind, {on_packet, on_connected, on_timeout, on_closed}, record.hostname);
    if (session == nullptr)
        return nullptr;
    session->serial = ++g_serial;
    g_sessions.insert(session);
    session->hostname = record.hostname;
    session->outgoing = true;
    if (!session->send(opening)) {
        // With the name cleared, on_closed does not treat this as a lost link; the null result
        // already tells the caller, which schedules its own retry.
        session->hostname.clear();
        session->close();
        return nullptr;
    }
    if (kind == MeshSession::Kind::provision)
        g_relay_provision = session;
    session->arm(kSessionDeadline);
    return session;
}

// An outgoing session to a member: through the broker, or over TCP once its
// address is known. The connect deadline covers the look-up.
MeshSession *open_session(MeshSession::Kind kind, const MemberRecord &record, std::vector<uint8_t> opening) {
    if (through_broker(record))
        return open_relayed(kind, record, std::move(opening));
    if (record.connection_method != kConnectionLan) {
        tul_log_error(kTag, "Member '%s' is not reachable: connection method %s with resolve mechanism %s\n",
                      record.hostname.c_str(), connection_method_name(record.connection_method),
                      resolve_mechanism_name(record.resolve_mechanism));
        return nullptr;
    }
    MeshSession *session = new_session(kind);
    if (session == nullptr)
        return nullptr;
    session->hostname = record.hostname;
    session->outgoing = true;
    session->opening = std::move(opening);
    // Armed before the look-up starts, so one that never answers is ended by on_timeout as well.
    session->arm(kConnectDeadline);
    // The callback may run after both the record and the session are gone, so the serial, port and
    // host name are copied into it by value.
    const uint64_t serial = session->serial;
    const uint16_t port = record.port;
    const std::string hostname = record.hostname;
    // A STATIC address is there at once, during the call.
    auto synchronous = std::make_shared<bool>(true);
    auto failed = std::make_shared<bool>(false);
    const bool started = member_resolve(g_loop, record, [=](bool ok, const std::string &address) {
        // While member_resolve is still on the stack the result only goes into the shared flag.
        // open_session then closes the session itself and returns null, so the failure is handled
        // in one place.
        if (*synchronous) {
            *failed = !ok || !connect_to(*session, address, port);
            if (!*failed)
                tul_log_debug(kTag, "Member '%s' resolved to '%s'\n", hostname.c_str(), address.c_str());
            return;
        }
        // The order matters: the pointer may be dangling, so its presence in g_sessions is checked
        // before serial and closing() are read through it.
        if (g_stopping || g_sessions.count(session) == 0 || session->serial != serial || session->closing())
            return;
        if (ok)
            tul_log_debug(kTag, "Member '%s' resolved to '%s'\n", hostname.c_str(), address.c_str());
        if (!ok || !connect_to(*session, address, port))
            session->close();
    });
    *synchronous = false;
    if (!started || *failed) {
        session->hostname.clear(); // nothing to report on close
        session->close();
        return nullptr;
    }
    return session;
}

// Builds the CONNECT packet and opens a session for the link. False means that nothing was started
// and no close will be reported to the link, so on_worker has to schedule the next try.
bool start_attempt(MeshLink &link) {
    std::optional<MemberRecord> record = record_of(link.hostname);
    if (!record)
        return false;
    MeshConnect connect;
    connect.destination_hostname = record->hostname;
    connect.destination_address = record->address;
    connect.source_hostname = identity().hostname;
    connect.source_address = identity().address.substr(0, kMemberAddressMax);
    std::vector<uint8_t> packet;
    if (!mesh_encode_connect(packet, connect))
        return false;
    MeshSession *session = open_session(MeshSession::Kind::member, *record, std::move(packet));
    if (session == nullptr)
        return false;
    // The link gets its session and the state connecting only after opening succeeded; from then
    // on the session's own deadline and on_closed decide what follows.
    link.session = session;
    set_state(link.hostname, kMemberConnecting);
    return true;
}

// ---- workers -------------------------------------------------------------

void send_ping(MeshLink &link) {
    if (!link.ready())
        return;
    // The ping carries the last measured round trip, because only the initiator measures it and
    // the other end stores what it is told. For a record never pinged before it is 0.
    uint64_t round_trip = 0;
    member_store().find(link.hostname, [&](MemberRecord &record) { round_trip = record.ping_ms; });
    std::vector<uint8_t> packet;
    mesh_encode_pingreq(packet, link.pinger.next(Clock::now()), round_trip);
    link.session->send(packet);
}

// The one timer callback of a link, choosing its work by the record's state: finish a removal,
// check for silence and ping, or start a connection. If the record is gone it does nothing, as
// sync_links drops the link.
void on_worker(uv_timer_t *timer) {
    MeshLink &link = *static_cast<MeshLink *>(timer->data);
    std::optional<MemberRecord> record = record_of(link.hostname);
    if (!record)
        return;
    switch (record->state) {
    case kMemberRemoving:
        uv_timer_stop(timer);
        // The store's listener is member_mesh_sync, which only arms a timer, so the link is not
        // dropped while this callback is still using it.
        member_store().remove(link.hostname);
        return;
    case kMemberConnected:
        if (silent_too_long(link))
            return;
        if (link.initiator)
            send_ping(link);
        return;
    // An attempt is under way, and its success, failure or timeout arms the worker again.
    case kMemberConnecting:
        return;
    default:
        break;
    }
    // The end that is not the initiator never dials; it waits for the peer's CONNECT.
    if (!link.initiator || link.session != nullptr)
        return;
    if (!start_attempt(link)) {
        arm_worker(link, link.backoff.delay(), std::chrono::milliseconds(0));
        link.backoff.failed();
    }
}

// Starting a running libuv timer replaces its earlier schedule, so each link has one pending plan
// at a time. A repeat of 0 makes it fire once.
void arm_worker(MeshLink &link, std::chrono::milliseconds after, std::chrono::milliseconds repeat) {
    uv_timer_start(&link.worker, on_worker, ms(after), ms(repeat));
}

MeshLink *create_link(const std::string &hostname) {
    auto *link = new (std::nothrow) MeshLink;
    if (link == nullptr)
        return nullptr;
    link->hostname = hostname;
    link->initiator = mesh_is_initiator(identity().hostname, hostname);
    // Each timer carries the link in its data field; on_worker and the close callback in drop_link
    // both get the link from there.
    for (uv_timer_t *timer : {&link->worker, &link->add_deadline, &link->delete_deadline}) {
        uv_timer_init(g_loop, timer);
        timer->data = link;
    }
    // Must equal the number of timers set up above, because drop_link frees the link when this
    // count reaches 0.
    link->open_handles = 3;
    g_links.emplace(hostname, link);
    arm_worker(*link, std::chrono::milliseconds(0), link->initiator ? std::chrono::milliseconds(0) : kIdleCheck);
    return link;
}

// Takes the link out of the map first, so a later on_closed no longer finds it and no retry is
// scheduled. The iterator is invalid after this call, so a caller that walks the map must step on
// beforehand.
void drop_link(std::map<std::string, MeshLink *, std::less<>>::iterator it, bool graceful) {
    MeshLink *link = it->second;
    g_links.erase(it);
    mesh_transactions_fail(*link);
    if (link->session != nullptr) {
        // The last packets (an acknowledgement of the removal) still go out.
        if (graceful)
            link->session->finish();
        else
            link->session->close();
        link->session = nullptr;
    }
    // libuv uses a handle until its close callback has run, so the link cannot be freed here. Each
    // of the three callbacks lowers the count, 3 to 2 to 1 to 0, and the last one deletes the
    // link.
    for (uv_timer_t *timer : {&link->worker, &link->add_deadline, &link->delete_deadline})
        uv_close(reinterpret_cast<uv_handle_t *>(timer), [](uv_handle_t *handle) {
            auto *owner = static_cast<MeshLink *>(handle->data);
            if (--owner->open_handles == 0)
                delete owner;
        });
}

// Links follow the store: one per record but this module's own.
void sync_links(uv_timer_t *) {
    if (g_stopping)
        return;
    std::vector<std::pair<std::string, int>> records;
    // Names and states are copied out first, because the steps below change records through the
    // store and may not run inside a visitor. is_own() only compares strings and takes no lock, so
    // it may be called here.
    member_store().iterate([&](MemberRecord &record) {
        if (!member_store().is_own(record.hostname))
            records.emplace_back(record.hostname, record.state);
    });
    for (auto it = g_links.begin(); it != g_links.end();) {
        // Taken before drop_link erases the current entry.
        auto next = std::next(it);
        const bool kept = std::any_of(records.begin(), records.end(),
                                      [&](const auto &record) { return record.first == it->first; });
        if (!kept)
            drop_link(it, true);
        it = next;
    }
    for (const auto &[hostname, state] : records) {
        MeshLink *link = mesh_link(hostname);
        if (link == nullptr)
            create_link(hostname);
        else if (state == kMemberRemoving)
            arm_worker(*link, std::chrono::milliseconds(0), std::chrono::milliseconds(0));
        else if (state == kMemberDisconnected && link->ready())
            set_state(hostname, kMemberConnected); // a replaced store starts its records disconnected
    }
}

// ---- packets -------------------------------------------------------------

MeshLink *session_link(MeshSession &session) {
    // Null also when the link has meanwhile moved to another session, so packets from a replaced
    // session cannot act on the link.
    MeshLink *link = mesh_link(session.hostname);
    return link != nullptr && link->session == &session ? link : nullptr;
}

void on_connect_packet(MeshSession &session, std::span<const uint8_t> payload) {
    MeshConnect connect;
    std::string error;
    if (!mesh_decode_connect(payload, connect, error)) {
        tul_log_error(kTag, "%s", error.c_str());
        session.close();
        return;
    }
    // A peer that claims this module's own name is refused like an unknown one. The address it
    // reports is stored in the same visit.
    const bool known = !member_store().is_own(connect.source_hostname) &&
                       member_store().find(connect.source_hostname, [&](MemberRecord &record) {
                           // A static address is the operator's; others are learnt.
                           if (record.resolve_mechanism != kResolveStatic)
                               record.address = connect.source_address;
                       });
    if (!known) {
        tul_log_error(kTag, "Member '%s' not found, refusing connect\n", connect.source_hostname.c_str());
        mesh_refuse(session, kMeshStatusRefused);
        return;
    }
    // Run directly because a member added just now may still be waiting for the sync timer. After
    // this a missing link means that it could not be allocated, hence the status below.
    sync_links(nullptr);
    MeshLink *link = mesh_link(connect.source_hostname);
    if (link == nullptr) {
        mesh_refuse(session, kMeshStatusNoMemory);
        return;
    }
    // The peer may have reconnected before this end noticed the loss, so the newer session wins.
    // The link lets go of the old one before closing it, which keeps on_closed from reporting the
    // link as lost.
    if (link->session != nullptr && link->session != &session) {
        MeshSession *old = link->session;
        link->session = nullptr;
        old->close();
    }
    session.kind = MeshSession::Kind::member;
    session.hostname = connect.source_hostname;
    session.established = true;
    session.disarm();
    link->session = &session;
    std::vector<uint8_t> packet;
    mesh_encode_connack(packet, kMeshStatusSuccess);
    // The CONNACK has to go out before link_connected sends the member list: a peer running this
    // code closes a session that brings any other packet before it is established.
    session.send(packet);
    tul_log_info(kTag, "Connection to member '%s' established\n", session.hostname.c_str());
    link_connected(*link);
}

void on_first_packet(MeshSession &session, const MeshHeader &header, std::span<const uint8_t> payload) {
    if (header.type == kMeshConnect) {
        on_connect_packet(session, payload);
    } else if (header.type == kMeshConprov) {
        mesh_receive_conprov(session, payload);
    } else {
        tul_log_error(kTag, "First packet must be of type 'CONNECT', received %d, refusing connection\n",
                      static_cast<int>(header.type));
        mesh_refuse(session, kMeshStatusRefused);
    }
}

void on_provision_answer(MeshSession &session, const MeshHeader &header, std::span<const uint8_t> payload) {
    MeshConnack connack;
    std::string error;
    // When the type is wrong the decoder is not run and the error text stays empty. Closing with
    // provision_done still set makes on_closed report the refusal.
    if (header.type != kMeshConnack || !mesh_decode_connack(payload, connack, error)) {
        if (!error.empty())
            tul_log_error(kTag, "%s", error.c_str());
        session.close();
        return;
    }
    session.disarm();
    if (session.provision_done) {
        auto done = std::move(session.provision_done);
        session.provision_done = nullptr;
        done(connack.status);
    }
    session.finish();
}

void on_connack(MeshSession &session, std::span<const uint8_t> payload) {
    MeshConnack connack;
    std::string error;
    if (!mesh_decode_connack(payload, connack, error)) {
        tul_log_error(kTag, "%s", error.c_str());
        session.close();
        return;
    }
    MeshLink *link = session_link(session);
    // A session no longer in use by its link, or a repeated CONNACK on an established one, is
    // ignored without closing.
    if (link == nullptr || session.established)
        return;
    if (connack.status != kMeshStatusSuccess) {
        tul_log_error(kTag, "Member '%s' refused the session with status %u\n", session.hostname.c_str(),
                      connack.status);
        // A refusal is handled like a lost session: on_closed calls link_lost, and the initiator
        // tries again after the backoff delay.
        session.close();
        return;
    }
    session.disarm();
    session.established = true;
    tul_log_info(kTag, "Connection to member '%s' established\n", session.hostname.c_str());
    link_connected(*link);
}

// Runs on the end that does not measure: it stores the round trip the peer sends along and returns
// the same ping id, by which the peer matches its answer.
void on_pingreq(MeshSession &session, MeshLink &link, std::span<const uint8_t> payload) {
    MeshPingreq ping;
    std::string error;
    if (!mesh_decode_pingreq(payload, ping, error)) {
        tul_log_error(kTag, "%s", error.c_str());
        session.close();
        return;
    }
    member_store().find(link.hostname, [&](MemberRecord &record) {
        record.last_seen = Clock::now();
        record.ping_ms = ping.round_trip_ms;
    });
    tul_log_debug(kTag, "Ping to member '%s' is %llums\n", link.hostname.c_str(),
                  static_cast<unsigned long long>(ping.round_trip_ms));
    std::vector<uint8_t> packet;
    mesh_encode_pingres(packet, ping.ping_id);
    session.send(packet);
}

void on_pingres(MeshSession &session, MeshLink &link, std::span<const uint8_t> payload) {
    MeshPingres ping;
    std::string error;
    if (!mesh_decode_pingres(payload, ping, error)) {
        tul_log_error(kTag, "%s", error.c_str());
        session.close();
        return;
    }
    const auto now = Clock::now();
    uint64_t round_trip = 0;
    // An answer with an unexpected id leaves the record's times as they are but does not end the
    // session; on_packet has already counted it as a sign of life.
    if (!link.pinger.answered(ping.ping_id, now, round_trip)) {
        tul_log_warning(kTag, "Packet loss detected: received ping id %u but last sent was %u\n", ping.ping_id,
                        link.pinger.last_id());
        return;
    }
    member_store().find(link.hostname, [&](MemberRecord &record) {
        record.last_seen = now;
        record.ping_ms = round_trip;
    });
    tul_log_debug(kTag, "Ping to member '%s' is %llums\n", link.hostname.c_str(),
                  static_cast<unsigned long long>(round_trip));
}

void on_ack(MeshSession &session, MeshLink &link, const MeshHeader &header, std::span<const uint8_t> payload) {
    MeshMemberAck ack;
    std::string error;
    // Both acknowledgements decode into the same struct, so this flag picks the decoder and also
    // the kind of waiting request that is completed.
    const bool add = header.type == kMeshAddMemberAck;
    if (!(add ? mesh_decode_add_member_ack(payload, ack, error) : mesh_decode_delete_member_ack(payload, ack, error))) {
        tul_log_error(kTag, "%s", error.c_str());
        session.close();
        return;
    }
    mesh_transactions_ack(link, add ? MeshRequestKind::add : MeshRequestKind::remove, ack);
}

void on_publish(MeshSession &session, std::span<const uint8_t> payload) {
    MeshPublish publish;
    std::string error;
    if (!mesh_decode_publish(payload, publish, error)) {
        tul_log_error(kTag, "%s", error.c_str());
        session.close();
        return;
    }
    std::vector<uint8_t> list;
    // Member lists travel as PUBLISH packets too, so they are picked out before the rest goes on
    // to the broker side. A failure in either handler closes the session.
    if (mesh_is_member_list(publish, list)) {
        if (mesh_take_member_list(session.hostname, list) < 0) {
            tul_log_error(kTag, "Closing connection to '%s' because of error in upper layer handler\n",
                          session.hostname.c_str());
            session.close();
        }
        return;
    }
    if (!grouptalk_member_publish(broker_context(), publish.name, publish.topic, publish.payload)) {
        tul_log_error(kTag, "Closing connection to '%s' because of error in upper layer handler\n",
                      session.hostname.c_str());
        session.close();
    }
}

// Sorts by session kind first and packet type second. An incoming session changes its kind once
// its first packet is accepted, so its later packets take the member path.
void on_packet(MeshSession &session, const MeshHeader &header, std::span<const uint8_t> payload) {
    if (session.kind == MeshSession::Kind::incoming) {
        on_first_packet(session, header, payload);
        return;
    }
    if (session.kind == MeshSession::Kind::provision) {
        if (session.outgoing)
            on_provision_answer(session, header, payload);
        return;
    }
    // Handled before the check for an established session, since this is the packet that
    // establishes an outgoing one.
    if (header.type == kMeshConnack) {
        on_connack(session, payload);
        return;
    }
    MeshLink *link = session_link(session);
    if (link == nullptr || !session.established) {
        tul_log_warning(kTag, "Packet type %02X from '%s' before its session was set up, closing\n", header.type,
                        session.hostname.c_str());
        session.close();
        return;
    }
    // Any packet on an established session proves the peer alive, even a type ignored below, so
    // busy links are not closed for a missing ping.
    link->heard = Clock::now();
    switch (header.type) {
    case kMeshPingreq:
        on_pingreq(session, *link, payload);
        return;
    case kMeshPingres:
        on_pingres(session, *link, payload);
        return;
    case kMeshPublish:
        on_publish(session, payload);
        return;
    case kMeshAddMember:
        mesh_receive_add_member(session, payload);
        return;
    case kMeshDeleteMember:
        mesh_receive_delete_member(session, payload);
        return;
    case kMeshAddMemberAck:
    case kMeshDeleteMemberAck:
        on_ack(session, *link, header, payload);
        return;
    default:
        tul_log_warning(kTag, "Ignoring packet type %02X from member '%s'\n", header.type, session.hostname.c_str());
        return;
    }
}

void on_connection(uv_stream_t *server, int status) {
    if (status < 0) {
        tul_log_error(kTag, "Could not accept a member connection (%d): %s\n", -status, uv_strerror(status));
        return;
    }
    MeshSession *session = new_session(MeshSession::Kind::incoming);
    if (session == nullptr)
        return;
    if (!session->accept(server)) {
        session->close();
        return;
    }
    // A peer that connects and sends nothing is closed by on_timeout when this expires.
    session->arm(kSessionDeadline);
}

} // namespace

void mesh_refuse(MeshSession &session, uint8_t status) {
    std::vector<uint8_t> packet;
    mesh_encode_connack(packet, status);
    session.send(packet);
    // finish() instead of close(), so that the CONNACK with the status still reaches the peer.
    session.finish();
}

MeshLink *mesh_link(const std::string &hostname) {
    auto found = g_links.find(hostname);
    return found != g_links.end() ? found->second : nullptr;
}

bool mesh_stopping() { return g_stopping; }

void member_mesh_set_ping_timeout(long long ms) {
    const auto used = member_online_limit_set(ms);
    if (used.count() != ms)
        tul_log_warning(kTag, "member-ping-timeout of %lld ms would drop sessions between their pings, using %lld ms\n",
                        ms, static_cast<long long>(used.count()));
}

// Listens first and registers with the store afterwards. No links are built here; that happens in
// the first sync_links run.
bool member_server_start(uv_loop_t *loop, uint16_t port) {
    g_loop = loop;
    g_stopping = false;
    uv_tcp_init(loop, &g_server);
    uv_timer_init(loop, &g_sync);
    sockaddr_in6 address{};
    uv_ip6_addr("::", port, &address);
    // Without UV_TCP_IPV6ONLY in the flags, libuv lets a socket bound to "::" take IPv4
    // connections as well.
    int rc = uv_tcp_bind(&g_server, reinterpret_cast<const sockaddr *>(&address), 0);
    if (rc == 0)
        rc = uv_listen(reinterpret_cast<uv_stream_t *>(&g_server), kBacklog, on_connection);
    if (rc != 0) {
        tul_log_error(kTag, "Could not listen on port %u (%d): %s\n", port, -rc, uv_strerror(rc));
        // Both handles were registered with the loop by their init calls, so both have to be
        // closed on this path; g_running stays false, which makes member_server_close do nothing.
        uv_close(reinterpret_cast<uv_handle_t *>(&g_server), nullptr);
        uv_close(reinterpret_cast<uv_handle_t *>(&g_sync), nullptr);
        return false;
    }
    g_running = true;
    tul_log_info(kTag, "Started listening on port %u\n", port);
    member_store().set_listener(member_mesh_sync);
    return true;
}

// Sets the flags before closing anything, so the callbacks that follow neither retry nor report.
// Links and handles finish in their close callbacks, so the loop must still run after this
// returns.
void member_server_close() {
    if (!g_running)
        return;
    g_running = false;
    g_stopping = true;
    member_store().set_listener(nullptr);
    uv_close(reinterpret_cast<uv_handle_t *>(&g_server), nullptr);
    uv_close(reinterpret_cast<uv_handle_t *>(&g_sync), nullptr);
    while (!g_links.empty())
        drop_link(g_links.begin(), false);
    // Walks a copy, because on_closed erases sessions from g_sessions.
    for (MeshSession *session : std::set<MeshSession *>(g_sessions))
        session->close();
}

void member_mesh_sync() {
    // Several store changes before the timer fires end in a single pass: three members added in
    // one callback cause one sync_links run. It also keeps links from being dropped under a caller
    // that still uses them.
    if (g_running && !g_stopping)
        uv_timer_start(&g_sync, sync_links, 0, 0);
}

bool member_mesh_send(const std::string &hostname, std::span<const uint8_t> packet) {
    if (hostname.empty()) {
        tul_log_error(kTag, "Cannot send to NULL member\n");
        return false;
    }
    // Nothing is queued for a member without a ready session; the caller gets false and must
    // decide whether to send again.
    MeshLink *link = mesh_link(hostname);
    if (link == nullptr || !link->ready()) {
        tul_log_error(kTag, "Cannot send data to member '%s' when it's no TCP connection is available\n",
                      hostname.c_str());
        return false;
    }
    return link->session->send(packet);
}

// Sends the new member the full member list and the namespaces. `done` may be called before this
// function returns, with false, when the session cannot be opened.
void member_mesh_provision(const MemberRecord &record, MeshDone done) {
    if (!g_running) {
        tul_log_error(kTag, "Cannot provision member '%s' without the member server\n", record.hostname.c_str());
        done(false);
        return;
    }
    std::vector<uint8_t> packet;
    try {
        tul::JsonPtr members = member_store().export_array();
        // The record being provisioned is appended to the exported list. The array takes over the
        // object, hence release(); the same holds for the two values added to the document.
        json_object_array_add(members.get(), member_record_object(record).release());
        tul::JsonPtr document(json_object_new_object());
        json_object_object_add(document.get(), "members", members.release());
        json_object_object_add(document.get(), "namespaces", namespace_store().export_array().release());
        // The text belongs to the document and is valid only as long as it is, so it is encoded
        // into the packet inside this block.
        const char *text = json_object_to_json_string_ext(document.get(), JSON_C_TO_STRING_PLAIN);
        if (!mesh_encode_conprov(packet, identity().hostname, text)) {
            done(false);
            return;
        }
    } catch (const std::bad_alloc &) {
        done(false);
        return;
    }
    MeshSession *session = open_session(MeshSession::Kind::provision, record, std::move(packet));
    if (session == nullptr) {
        done(false);
        return;
    }
    // Set only once the session is open, so failures before that are reported by the direct calls
    // above. A member that was already provisioned counts as success.
    session->provision_done = [done](uint8_t status) {
        done(status == kMeshStatusSuccess || status == kMeshStatusAlreadyProvisioned);
    };
}

void member_mesh_relay_receive(const std::string &sender, std::span<const uint8_t> packet) {
    if (!g_running || g_stopping)
        return;
    // The first byte is the packet type, so the caller must pass at least one byte.
    const uint8_t type = packet[0];
    if (type == kMeshConnect || type == kMeshConprov) {
        // A new session, whoever sent it: CONNECT and CONPROV check the
        // sender themselves.
        MeshSession *session = MeshSession::create_relayed(g_loop, MeshSession::Kind::incoming,
                                                           {on_packet, on_connected, on_timeout, on_closed}, sender);
        if (session == nullptr)
            return;
        session->serial = ++g_serial;
        g_sessions.insert(session);
        session->arm(kSessionDeadline);
        session->feed(packet);
        return;
    }
    // Checked before the store look-up, because the member being provisioned need not be in the
    // store yet. The sender must be the one the session was opened to.
    if (type == kMeshConnack && g_relay_provision != nullptr && g_relay_provision->relay_peer() == sender) {
        g_relay_provision->feed(packet);
        return;
    }
    if (!member_store().exists(sender)) {
        tul_log_warning("MEMBER-BROKER", "Member '%s' not found in the store, dropping packet\n", sender.c_str());
        return;
    }
    MeshLink *link = mesh_link(sender);
    if (link == nullptr) {
        tul_log_warning("MEMBER-BROKER", "Could not set up the connection for member '%s'\n", sender.c_str());
        return;
    }
    // A link that has no session, or runs over TCP, takes nothing from the broker; feeding it
    // would mix packets of two transports in one session.
    if (link->session == nullptr || !link->session->relayed()) {
        tul_log_warning("MEMBER-BROKER", "Member '%s' has no network opdata, dropping packet\n", sender.c_str());
        return;
    }
    link->session->feed(packet);
}

void member_mesh_relay_online(bool online) {
    // Nothing to do when the broker comes back: the workers' retries open relayed sessions again.
    if (online || !g_running)
        return;
    // Sessions through the broker end with its connection.
    for (MeshSession *session : std::set<MeshSession *>(g_sessions))
        if (session->relayed())
            session->close();
}
