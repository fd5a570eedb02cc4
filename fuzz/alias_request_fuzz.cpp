// What reaches the camera proxy from outside: a client's request head and
// the stream search's answer.
#include "net/connection.h"
#include "upstream/lookup.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *text = reinterpret_cast<const char *>(data);
    aliasproxy::RequestHead head;
    if (aliasproxy::parse_request_head(text, size, head) == aliasproxy::HeadState::complete &&
        (head.consumed > size || head.alias.size() > size))
        std::abort();
    aliasproxy::Upstream upstream;
    if (aliasproxy::lookup_parse_answer(std::string(text, size), 200, upstream) &&
        !aliasproxy::upstream_url_allowed(upstream.url))
        std::abort();
    aliasproxy::redacted_url(std::string(text, size));
    return 0;
}
