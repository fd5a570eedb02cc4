#include "connection.h"

#include "upstream/fetch.h"
#include "upstream/lookup.h"

#include <libtul/log.h>

#include <http_parser.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

namespace aliasproxy {
namespace {

constexpr const char *kTag = "NETWORK";
constexpr std::size_t kBufferSize = 81920;
// A client that sends no complete head, or takes no data, in this long is
// let go.
constexpr int kClientTimeoutSeconds = 30;

struct HeadParse {
    std::string url;
    bool complete = false;
};

int on_url(http_parser *parser, const char *at, size_t length) {
    auto *head = static_cast<HeadParse *>(parser->data);
    if (head->url.size() + length > kBufferSize)
        return 1;
    head->url.append(at, length);
    return 0;
}

int on_message_complete(http_parser *parser) {
    static_cast<HeadParse *>(parser->data)->complete = true;
    http_parser_pause(parser, 1); // one request at a time
    return 0;
}

} // namespace

HeadState parse_request_head(const char *data, std::size_t len, RequestHead &out) {
    http_parser parser;
    http_parser_init(&parser, HTTP_REQUEST);
    HeadParse head;
    parser.data = &head;
    http_parser_settings settings;
    http_parser_settings_init(&settings);
    settings.on_url = on_url;
    settings.on_message_complete = on_message_complete;
    const size_t consumed = http_parser_execute(&parser, &settings, data, len);
    if (!head.complete) {
        if (consumed < len || HTTP_PARSER_ERRNO(&parser) != HPE_OK)
            return HeadState::invalid;
        return HeadState::incomplete;
    }
    http_parser_url url;
    http_parser_url_init(&url);
    if (http_parser_parse_url(head.url.data(), head.url.size(), 0, &url) != 0) {
        tul_log_error(kTag, "Received invalid URL from the downstream client\n");
        return HeadState::invalid;
    }
    if (!(url.field_set & (1 << UF_PATH)) || url.field_data[UF_PATH].len < 1)
        return HeadState::invalid;
    out.alias = head.url.substr(url.field_data[UF_PATH].off + 1u, url.field_data[UF_PATH].len - 1u);
    out.consumed = consumed;
    out.keep_alive = http_should_keep_alive(&parser) != 0;
    return HeadState::complete;
}

void serve_connection(int fd) {
    tul_log_debug(kTag, "Accepted new client connection\n");
    timeval timeout{kClientTimeoutSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    std::vector<char> buffer;
    try {
        buffer.resize(kBufferSize);
    } catch (const std::bad_alloc &) {
        tul_log_error(kTag, "Could not reserve memory for the downstream buffer (%d): %s\n", ENOMEM, strerror(ENOMEM));
        close(fd);
        return;
    }
    std::size_t filled = 0;
    for (;;) {
        RequestHead request;
        HeadState state = filled > 0 ? parse_request_head(buffer.data(), filled, request) : HeadState::incomplete;
        while (state == HeadState::incomplete && filled < buffer.size()) {
            const ssize_t n = recv(fd, buffer.data() + filled, buffer.size() - filled, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK)
                    tul_log_error(kTag, "Could not receive data from downstream client (%d): %s\n", errno,
                                  strerror(errno));
                close(fd);
                return;
            }
            if (n == 0) {
                close(fd);
                return;
            }
            filled += static_cast<std::size_t>(n);
            state = parse_request_head(buffer.data(), filled, request);
        }
        if (state != HeadState::complete) {
            tul_log_error(kTag, "There was an error while parsing the incoming request\n");
            break;
        }
        tul_log_debug(kTag, "Client headers received\n");
        tul_log_info(kTag, "Connecting to alias '%s'\n", request.alias.c_str());
        Upstream upstream;
        if (request.alias.empty() || !lookup_alias(request.alias, upstream))
            break;
        const FetchResult result = fetch_to_client(upstream, fd);
        if (!result.reusable || !request.keep_alive)
            break;
        // The next request on the connection, with what already came of it.
        std::memmove(buffer.data(), buffer.data() + request.consumed, filled - request.consumed);
        filled -= request.consumed;
    }
    close(fd);
}

} // namespace aliasproxy
