#include "options.h"

#include <libtul/log.h>

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace aliasproxy {
namespace {

void usage(const char *program) {
    std::printf("\nUsage: %s -p <listen_port> -d <alias backend url>[options]:\n", program);
    std::printf("  -h Print this usage info\n");
    std::printf("  -p The port to listen on\n");
    std::printf("  -d The URL to resolve aliases to server info\n");
    std::printf("  -c The most clients served at once (default 256)\n\n");
}

bool to_long(const char *text, long &out) {
    errno = 0;
    char *end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text) {
        tul_log_error("HELPER", "Could not convert '%s' to an integer as there are no numbers in the string\n", text);
        return false;
    }
    if (*end != '\0') {
        tul_log_error("HELPER", "Could not convert '%s' to an integer: extra characters at end of input: '%s'\n", text,
                      end);
        return false;
    }
    if (errno == ERANGE) {
        tul_log_error("HELPER", "Could not convert '%s' to an integer: out of range for type long\n", text);
        return false;
    }
    out = value;
    return true;
}

} // namespace

bool options_parse(int argc, char **argv, Options &out) {
    long port = -1;
    bool have_port = false;
    int option;
    while ((option = getopt(argc, argv, "hp:d:c:")) != -1) {
        switch (option) {
        case 'p': have_port = to_long(optarg, port); break;
        case 'd': out.lookup_url = optarg; break;
        case 'c': {
            long clients = 0;
            if (to_long(optarg, clients) && clients > 0 && clients <= 4096)
                out.max_clients = static_cast<unsigned>(clients);
            break;
        }
        default: usage(argv[0]); break;
        }
    }
    if (!have_port || out.lookup_url.empty()) {
        usage(argv[0]);
        return false;
    }
    if (port < 1 || port > 65535) {
        tul_log_error("HELPER", "The listen port must be in the range [1, %d]\n", 65535);
        return false;
    }
    out.port = static_cast<uint16_t>(port);
    return true;
}

} // namespace aliasproxy
