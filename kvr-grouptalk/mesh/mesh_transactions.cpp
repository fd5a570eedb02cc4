// Add and delete member transactions: one request to each online member,
// acknowledged within a deadline per attempt, resent up to the attempt limit.
#include "mesh/mesh_link.h"

#include <libtul/log.h>

namespace {

constexpr const char *kTag = "MEMBER-SERVER";

// Texts with placeholders are used directly as format strings, so both sets must keep the same
// placeholders in the same order: `retrying` takes the host name, the attempt made and the limit.
struct KindTexts {
    const char *busy;
    const char *send_failed;
    const char *retrying;
    const char *failed_after;
    const char *signalled;
    const char *no_pending;
};

const KindTexts &texts(MeshRequestKind kind) {
    static const KindTexts add{
        "A previously started add member transaction is still busy for member '%s'\n",
        "Could not send the add member request\n",
        "Adding new member to '%s' attempt %d/%d failed, retrying\n",
        "Adding new member to '%s' failed after %d attempts\n",
        "Member '%s' signalled member add failure\n",
        "Got add member acknowledgement without pending add member request\n",
    };
    static const KindTexts remove{
        "A previously started delete member transaction is still busy for member '%s'\n",
        "Could not send the del member request\n",
        "Deleting member from '%s' attempt %d/%d failed, retrying\n",
        "Deleting member from '%s' failed after %d attempts\n",
        "Member '%s' signalled member delete failure\n",
        "Got delete member acknowledgement without pending delete member request\n",
    };
    return kind == MeshRequestKind::add ? add : remove;
}

// Calls `done` when no target is pending any more; while the mesh is stopping, the callback is
// withheld.
void report_if_complete(const std::shared_ptr<MeshTransaction> &transaction) {
    if (transaction->pending > 0 || !transaction->done || mesh_stopping())
        return;
    // Moved out and cleared before the call, so the callback runs at most once even if it leads
    // back here.
    MeshDone done = std::move(transaction->done);
    transaction->done = nullptr;
    done(!transaction->failed);
}

// Ends one target's part of a transaction, in success or failure. With no request of this kind it
// does nothing, which lets mesh_transactions_fail() call it for both kinds.
void complete(MeshLink &link, MeshRequestKind kind, bool ok) {
    std::optional<MeshRequest> &request = link.request(kind);
    if (!request)
        return;
    uv_timer_stop(&link.deadline(kind));
    // What is still needed is taken out before reset() destroys the request. The slot is already
    // empty when `done` runs, so the callback can start a new transaction on this link.
    std::shared_ptr<MeshTransaction> transaction = std::move(request->transaction);
    const int made = request->attempts.made();
    request.reset();
    if (!ok) {
        tul_log_error(kTag, texts(kind).failed_after, link.hostname.c_str(), made);
        tul_log_error(kTag, texts(kind).signalled, link.hostname.c_str());
        transaction->failed = true;
    }
    --transaction->pending;
    report_if_complete(transaction);
}

void attempt(MeshLink &link, MeshRequestKind kind);

void on_deadline(uv_timer_t *timer) {
    auto &link = *static_cast<MeshLink *>(timer->data);
    // A link has a separate timer for each kind, so the timer's address tells which request ran
    // out of time.
    const MeshRequestKind kind = timer == &link.add_deadline ? MeshRequestKind::add : MeshRequestKind::remove;
    std::optional<MeshRequest> &request = link.request(kind);
    if (!request)
        return;
    // With three attempts of 2000 ms each, a target that never answers is sent to at about 0, 2000
    // and 4000 ms and fails at about 6000.
    if (request->attempts.lost() == MeshAttempts::Next::failed) {
        complete(link, kind, false);
        return;
    }
    tul_log_warning(kTag, texts(kind).retrying, link.hostname.c_str(), request->attempts.made(), kMeshAttempts);
    attempt(link, kind);
}

// Sends the next attempt; one that cannot be sent counts as used.
void attempt(MeshLink &link, MeshRequestKind kind) {
    std::optional<MeshRequest> &request = link.request(kind);
    // start() counts the attempt before the send. On a link that is not ready the loop uses up the
    // remaining attempts at once, without waiting, and ends in complete() as a failure.
    while (request->attempts.start()) {
        if (link.ready() && link.session->send(request->packet)) {
            link.deadline(kind).data = &link;
            uv_timer_start(&link.deadline(kind), on_deadline, static_cast<uint64_t>(kMeshAckDeadline.count()), 0);
            return;
        }
        tul_log_error(kTag, "%s", texts(kind).send_failed);
    }
    complete(link, kind, false);
}

// `subject`: the member being added or deleted, which the answers name.
void run(MeshRequestKind kind, const std::string &subject, const std::vector<uint8_t> &packet,
         const std::vector<std::string> &targets, MeshDone done) {
    // Shared with the request of each target, which keeps it alive after run() returns until the
    // last of them completes.
    auto transaction = std::make_shared<MeshTransaction>();
    transaction->done = std::move(done);
    // Counted from the start so that a target failing at once does not
    // report the transaction before the others were sent to.
    transaction->pending = 1;
    // For two targets that are sent to, `pending` goes 1, 2, 3, and the decrement after the loop
    // leaves 2, one for each answer due. With no targets it drops to 0, and unless the mesh is
    // stopping done(true) is called before run() returns.
    for (const std::string &target : targets) {
        MeshLink *link = mesh_link(target);
        if (link == nullptr) {
            tul_log_error(kTag, "%s", texts(kind).send_failed);
            transaction->failed = true;
            continue;
        }
        // A link holds one request of each kind. A target listed twice also lands here while its
        // first request is open, and that fails the whole transaction.
        if (link->request(kind)) {
            tul_log_error(kTag, texts(kind).busy, target.c_str());
            transaction->failed = true;
            continue;
        }
        link->request(kind).emplace(MeshRequest{MeshAttempts(subject), packet, transaction});
        ++transaction->pending;
        if (kind == MeshRequestKind::add)
            tul_log_debug(kTag, "Add transaction counter increased to %d for member '%s'\n",
                          transaction->pending - 1, target.c_str());
        attempt(*link, kind);
    }
    --transaction->pending;
    report_if_complete(transaction);
}

} // namespace

