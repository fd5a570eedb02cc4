#pragma once

// What the controller's camera stream search says about an alias: the
// upstream URL and how to log in to it.
#include <string>

namespace aliasproxy {

enum StreamAuth { kAuthNone = 0, kAuthBasic = 1, kAuthDigest = 2, kAuthAny = 3 };

struct Upstream {
    std::string alias, url, username, password;
    int auth = kAuthNone;
};

// The lookup URL is set once, before the first connection.
void lookup_set_url(const std::string &url);
// POSTs {"alias": alias} to the lookup URL; false (logged) when the answer
// is not a usable stream.
bool lookup_alias(const std::string &alias, Upstream &out);
// Reads the lookup's answer (exposed for the fuzzer and the tests).
bool lookup_parse_answer(const std::string &body, long status, Upstream &out);
// Whether the URL is one the proxy may fetch: http or https only.
bool upstream_url_allowed(const std::string &url);
// The URL without its user information, for log lines.
std::string redacted_url(const std::string &url);

} // namespace aliasproxy
