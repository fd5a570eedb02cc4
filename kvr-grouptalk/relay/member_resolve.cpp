// Member addresses by resolve mechanism.
#include "relay/member_resolve.h"

#include "members/member_codes.h"
#include "relay/kvrnd_lookup.h"

#include <libtul/log.h>

#include <memory>
#include <new>

namespace {

// Turns a member record into the address text to connect to, choosing the route by the record's
// resolve mechanism. A stored address is reported before member_resolve returns, a DNS lookup runs
// on the libuv loop and reports from on_dns, and a discovery lookup reports through the callback
// handed to kvrnd_lookup. The IPv6 switch is shared state that on_dns reads when a result arrives,
// not when the lookup starts.
constexpr const char *kTag = "MEMBER-NETWORK";

bool g_ipv6 = false;

struct DnsLookup {
    uv_getaddrinfo_t req{};
    std::string hostname;
    ResolveDone done;
};

void on_dns(uv_getaddrinfo_t *req, int status, addrinfo *result) {
    // Takes back the heap object that member_resolve left with libuv, so each return below frees
    // it along with the result list.
    std::unique_ptr<DnsLookup> lookup(static_cast<DnsLookup *>(req->data));
    std::unique_ptr<addrinfo, decltype(&uv_freeaddrinfo)> owned(result, uv_freeaddrinfo);
    const char *host = lookup->hostname.c_str();
    // A cancelled lookup ends silently: the memory is released, but done is not called.
    if (status == UV_ECANCELED)
        return;
    if (status != 0) {
        tul_log_error(kTag, "DNS lookup for member '%s' has failed (%d): %s\n", host, -status, uv_strerror(status));
        lookup->done(false, "");
        return;
    }
    // The first usable entry wins, in resolver order. With IPv6 off, a list of one IPv6 and then
    // one IPv4 address yields the IPv4 one.
    for (const addrinfo *entry = result; entry != nullptr; entry = entry->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        if (entry->ai_family == AF_INET) {
            uv_ip4_name(reinterpret_cast<const sockaddr_in *>(entry->ai_addr), text, sizeof text);
        } else if (entry->ai_family == AF_INET6 && g_ipv6) {
            uv_ip6_name(reinterpret_cast<const sockaddr_in6 *>(entry->ai_addr), text, sizeof text);
        } else {
            continue;
        }
        lookup->done(true, text);
        return;
    }
    tul_log_error(kTag, "DNS lookup for member '%s' has not returned IPv4 or IPv6 address\n", host);
    lookup->done(false, "");
}

} // namespace

void member_resolve_set_ipv6(bool enabled) { g_ipv6 = enabled; }

bool member_resolve(uv_loop_t *loop, const MemberRecord &record, ResolveDone done) {
    switch (record.resolve_mechanism) {
    case kResolveStatic:
        // Runs inside this call, so the caller must be ready for done before member_resolve
        // returns.
        done(true, record.address);
        return true;
    case kResolveDns: {
        auto *lookup = new (std::nothrow) DnsLookup;
        if (lookup == nullptr)
            return false;
        lookup->hostname = record.hostname;
        lookup->done = std::move(done);
        // on_dns receives only the request, and finds its way back to the lookup through this
        // pointer.
        lookup->req.data = lookup;
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        // Asking for one socket type keeps the resolver from listing the same address once per
        // type.
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        const int rc = uv_getaddrinfo(loop, &lookup->req, on_dns, record.hostname.c_str(), nullptr, &hints);
        if (rc != 0) {
            tul_log_error(kTag, "Could not start DNS lookup for member '%s' (%d): %s\n", record.hostname.c_str(),
                          -rc, uv_strerror(rc));
            // on_dns will not run for a request that did not start, so the lookup is freed here.
            delete lookup;
            return false;
        }
        return true;
    }
    case kResolveDiscovery: {
        // The callback may run after the caller's record is gone, so it captures a copy of the
        // name.
        const std::string hostname = record.hostname;
        const bool started = kvrnd_lookup(loop, hostname, [hostname, done](bool ok, const std::string &ipv4) {
            if (!ok)
                tul_log_error(kTag, "Failed to lookup member '%s' IPv4 over KVRND\n", hostname.c_str());
            done(ok, ipv4);
        });
        if (!started)
            tul_log_error(kTag, "Could not start the kvr-network-discovery lookup\n");
        return started;
    }
    default:
        tul_log_error(kTag, "Member '%s' has no address to resolve\n", record.hostname.c_str());
        return false;
    }
}
