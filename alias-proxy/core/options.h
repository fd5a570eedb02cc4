#pragma once

#include <cstdint>
#include <string>

namespace aliasproxy {

struct Options {
    uint16_t port = 0;
    std::string lookup_url;
    unsigned max_clients = 256;
};

// -p <port> -d <lookup url> [-c <max clients>]; -h or an unknown option
// prints the usage and parsing goes on. False (usage printed or the reason
// logged) when the port or the URL is missing or wrong.
bool options_parse(int argc, char **argv, Options &out);

} // namespace aliasproxy
