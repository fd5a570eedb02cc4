// One HTTP connection: buffering until a request is complete, parsing in
// place, routing, middlewares, the handler and the answer; pipelined
// requests are answered one after the other.
#include "serv_http.h"

#include "network_internal.h"
#include "serv_internal.h"

#include <libtul/log.h>
#include <libtul/network.h>
#include <libtul/types.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

namespace tul::serv {

namespace {

// Drives one HTTP connection as a state machine fed by the network loop: feed() runs the parser
// over new bytes, the callbacks note where each part lies, and a complete message is routed,
// handled and answered before the next one is looked at. Reading pauses while a worker runs the
// handler or an answer is still queued; finish() and drained() resume with the bytes kept
// meanwhile. Each step ends in an Outcome, which http_outcome() turns into keeping, draining,
// closing or handing the socket to the WebSocket loop. Slices into the message hold only until its
// bytes move, hence the offsets.
constexpr const char *kTag = "SERV";
constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
// How long a refused client may go on sending before it is cut off.
constexpr int64_t kLingerMs = 2000;

// The pointer is put there by reset_parse(), since http_parser_init is followed by it each time.
HttpConn *self(http_parser *parser) { return static_cast<HttpConn *>(parser->data); }

// HEAD shares the code of GET so that it finds the same routes; the places that send an answer
// look at parser_.method to tell the two apart.
uint32_t method_code(unsigned method) {
    switch (method) {
    case HTTP_GET:
    case HTTP_HEAD: return TUL_SERV_GET; // the body of the answer is left out
    case HTTP_PUT: return TUL_SERV_PUT;
    case HTTP_POST: return TUL_SERV_POST;
    case HTTP_DELETE: return TUL_SERV_DELETE;
    default: return TUL_SERV_METHOD_OTHER;
    }
}

// A value decoded in place ends at the terminator the decoder wrote.
tul_str decode(tul_str value) {
    // Overwrites the message bytes, so a value may be decoded only once and only after the last
    // use of its encoded form. "a%20b" with length 5 becomes "a b" with length 3.
    if (value.ptr == nullptr || value.len <= 0)
        return value;
    char *text = const_cast<char *>(value.ptr);
    tul_type_url_decode(text, value.len);
    value.len = static_cast<int32_t>(strnlen(text, static_cast<size_t>(value.len)));
    return value;
}

tul_str slice(std::string_view text) { return tul_str{text.data(), static_cast<int32_t>(text.size())}; }

// Null and empty slices both become an empty view, so the loops over targets and cookies need no
// null test.
std::string_view view(const tul_str &text) {
    if (text.ptr == nullptr || text.len <= 0)
        return std::string_view();
    return std::string_view(text.ptr, static_cast<size_t>(text.len));
}

// A field name is a token: no white space, no separators.
bool is_tchar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return c != '\0' && std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The lengths are compared first, so a header that merely starts with the wanted name does not
// match.
bool equal_nocase(std::string_view a, const char *b) {
    const size_t n = strlen(b);
    return a.size() == n && tul_type_tulstrequal_nocase(a.data(), static_cast<int32_t>(n), b, static_cast<int32_t>(n));
}

} // namespace

// Built once on first use and shared by all connections, which is possible because the callbacks
// find their connection through parser->data.
const http_parser_settings &HttpConn::settings() {
    static const http_parser_settings callbacks = [] {
        http_parser_settings s{};
        s.on_url = on_url;
        s.on_header_field = on_header_field;
        s.on_header_value = on_header_value;
        s.on_headers_complete = on_headers_complete;
        s.on_body = on_body;
        s.on_message_complete = on_message_complete;
        return s;
    }();
    return callbacks;
}

// The callbacks keep offsets from the message's first byte: the bytes may
// move to the connection's buffer, and that buffer may grow, between reads.
int HttpConn::on_url(http_parser *parser, const char *at, size_t len) {
    HttpConn *c = self(parser);
    // A target split over several reads arrives in pieces; each piece follows the last one and
    // lengthens the span.
    c->extend(c->target_span_, at, len);
    if (static_cast<uint64_t>(c->target_span_.len) > server().max_target) {
        // A callback that returns -1 stops the parser with an error. reject_ keeps the status, so
        // feed() can tell this refusal from a malformed request.
        c->reject_ = 414;
        return -1;
    }
    return 0;
}

int HttpConn::on_header_field(http_parser *parser, const char *at, size_t len) {
    HttpConn *c = self(parser);
    // in_field_ still set means no value came since the last piece of a name, so an adjacent piece
    // continues that name: "Con" and "tent-Type" from two reads make one header. Otherwise a new
    // pair begins.
    if (c->in_field_ && !c->header_spans_.empty() && c->extend(c->header_spans_.back().first, at, len, true))
        return 0;
    try {
        c->header_spans_.emplace_back(Span{}, Span{});
    } catch (const std::bad_alloc &) {
        tul_log_error(kTag, "No memory for HTTP request (%d): %s\n", ENOMEM, strerror(ENOMEM));
        return -1;
    }
    c->extend(c->header_spans_.back().first, at, len);
    c->in_field_ = true;
    return 0;
}

int HttpConn::on_header_value(http_parser *parser, const char *at, size_t len) {
    HttpConn *c = self(parser);
    if (c->header_spans_.empty())
        return 0;
    Span &value = c->header_spans_.back().second;
    // The first piece of a value starts a fresh span, later pieces extend it. Clearing in_field_
    // below tells on_header_field that the next name opens a new pair.
    if (c->in_field_)
        value = Span{};
    c->extend(value, at, len);
    c->in_field_ = false;
    return 0;
}

// Route, guard and body limit are decided here, before a byte of the body
// is kept.
int HttpConn::on_headers_complete(http_parser *parser) {
    HttpConn *c = self(parser);
    c->headers_done_ = true;
    // The slices are needed now for the checks, though they hold only for this call:
    // prepare_request() builds them again once the message is complete.
    if (!c->rebase_headers())
        return -1;
    if (const int32_t status = c->check_framing(); status != 0) {
        c->reject_ = status;
        return -1;
    }
    tul_str expect;
    tul_type_kv_pair_get_string(&expect, &c->req_.headers, "expect");
    c->expect_continue_ = expect.ptr != nullptr && tul_type_tulstrequal_nocase(expect.ptr, expect.len, "100-continue", 12);
    // An upgrade request is not routed here; feed() passes it to upgrade() when the message is
    // complete.
    if (parser->upgrade)
        return 0;
    c->check_head();
    // Without a body the answer goes out as usual, and the connection
    // stays; a body would have to be read to keep the connection in step.
    if (c->head_answered_ && c->body_follows()) {
        // A negative status tells refuse() that the answer already stands in res_.
        c->reject_ = -1;
        return -1;
    }
    return 0;
}

int HttpConn::on_body(http_parser *parser, const char *at, size_t len) {
    HttpConn *c = self(parser);
    c->body_bytes_ += len;
    // Counted before anything is stored, so this also bounds chunked bodies, whose size is not
    // known from the head.
    if (c->body_bytes_ > c->body_limit_) {
        c->too_large_ = true;
        return -1;
    }
    // The first piece sets the span and adjacent ones extend it, so a plain body is never copied
    // here. Once gathering has begun, later pieces are appended in any case.
    if (!c->body_copied_ && c->extend(c->body_span_, at, len, c->body_span_.len >= 0))
        return 0;
    // Chunks are separated by their size lines: gather them.
    try {
        // What the span covers so far goes in first. For the chunks "Wiki" and "pedia" the size
        // line between them breaks adjacency: chunked_ becomes "Wiki", then "Wikipedia".
        if (!c->body_copied_)
            c->chunked_.assign(c->base_ + c->body_span_.off, static_cast<size_t>(c->body_span_.len));
        c->body_copied_ = true;
        c->chunked_.append(at, len);
    } catch (const std::bad_alloc &) {
        tul_log_error(kTag, "No memory for HTTP request (%d): %s\n", ENOMEM, strerror(ENOMEM));
        return -1;
    }
    return 0;
}

int HttpConn::on_message_complete(http_parser *parser) {
    HttpConn *c = self(parser);
    c->complete_ = true;
    // Asked for now because the answer depends on parser state that reset_parse() wipes before the
    // next message.
    c->keep_alive_ = http_should_keep_alive(parser) != 0;
    // Stop right after this message: the bytes behind it are the next one.
    http_parser_pause(parser, 1);
    return 0;
}

// Sets or extends the span with the bytes at; with only_contiguous, false
// (and nothing changed) when they do not follow the span.
bool HttpConn::extend(Span &span, const char *at, size_t len, bool only_contiguous) {
    // at has to lie in the same block as base_, which feed() sets before each run of the parser. A
    // negative length marks a span that was not set yet, and zero a part that is present but
    // empty.
    const auto offset = static_cast<size_t>(at - base_);
    if (span.len >= 0 && span.off + static_cast<size_t>(span.len) == offset) {
        span.len += static_cast<int32_t>(len);
        return true;
    }
    if (only_contiguous)
        return false;
    span = Span{offset, static_cast<int32_t>(len)};
    return true;
}

tul_str HttpConn::to_str(const Span &span) const {
    if (span.len < 0)
        return tul_str{nullptr, 0};
    return tul_str{base_ + span.off, span.len};
}

// Turns the offsets into slices of the bytes at base_. It has to run again whenever those bytes
// may have moved. A header without a value gets an empty text instead of a null one.
bool HttpConn::rebase_headers() {
    try {
        headers_.clear();
        for (const auto &[name, value] : header_spans_)
            headers_.push_back(tul_kv_pair{to_str(name), value.len >= 0 ? to_str(value) : tul_str{"", 0}});
    } catch (const std::bad_alloc &) {
        tul_log_error(kTag, "No memory for HTTP request (%d): %s\n", ENOMEM, strerror(ENOMEM));
        return false;
    }
    req_.headers = tul_kv_pair_array{headers_.data(), static_cast<uint32_t>(headers_.size())};
    return true;
}

// Prepares for the next message on the same connection. The buffered bytes, res_ and
// continue_sent_ are left alone, so the callers deal with those; values still needed afterwards,
// such as keep_alive_, have to be copied first.
void HttpConn::reset_parse() {
    http_parser_init(&parser_, HTTP_REQUEST);
    parser_.data = this;
    target_span_ = Span{};
    header_spans_.clear();
    body_span_ = Span{};
    headers_.clear();
    query_.clear();
    cookies_.clear();
    params_.clear();
    route_ = nullptr;
    fallback_ = false;
    capture_spans_.clear();
    body_limit_ = server().max_body;
    head_answered_ = false;
    reject_ = 0;
    in_field_ = false;
    complete_ = false;
    keep_alive_ = false;
    headers_done_ = false;
    too_large_ = false;
    expect_continue_ = false;
    body_copied_ = false;
    body_bytes_ = 0;
    chunked_.clear();
    // The parsed body belongs to the request and must be released before the struct is cleared.
    // make_job() sets the pointer to null when it hands the body to a job.
    json_object_put(req_.json);
    req_ = tul_serv_req{};
}

// Splits the target at the first '?'. "/a/?x=1&y&&z=%41" gives the raw path "/a/", the path "/a",
// and the pairs x="1", y="" and z="A"; empty pairs are dropped. Values are decoded in place, keys
// stay as sent.
void HttpConn::split_target() {
    query_.clear();
    const std::string_view target = view(to_str(target_span_));
    const size_t mark = target.find('?');
    const std::string_view path = target.substr(0, mark);
    req_.path = slice(path);
    req_.raw_path = req_.path;
    // One trailing slash is dropped so that "/a/" finds the route of "/a"; the root "/" is kept.
    if (req_.path.len > 1 && path.back() == '/')
        --req_.path.len;
    if (mark != std::string_view::npos) {
        std::string_view rest = target.substr(mark + 1);
        while (!rest.empty()) {
            const size_t amp = rest.find('&');
            const std::string_view pair = rest.substr(0, amp);
            if (!pair.empty()) {
                const size_t eq = pair.find('=');
                tul_str key = slice(pair.substr(0, eq));
                tul_str value = eq != std::string_view::npos ? decode(slice(pair.substr(eq + 1)))
                                                             : tul_str{pair.data() + pair.size(), 0};
                query_.push_back(tul_kv_pair{key, value});
            }
            rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        }
    }
    req_.query = tul_kv_pair_array{query_.data(), static_cast<uint32_t>(query_.size())};
}

// Splits the cookie header at ';' and skips spaces before each item: "a=1; b" gives a="1" and
// b="". Values are not decoded, so calling this from both check_head() and prepare_request() does
// no harm to the bytes.
void HttpConn::parse_cookies() {
    tul_str header;
    tul_type_kv_pair_get_string(&header, &req_.headers, "cookie");
    cookies_.clear();
    std::string_view rest = view(header);
    while (!rest.empty()) {
        if (rest.front() == ' ') {
            rest.remove_prefix(1);
            continue;
        }
        const size_t semi = rest.find(';');
        const std::string_view item = rest.substr(0, semi);
        if (!item.empty()) {
            const size_t eq = item.find('=');
            tul_str name = slice(item.substr(0, eq));
            tul_str value = eq != std::string_view::npos ? slice(item.substr(eq + 1)) : tul_str{item.data() + item.size(), 0};
            cookies_.push_back(tul_kv_pair{name, value});
        }
        rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    }
    req_.cookies = tul_kv_pair_array{cookies_.data(), static_cast<uint32_t>(cookies_.size())};
}

// Builds the whole request view over the final position of the bytes. It runs once per message,
// because split_target() decodes in place. base_ has to be current, which is the case right after
// the parser ran.
void HttpConn::prepare_request(const tul_network_conn *conn) {
    rebase_headers();
    split_target();
    parse_cookies();
    req_.body = body_copied_ ? tul_str{chunked_.data(), static_cast<int32_t>(chunked_.size())} : to_str(body_span_);
    req_.method = method_code(parser_.method);
    copy_peer(conn);
}

void HttpConn::copy_peer(const tul_network_conn *conn) {
    // An address that would not fit is left out, and peer_len then stays zero from the cleared
    // request.
    if (conn != nullptr && conn->peer_len > 0 && conn->peer_len <= sizeof req_.peer) {
        memcpy(&req_.peer, &conn->peer, conn->peer_len);
        req_.peer_len = conn->peer_len;
    }
}

// Returns 0 when the framing headers are acceptable, else the status to refuse with. It runs
// before the body is touched, as these headers decide where the body ends and the next request
// begins.
int32_t HttpConn::check_framing() const {
    bool transfer_encoding = false, content_length = false;
    for (const tul_kv_pair &pair : headers_) {
        const std::string_view name = view(pair.key);
        // "Content-Length : 4" must not be read as a length by one party
        // and as another header by the next.
        if (name.empty() || !std::all_of(name.begin(), name.end(), is_tchar))
            return 400;
        transfer_encoding = transfer_encoding || equal_nocase(name, "transfer-encoding");
        content_length = content_length || equal_nocase(name, "content-length");
    }
    const bool before_1_1 = parser_.http_major < 1 || (parser_.http_major == 1 && parser_.http_minor == 0);
    // Both headers together could be read as two different lengths, and chunked transfer does not
    // exist in HTTP/1.0, so either case gives 400.
    if (transfer_encoding && (content_length || before_1_1))
        return 400;
    return 0;
}

bool HttpConn::body_follows() const {
    // ULLONG_MAX is the parser's mark for a message without a Content-Length header.
    return (parser_.flags & F_CHUNKED) != 0 || (parser_.content_length != ULLONG_MAX && parser_.content_length > 0);
}

// With the head complete: the route, the head middlewares and the body
// limit. A refusal leaves head_answered_ set and the answer in res_.
void HttpConn::check_head() {
    Server &s = server();
    // Assumed refused from the start: each early return leaves the flag set with its answer in
    // res_, and only the two ways that let the request go on clear it and release res_.
    head_answered_ = true;
    res_preset(&res_);
    if (!s.started.load() || !s.rest || s.rest->empty()) {
        res_error(&res_, 500);
        return;
    }
    const uint32_t method = method_code(parser_.method);
    if (method == TUL_SERV_METHOD_OTHER) {
        res_error(&res_, 501);
        return;
    }
    const std::string_view target = view(to_str(target_span_));
    // Nothing is decoded here, because split_target() reads the same bytes again later.
    const std::string_view raw = target.substr(0, target.find('?'));
    tul_str path = slice(raw);
    if (path.len > 1 && raw.back() == '/')
        --path.len;
    const auto *route = static_cast<const RestRoute *>(
        s.rest->match(path.ptr, static_cast<size_t>(path.len), rest_method_bit(method), captures_));
    if (route == nullptr) {
        // GET and HEAD that no route takes go to the fallback once complete.
        if (s.fallback != nullptr && method == TUL_SERV_GET) {
            fallback_ = true;
            res_release(&res_);
            head_answered_ = false;
            return;
        }
        res_error(&res_, 404);
        return;
    }
    for (const Capture &capture : captures_) {
        Span value{0, 0};
        // The match gives pointers into the present bytes, but the body may still make them move,
        // so offsets are stored and route() turns them back into slices.
        if (capture.value.ptr != nullptr)
            value = Span{static_cast<size_t>(capture.value.ptr - base_), capture.value.len};
        capture_spans_.emplace_back(capture.name, value);
    }
    route_ = route;
    // A route's own limit replaces the server-wide one set by reset_parse(), whether it is smaller
    // or larger; zero keeps the server's.
    if (route->max_body > 0)
        body_limit_ = route->max_body;
    // These middlewares see method, path, headers, cookies and peer. Query, parameters and body
    // are not filled in yet.
    if (s.head_middlewares != nullptr) {
        req_.method = method;
        req_.path = path;
        req_.raw_path = slice(raw);
        parse_cookies();
        copy_peer(conn_);
        res_.status = 200;
        const bool pass = run_head_middlewares(&req_, &res_);
        // The cookie slices must not outlive this call, as the bytes can move before the message
        // is complete; prepare_request() parses them anew.
        cookies_.clear();
        req_.cookies = tul_kv_pair_array{};
        if (!pass)
            return;
    }
    // A declared length is refused before the body arrives: with a limit of 1000, "Content-Length:
    // 1500" gives 413 at once. Chunked bodies are left to the count in on_body().
    if (!(parser_.flags & F_CHUNKED) && parser_.content_length != ULLONG_MAX && parser_.content_length > body_limit_) {
        res_error(&res_, 413);
        return;
    }
    res_release(&res_);
    head_answered_ = false;
}

// Steps of one complete request up to its middlewares; res_ holds the
// answer when nothing is left to run.
bool HttpConn::route() {
    // Has to come before res_preset(), which would replace the answer that check_head() left in
    // res_.
    if (head_answered_)
        return false;
    res_preset(&res_);
    if (fallback_) {
        // The fallback starts from 404 and may change the status; if it returns false, an error
        // answer with the status it left is made.
        res_.status = 404;
        if (!server().fallback(&req_, &res_))
            res_error(&res_, res_.status);
        return false;
    }
    const RestRoute *route = route_;
    if (route == nullptr) {
        res_error(&res_, 500);
        return false;
    }
    for (const auto &[name, value] : capture_spans_)
        params_.push_back(tul_kv_pair{name, decode(to_str(value))});
    req_.params = tul_kv_pair_array{params_.data(), static_cast<uint32_t>(params_.size())};
    // GET and HEAD requests need no body even on a JSON route. For the others a missing body
    // counts like one that does not parse, and the handler never sees a null document.
    if (route->json && req_.method != TUL_SERV_GET) {
        req_.json = req_.body.ptr != nullptr ? tul_type_json_parse(req_.body.ptr, req_.body.len) : nullptr;
        if (req_.json == nullptr) {
            res_error(&res_, 400);
            return false;
        }
    }
    res_.status = 200;
    return true;
}

// Without workers, or for routes marked on_loop, the handler runs directly on the network loop and
// holds up its other connections meanwhile.
bool HttpConn::offload() const { return route_ != nullptr && !route_->on_loop && workers_running(); }

namespace {

// Points a slice of the message (or of the gathered chunked body) into the
// job's copies; slices elsewhere (route patterns, constants) stay.
struct Rebase {
    const char *from;
    size_t len;
    const char *to;
    const std::string *chunked_from;
    const std::string *chunked_to;