// An answer is matched by kind, host name and status, not by attempt. If the answer to the first
// attempt arrives after the second was sent, it completes the request, and a second answer then
// finds nothing pending.
void mesh_transactions_ack(MeshLink &link, MeshRequestKind kind, const MeshMemberAck &ack) {
    std::optional<MeshRequest> &request = link.request(kind);
    if (!request) {
        tul_log_warning(kTag, "%s", texts(kind).no_pending);
        return;
    }
    // A wrong host name is only logged here; acknowledged() then counts it as a failed attempt,
    // whatever the status.
    if (ack.hostname != request->attempts.hostname())
        tul_log_error(kTag, "Got acknowledgement for hostname '%s' but pending request is for hostname '%s'\n",
                      ack.hostname.c_str(), request->attempts.hostname().c_str());
    switch (request->attempts.acknowledged(ack.status, ack.hostname)) {
    case MeshAttempts::Next::done:
        complete(link, kind, true);
        return;
    case MeshAttempts::Next::failed:
        complete(link, kind, false);
        return;
    case MeshAttempts::Next::retry:
        // The old deadline must not fire for the new attempt; attempt() starts the timer again if
        // its send succeeds.
        uv_timer_stop(&link.deadline(kind));
        tul_log_warning(kTag, texts(kind).retrying, link.hostname.c_str(), request->attempts.made(), kMeshAttempts);
        attempt(link, kind);
        return;
    }
}

// Fails open requests of both kinds at once, even if they have attempts left.
void mesh_transactions_fail(MeshLink &link) {
    complete(link, MeshRequestKind::add, false);
    complete(link, MeshRequestKind::remove, false);
}

void member_mesh_add_transaction(const MemberRecord &record, const std::vector<std::string> &targets, MeshDone done) {
    MeshAddMember add;
    add.hostname = record.hostname;
    add.port = record.port;
    add.connection_method = record.connection_method;
    add.resolve_mechanism = record.resolve_mechanism;
    add.static_address = record.address;
    std::vector<uint8_t> packet;
    if (!mesh_encode_add_member(packet, add)) {
        tul_log_error(kTag, "Could not send the add member request\n");
        done(false);
        return;
    }
    // The packet is encoded once, so each target and each resend gets the same bytes.
    run(MeshRequestKind::add, record.hostname, packet, targets, std::move(done));
}

void member_mesh_delete_transaction(const std::string &hostname, const std::vector<std::string> &targets,
                                    MeshDone done) {
    std::vector<uint8_t> packet;
    if (!mesh_encode_delete_member(packet, hostname)) {
        tul_log_error(kTag, "Could not send the del member request\n");
        done(false);
        return;
    }
    run(MeshRequestKind::remove, hostname, packet, targets, std::move(done));
}
