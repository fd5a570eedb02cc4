// Answers to received queries, and the look-ups and discoveries of local
// programs.
#include "discovery/discovery.h"

#include <libtul/log.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace {

constexpr const char *kTag = "KVRND";

// The lines bring their own newline and are passed as an argument, not as the format, so a percent
// sign in one is printed as it is.
void log_all(const std::vector<std::string> &errors) {
    for (const std::string &line : errors)
        tul_log_error(kTag, "%s", line.c_str());
}

// Needs a datagram that passed datagram_check() as an answer, since `nm` is dereferenced without a
// test. The other fields fall back to a default when absent.
HostAnswer answer_of(const Datagram &d) {
    return {*d.nm, d.sn.value_or(""), d.i4.value_or("none"), d.i6.value_or("none"), d.dc.value_or(""),
            d.dt.value_or("")};
}

} // namespace

Discovery::Discovery(LocalHost local, DiscoveryTransport transport)
    : local_(std::move(local)), transport_(std::move(transport)) {}

// Asks for the targets on each call, so the list is as current as the transport makes it. False
// means only that the list could not be had: a send reports nothing back, and an empty list still
// counts as sent.
bool Discovery::broadcast(const std::string &datagram) {
    std::vector<BroadcastTarget> targets;
    if (!transport_.targets(targets))
        return false;
    for (const BroadcastTarget &target : targets)
        transport_.send(target, datagram);
    return true;
}

// Any type other than kPacketAra is sent as an SDA. When memory runs out part-way, the answers
// already sent stay sent and the result is false.
bool Discovery::answer_everywhere(int type) {
    std::vector<BroadcastTarget> targets;
    if (!transport_.targets(targets))
        return false;
    try {
        for (const BroadcastTarget &target : targets) {
            // The texts differ in their address, so they need different ids. With a shared id, a
            // receiver reached over two interfaces would drop the second address as a repeat.
            const uint16_t rd = datagram_random_id();
            const std::string datagram = type == kPacketAra ? datagram_ara(rd, local_, target.address)
                                                            : datagram_sda(rd, local_, target.address);
            transport_.send(target, datagram);
        }
    } catch (const std::bad_alloc &) {
        tul_log_error(kTag, type == kPacketAra ? "No memory for ARA buffer (%d): %s\n"
                                               : "No memory for SDA buffer (%d): %s\n",
                      ENOMEM, strerror(ENOMEM));
        return false;
    }
    return true;
}

// The id is remembered before type and keys are checked, so a faulty datagram that arrives over
// three interfaces is logged once and its two repeats are dropped silently. Only text without a
// usable id is logged each time.
void Discovery::receive(std::string_view text) {
    Datagram d;
    std::string error;
    if (!datagram_parse(text, d, error)) {
        tul_log_error(kTag, "%s", error.c_str());
        return;
    }
    if (repeats_.seen(d.rd))
        return;
    if (!d.pt) {
        tul_log_error(kTag, "Packet does not contain packet type parameter\n");
        return;
    }
    std::vector<std::string> errors;
    if (!datagram_check(d, errors)) {
        log_all(errors);
        return;
    }
    switch (*d.pt) {
    case kPacketArq:
        if (*d.nm == local_.name && !answer_everywhere(kPacketAra))
            tul_log_error(kTag, "Error while handling ARQ request\n");
        return;
    case kPacketAra:
        on_ara(d);
        return;
    case kPacketSdq:
        // An empty field in the query matches every module. Class "nimbra" with an empty type is
        // answered whatever the local type is, while a non-empty type must equal it exactly.
        if ((!d.dc->empty() && *d.dc != local_.device_class) || (!d.dt->empty() && *d.dt != local_.device_type))
            return;
        if (!answer_everywhere(kPacketSda))
            tul_log_error(kTag, "Error while handling SDQ request\n");
        return;
    case kPacketSda:
        on_sda(d);
        return;
    default:
        tul_log_error(kTag, "Unknown KVR-ND packet type: %d\n", static_cast<int>(*d.pt));
        return;
    }
}

// The first answer with the wanted name wins. Answers for other names, later duplicates and those
// arriving after the look-up has given up are ignored.
void Discovery::on_ara(const Datagram &d) {
    std::lock_guard lock(mutex_);
    if (!lookup_active_ || lookup_answered_ || *d.nm != lookup_name_)
        return;
    lookup_answer_ = answer_of(d);
    lookup_answered_ = true;
    answered_.notify_all();
}

// Writes straight into the vector of the caller waiting in discover(), which is why the mutex is
// held for the append. Answers are neither compared with the query nor merged: a host heard with
// two addresses adds two entries.
void Discovery::on_sda(const Datagram &d) {
    std::lock_guard lock(mutex_);
    if (!discovery_active_ || discovery_answers_ == nullptr)
        return;
    try {
        discovery_answers_->push_back(answer_of(d));
    } catch (const std::bad_alloc &) {
        tul_log_error(kTag, "No memory for a discovery answer\n");
    }
}

// Takes `lookup_serial_` for the whole call and `mutex_` only around the shared state, in that
// order. The state is set before the first send, so even an immediate answer finds the look-up
// active. `answer` is written only on success.
bool Discovery::lookup(const std::string &name, HostAnswer &answer) {
    std::lock_guard serial(lookup_serial_);
    std::unique_lock lock(mutex_);
    lookup_name_ = name;
    lookup_active_ = true;
    lookup_answered_ = false;
    // One id for every attempt: a module that got an earlier copy drops
    // the next ones.
    const std::string arq = datagram_arq(datagram_random_id(), name);
    bool ok = false;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        // The sends run unlocked so that on_ara() can store an answer meanwhile. Such an answer is
        // not lost although nobody is waiting yet: the predicate below is tested before the first
        // sleep.
        lock.unlock();
        const bool sent = broadcast(arq);
        lock.lock();
        if (!sent) {
            tul_log_error(kTag, "Could not broadcast ARQ request\n");
            break;
        }
        // The deadline is counted from the end of the sends. With the default of 300 ms, three
        // unanswered attempts wait 900 ms in total.
        const auto deadline = std::chrono::steady_clock::now() + attempt_wait;
        if (answered_.wait_until(lock, deadline, [&] { return lookup_answered_; })) {
            answer = lookup_answer_;
            ok = true;
            break;
        }
        tul_log_warning(kTag, "Timed out while lookup up hostname '%s' (%d/%d)\n", name.c_str(), attempt,
                        kAttempts);
    }
    // Cleared with the mutex held, so an answer that comes later is dropped by on_ara().
    lookup_active_ = false;
    return ok;
}

bool Discovery::discover(const std::string &device_class, const std::string &device_type,
                         std::vector<HostAnswer> &answers) {
    std::lock_guard serial(discovery_serial_);
    answers.clear();
    {
        // The vector is made known before the query goes out, and the mutex is released again so
        // that on_sda() can fill it during the wait.
        std::lock_guard lock(mutex_);
        discovery_answers_ = &answers;
        discovery_active_ = true;
    }
    // The number of modules that will answer is unknown, so the full time is always waited once
    // the query is out. A result of true with no answers means that nobody matched.
    const bool sent = broadcast(datagram_sdq(datagram_random_id(), device_class, device_type));
    if (sent)
        std::this_thread::sleep_for(collect);
    else
        tul_log_error(kTag, "Could not broadcast SDQ\n");
    // Waits for an append in progress. Once the pointer is cleared the receive thread no longer
    // touches the caller's vector, which may then be read without a lock.
    std::lock_guard lock(mutex_);
    discovery_active_ = false;
    discovery_answers_ = nullptr;
    return sent;
}