    tul_str operator()(tul_str text) const {
        if (text.ptr == nullptr)
            return text;
        // The end is included: an empty value, as of a trailing "?x", points just past its text
        // and may sit at the very end of the range. For a message at 1000 copied to 5000, a slice
        // at 1010 moves to 5010.
        if (text.ptr >= from && text.ptr <= from + len)
            text.ptr = to + (text.ptr - from);
        else if (!chunked_from->empty() && text.ptr >= chunked_from->data() &&
                 text.ptr <= chunked_from->data() + chunked_from->size())
            text.ptr = chunked_to->data() + (text.ptr - chunked_from->data());
        return text;
    }
    void pairs(const std::vector<tul_kv_pair> &in, std::vector<tul_kv_pair> &out, tul_kv_pair_array &array) const {
        out.clear();
        for (const tul_kv_pair &pair : in)
            out.push_back(tul_kv_pair{(*this)(pair.key), (*this)(pair.value)});
        array = tul_kv_pair_array{out.data(), static_cast<uint32_t>(out.size())};
    }
};

} // namespace

// Copies the message and its slices so that a worker can use them while the connection's buffer
// moves on to later bytes.
std::shared_ptr<Job> HttpConn::make_job(const char *from, size_t len) {
    auto job = std::make_shared<Job>();
    // A plain back pointer; the destructor of the connection clears it, and job_done() then drops
    // the answer.
    job->http = this;
    job->loop = conn_ != nullptr ? conn_->loop : nullptr;
    job->route = route_;
    job->bytes.assign(from, from + len);
    job->chunked = chunked_;
    // Takes the addresses of the job's own copies, so bytes and chunked must not be changed from
    // here on.
    const Rebase rebase{from, len, job->bytes.data(), &chunked_, &job->chunked};
    job->req = req_;
    job->req.path = rebase(req_.path);
    job->req.raw_path = rebase(req_.raw_path);
    job->req.body = rebase(req_.body);
    rebase.pairs(headers_, job->headers, job->req.headers);
    rebase.pairs(query_, job->query, job->req.query);
    rebase.pairs(cookies_, job->cookies, job->req.cookies);
    rebase.pairs(params_, job->params, job->req.params);
    job->head_only = parser_.method == HTTP_HEAD;
    job->keep_alive = keep_alive_;
    // The parsed body and the preset answer go with it.
    req_.json = nullptr;
    job->res = res_;
    // Both are cleared here because the job has them now; otherwise reset_parse() and
    // res_release() would release them a second time.
    res_ = tul_serv_res{};
    return job;
}

// Stops reading after a message and keeps the bytes behind it. The caller must have reset the
// parser already, as the kept bytes start a new message and are parsed from offset zero. own tells
// whether from lies inside buffer_.
HttpConn::Outcome HttpConn::pause(tul_network_conn *conn, const char *from, size_t len, bool own) {
    try {
        keep(from, len, own);
    } catch (const std::bad_alloc &) {
        tul_log_error(kTag, "No memory for HTTP request (%d): %s\n", ENOMEM, strerror(ENOMEM));
        return Outcome::Close;
    }
    parsed_ = 0;
    needed_ = 0;
    if (conn != nullptr) {
        // The handler or the client's reading takes the time now: the
        // write time-out watches the latter.
        conn->deadline_ms = 0;
        tul::net::set_reading(conn, false);
    }
    return Outcome::Keep;
}

// Ends the connection after a protocol or limit error. The rest of the input can't be split into
// messages any more, so the buffer is given up and feed() ignores whatever follows.
HttpConn::Outcome HttpConn::refuse(tul_network_conn *conn, int32_t status) {
    bool sent;
    if (status < 0) {
        sent = res_send(conn, &res_, false, parser_.method == HTTP_HEAD);
        res_release(&res_);
    } else {
        sent = answer(conn, status, false);
    }
    // Only after sending, since the line above still looks at the parser's method.
    reset_parse();
    buffer_.clear();
    buffer_.shrink_to_fit();
    parsed_ = 0;
    needed_ = 0;
    if (!sent)
        return Outcome::Close;
    draining_ = true;
    return Outcome::Drain;
}

bool HttpConn::answer(tul_network_conn *conn, int32_t status, bool keep_alive) {
    // res_ may still hold a half-built answer, which has to be released before the new one is set
    // up.
    res_release(&res_);
    res_preset(&res_);
    res_error(&res_, status);
    bool sent = res_send(conn, &res_, keep_alive, false);
    res_release(&res_);
    return sent;
}

void HttpConn::keep(const char *from, size_t len, bool own) {
    if (own) {
        // The kept bytes are the tail of the buffer itself.
        memmove(buffer_.data(), from, len);
        buffer_.resize(len);
    } else {
        buffer_.assign(from, from + len);
    }
}

// partial means a message has begun. Otherwise the connection is idle, and the full timeout runs
// from now for the next request. A deadline of zero stands for none.
void HttpConn::set_deadline(tul_network_conn *conn, bool partial) {
    if (conn == nullptr)
        return;
    const int64_t timeout = server().request_timeout_ms;
    const int64_t now = tul_network_now_ms();
    if (!partial) {
        head_started_ms_ = 0;
        conn->deadline_ms = timeout > 0 ? now + timeout : 0;
        return;
    }
    if (head_started_ms_ == 0)
        head_started_ms_ = now;
    // Each read moves the deadline on, which suits a body that is still flowing. For the head the
    // first bytes set the limit: with a timeout of 10000 ms, a byte arriving 9000 ms after the
    // start still leaves the deadline at 10000, not 19000.
    int64_t deadline = now + timeout;
    // A head trickling in byte by byte still has to be complete in time.
    if (!headers_done_ && head_started_ms_ + timeout < deadline)
        deadline = head_started_ms_ + timeout;
    conn->deadline_ms = timeout > 0 ? deadline : 0;
}

// A message that is not complete keeps its bytes in the buffer and its
// parser state: later reads are parsed from where the parser stopped.
HttpConn::Outcome HttpConn::feed(tul_network_conn *conn, uint8_t *bytes, size_t len) {
    const Server &s = server();
    conn_ = conn;
    // Refused and answered: what still comes is dropped unread.
    if (draining_)
        return Outcome::Keep;
    // Reading is paused meanwhile; what came in the same read waits.
    if (job_ || waiting_drain_) {
        try {
            buffer_.insert(buffer_.end(), bytes, bytes + len);
        } catch (const std::bad_alloc &) {
            tul_log_error(kTag, "No memory for HTTP request (%d): %s\n", ENOMEM, strerror(ENOMEM));
            return Outcome::Close;
        }
        return Outcome::Keep;
    }
    // An empty buffer means no message is under way: the parser starts anew and works directly on
    // the caller's bytes, so a request that arrives whole is not copied into the buffer.
    const bool own = !buffer_.empty();
    size_t start = 0; // of the current message
    size_t parse_at = 0;
    if (own) {
        try {
            buffer_.insert(buffer_.end(), bytes, bytes + len);
        } catch (const std::bad_alloc &) {
            tul_log_error(kTag, "No memory for HTTP request (%d): %s\n", ENOMEM, strerror(ENOMEM));
            buffer_.clear();
            return Outcome::Close;
        }
        // A body still on its way: nothing to parse yet.
        if (needed_ > buffer_.size()) {
            set_deadline(conn, true);
            return Outcome::Keep;
        }
        // Bytes before parsed_ went through the parser already; giving them to it again would
        // corrupt its state.
        parse_at = parsed_;
    } else {
        reset_parse();
    }
    char *data = own ? buffer_.data() : reinterpret_cast<char *>(bytes);
    const size_t size = own ? buffer_.size() : len;
    needed_ = 0;
    while (parse_at < size) {
        // Must follow every change of data or start, because the callbacks compute their offsets
        // from it.
        base_ = data + start;
        const size_t parsed = http_parser_execute(&parser_, &settings(), data + parse_at, size - parse_at);
        const auto error = HTTP_PARSER_ERRNO(&parser_);
        // complete_ is what counts: on_message_complete() pauses the parser, which then reports
        // HPE_PAUSED although nothing is wrong.
        if (complete_ && (error == HPE_PAUSED || error == HPE_OK)) {
            if (parser_.upgrade)
                return upgrade(conn);
            prepare_request(conn);
            // The first byte behind this message, where a pipelined request would begin.
            const size_t end = parse_at + parsed;
            if (route()) {
                if (offload()) {
                    std::shared_ptr<Job> job = make_job(data + start, end - start);
                    if (workers_submit(job)) {
                        job_ = std::move(job);
                        // The slices still point into bytes that pause() is about to move, so they
                        // are dropped first; the job has its own copies.
                        reset_parse();
                        continue_sent_ = false;
                        return pause(conn, data + end, size - end, own);
                    }
                    // The workers did not take the job, so the answer comes back and goes out as
                    // 503 on the ordinary path below, which may keep the connection.
                    res_ = job->res;
                    job->res = tul_serv_res{};
                    res_error(&res_, 503);
                } else if (run_middlewares(&req_, &res_)) {
                    route_->handler(&req_, &res_);
                }
            }
            const bool head_only = parser_.method == HTTP_HEAD;
            const bool sent = res_send(conn, &res_, keep_alive_, head_only);
            res_release(&res_);
            // Saved because reset_parse() clears it.
            const bool keep_alive = keep_alive_;
            reset_parse();
            continue_sent_ = false;
            if (!sent || !keep_alive)
                return Outcome::Close;
            start = end;
            parse_at = start;
            // While the client has not taken the last answer, further pipelined requests wait.
            // Otherwise a client that sends without reading could make the queue of answers grow
            // without end.
            if (tul::net::queued(conn) > 0) {
                waiting_drain_ = true;
                return pause(conn, data + start, size - start, own);
            }
            continue;
        }
        // The parser used up all bytes and wants more, so the message is kept from its start and
        // the next read continues it.
        if (error == HPE_OK) {
            const size_t pending = size - start;
            if (!headers_done_ && pending > s.max_head)
                return refuse(conn, 431);
            try {
                keep(data + start, pending, own);
            } catch (const std::bad_alloc &) {
                tul_log_error(kTag, "No memory for HTTP request (%d): %s\n", ENOMEM, strerror(ENOMEM));
                return Outcome::Close;
            }
            parsed_ = pending;
            if (headers_done_ && !(parser_.flags & F_CHUNKED) && parser_.content_length != ULLONG_MAX) {
                // content_length counts down as the body is parsed, so this is the size of the
                // whole message: a head of 100 bytes, 200 of 1000 body bytes here, gives 300 + 800
                // = 1100. Until the buffer holds that much, feed() does not run the parser.
                needed_ = pending + parser_.content_length;
                buffer_.reserve(needed_);
            }
            // The client may be holding the body back until it gets this interim answer. It goes
            // out once per message and not to HTTP/1.0 clients, which do not know it.
            if (headers_done_ && expect_continue_ && !continue_sent_ && parser_.http_major == 1 &&
                parser_.http_minor >= 1) {
                continue_sent_ = true;
                struct iovec interim {
                    const_cast<char *>(kContinue), sizeof kContinue - 1
                };
                if (!tul::net::send(conn, &interim, 1))
                    return Outcome::Close;
            }
            set_deadline(conn, true);
            return Outcome::Keep;
        }
        // The causes noted by the callbacks are asked first, since in the parser they show up
        // merely as a failed callback.
        if (reject_ != 0)
            return refuse(conn, reject_);
        if (too_large_)
            return refuse(conn, 413);
        if (error == HPE_HEADER_OVERFLOW)
            // Still in the request line: the target is what is too long.
            return refuse(conn, parser_.http_major == 0 && header_spans_.empty() ? 414 : 431);
        tul_log_error(kTag, "Error while parsing HTTP request\n");
        return refuse(conn, 400);
    }
    buffer_.clear();
    parsed_ = 0;
    // clear() keeps the memory, so after one large request an idle connection would hold on to it;
    // up to 64 KiB is kept for reuse.
    if (buffer_.capacity() > 64 * 1024)
        buffer_.shrink_to_fit();
    set_deadline(conn, false);
    return Outcome::Keep;
}

// Runs the ordinary middlewares first, so they can turn a WebSocket down with a normal HTTP
// answer. After the handshake the new tul_ws is parked in upgraded_ until http_outcome() fetches
// it.
HttpConn::Outcome HttpConn::upgrade(tul_network_conn *conn) {
    const int fd = conn != nullptr ? conn->fd : -1;
    prepare_request(conn);
    res_preset(&res_);
    if (!run_middlewares(&req_, &res_)) {
        const bool keep_alive = keep_alive_;
        const bool sent = res_send(conn, &res_, keep_alive, false);
        res_release(&res_);
        reset_parse();
        buffer_.clear();
        parsed_ = 0;
        return sent && keep_alive ? Outcome::Keep : Outcome::Close;
    }
    res_release(&res_);
    // Allocated with malloc, so it has to be released by tul_ws_free() followed by free(), as the
    // error path and the destructor do.
    auto *ws = static_cast<tul_ws *>(malloc(sizeof(tul_ws)));
    if (ws == nullptr) {
        tul_log_error(kTag, "No memory for websocket connection (%d): %s\n", ENOMEM, strerror(ENOMEM));
        return Outcome::Close;
    }
    tul_ws_init(ws, nullptr, ws_topic_message, nullptr);
    if (!tul_ws_handle_connection_request(ws, &req_, fd)) {
        tul_ws_free(ws);
        free(ws);
        return Outcome::Close;
    }
    upgraded_ = ws;
    return Outcome::Upgraded;
}

HttpConn::~HttpConn() {
    // A handler still running answers no one.
    if (job_)
        job_->http = nullptr;
    json_object_put(req_.json);
    res_release(&res_);
    // Set only if the WebSocket was never fetched by take_upgraded().
    if (upgraded_ != nullptr) {
        tul_ws_free(upgraded_);
        free(upgraded_);
    }
}

// Ownership passes to the caller; clearing the pointer keeps the destructor from freeing it.
tul_ws *HttpConn::take_upgraded() {
    tul_ws *ws = upgraded_;
    upgraded_ = nullptr;
    return ws;
}

// Sends a worker's answer and carries on with what was buffered meanwhile. job stays valid after
// the reset because the caller holds its own reference.
HttpConn::Outcome HttpConn::finish(tul_network_conn *conn, Job &job) {
    job_.reset();
    conn_ = conn;
    const bool sent = res_send(conn, &job.res, job.keep_alive, job.head_only);
    res_release(&job.res);
    if (!sent || !job.keep_alive)
        return Outcome::Close;
    // Reading stays paused here; drained() turns it on again once the answer is written.
    if (tul::net::queued(conn) > 0) {
        waiting_drain_ = true;
        return Outcome::Keep;
    }
    tul::net::set_reading(conn, true);
    // No new bytes, just a run over the buffer. If it is empty, this call sets the idle deadline
    // that pause() had switched off.
    return feed(conn, nullptr, 0);
}

HttpConn::Outcome HttpConn::drained(tul_network_conn *conn) {
    // The hook can also fire after ordinary answers, when nothing is waiting.
    if (!waiting_drain_)
        return Outcome::Keep;
    waiting_drain_ = false;
    tul::net::set_reading(conn, true);
    return feed(conn, nullptr, 0);
}

// Brings a finished job back to its connection, or does nothing if the connection has gone.
void job_done(const std::shared_ptr<Job> &job) {
    HttpConn *http = job->http;
    if (http == nullptr)
        return;
    tul_network_conn *conn = http->conn();
    HttpConn::Outcome outcome;
    try {
        outcome = http->finish(conn, *job);
    } catch (const std::bad_alloc &) {
        tul_log_error(kTag, "No memory for HTTP request (%d): %s\n", ENOMEM, strerror(ENOMEM));
        outcome = HttpConn::Outcome::Close;
    }
    // http must not be used after http_outcome(), which may have removed the connection together
    // with it.
    tul::net::settle(conn, http_outcome(conn, http, outcome));
}

namespace {

// The counterpart of the new in http_on_accept(), and the single place here that deletes the
// connection state.
void http_on_close(tul_network_conn *conn) { delete static_cast<HttpConn *>(conn->user_data); }

void http_on_drained(tul_network_conn *conn) {
    auto *http = static_cast<HttpConn *>(conn->user_data);
    HttpConn::Outcome outcome;
    try {
        outcome = http->drained(conn);
    } catch (const std::bad_alloc &) {
        tul_log_error(kTag, "No memory for HTTP request (%d): %s\n", ENOMEM, strerror(ENOMEM));
        outcome = HttpConn::Outcome::Close;
    }
    // This hook returns nothing to the loop, so unlike http_on_data() it has to close the
    // connection itself.
    if (!http_outcome(conn, http, outcome))
        tul_network_conn_close(conn);
}

bool http_on_data(tul_network_conn *conn, uint8_t *bytes, size_t len) {
    auto *http = static_cast<HttpConn *>(conn->user_data);
    tul::net::set_drain_hook(conn, http_on_drained);
    HttpConn::Outcome outcome;
    try {
        outcome = http->feed(conn, bytes, len);
    } catch (const std::bad_alloc &) {
        tul_log_error(kTag, "No memory for HTTP request (%d): %s\n", ENOMEM, strerror(ENOMEM));
        return false;
    }
    return http_outcome(conn, http, outcome);
}

} // namespace

// Returns whether the caller should keep the connection; false asks it to close.
bool http_outcome(tul_network_conn *conn, HttpConn *http, HttpConn::Outcome outcome) {
    switch (outcome) {
    case HttpConn::Outcome::Keep: return true;
    case HttpConn::Outcome::Drain:
        // The answer is out: the client sees the end of the stream, and
        // has a moment to read it before the connection goes. An answer
        // still waiting to be written is not cut off.
        if (tul::net::queued(conn) == 0)
            shutdown(conn->fd, SHUT_WR);
        // Replaces the request timeout with a short one, 2000 ms from now. feed() sets no deadline
        // while draining, so a client that keeps sending can't extend it.
        conn->deadline_ms = tul_network_now_ms() + kLingerMs;
        return true;
    case HttpConn::Outcome::Close: return false;
    case HttpConn::Outcome::Upgraded: break;
    }
    // WebSocket and slot are taken out first, because removing the connection from its loop
    // deletes http.
    tul_ws *ws = http->take_upgraded();
    // The place of the connection goes with it to the WebSocket loop.
    ws->user_data = http->take_slot().release();
    // Copied for the same reason: conn can't be read after the removal.
    const int fd = conn->fd;
    // Off the HTTP loop first (its state goes with it), so that only one
    // loop ever reads the descriptor.
    tul_network_loop_remove(conn->loop, fd);
    tul_network_loop *ws_loop = server().ws_loop.load();
    if (ws_loop == nullptr || !tul_network_loop_add_client(ws_loop, fd, ws_on_data, ws, ws_on_close)) {
        ws_release(ws);
        close(fd);
    }
    // True even if the WebSocket loop did not take the socket: it is closed here already, and
    // false would make the caller close a connection that is gone from its loop.
    return true;
}

// Admits a new connection or turns it away with 503. The slot belongs to the HttpConn, so it is
// given back when that is deleted, unless an upgrade takes it along.
bool http_on_accept(tul_network_conn *, tul_network_conn *conn) {
    std::unique_ptr<ConnSlot> slot = admit(conn->peer, conn->peer_len);
    if (!slot) {
        // The socket is new: this small answer fits in its buffer at once.
        tul_serv_res res{};
        res_preset(&res);
        res_error(&res, 503);
        res_send(conn, &res, false, false);
        res_release(&res);
        return false;
    }
    auto *http = new (std::nothrow) HttpConn(std::move(slot));
    // The close hook is not set yet at this point, so there is no state for it to delete.
    if (http == nullptr) {
        tul_log_error(kTag, "No memory for connection (%d): %s\n", ENOMEM, strerror(ENOMEM));
        return false;
    }
    conn->user_data = http;
    conn->on_data = http_on_data;
    conn->on_close = http_on_close;
    // Starts the idle timeout at once, so a client that connects and sends nothing is covered by
    // it too.
    http->set_deadline(conn, false);
    return true;
}

} // namespace tul::serv
