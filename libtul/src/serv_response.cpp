// Response records: headers, cookies, reason phrases, the error page and
// the bytes that go out.
#include "network_internal.h"
#include "serv_internal.h"

#include <libtul/log.h>
#include <libtul/serv.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ctime>
#include <string>
#include <sys/uio.h>

namespace {

// Fills, edits and serializes the response record of one request, whose headers are a JSON array
// of [name, value] pairs. res_preset must come first, because the header and cookie functions do
// nothing without that array. Handlers then add to the record, res_error can swap its contents for
// an HTML page, and res_send turns it into a status line, headers and a body. A set raw body wins
// over the JSON object. res_release ends the cycle and drops whatever the send did not take over.
constexpr const char *kTag = "SERV";
constexpr const char *kDateFormat = "%a, %d %b %Y %H:%M:%S %Z";
// Takes the reason, the status and the reason again, in that order; both snprintf calls in
// res_error must pass the same arguments.
constexpr const char *kErrorPage = "<html><head><meta charset=\"utf-8\"><title>%s - Nimbra IoT</title></head><body>"
                                   "<h1>%d %s</h1><hr/><p>Nimbra Embedded HTTP/Websocket server</p></body></html>";

// A negative length counts as set, so callers that use the length as a size have to deal with it
// themselves.
bool is_set(const tul_str &text) { return text.ptr != nullptr && text.len != 0; }

// Formats in UTC whatever the local time zone is. With a three-letter zone name the text has 29
// characters and fits the 32 bytes; if it did not fit, strftime would return 0 and the result
// would be an empty string.
std::string http_date(time_t when) {
    struct tm utc {};
    gmtime_r(&when, &utc);
    char text[32];
    size_t n = strftime(text, sizeof text, kDateFormat, &utc);
    return std::string(text, n);
}

// The Date header changes once a second; most responses reuse it.
const std::string &current_date() {
    // One cache per thread needs no lock. The returned reference stays valid, but its text changes
    // when a later call on the same thread sees another second.
    thread_local time_t cached_at = 0;
    thread_local std::string cached;
    time_t now = time(nullptr);
    if (now != cached_at) {
        cached = http_date(now);
        cached_at = now;
    }
    return cached;
}

} // namespace

namespace tul::serv {

// Overwrites the pointers without releasing them, so the record must own nothing yet. The status
// starts at 500, so a handler that never sets one answers with an error rather than a success.
void res_preset(tul_serv_res *res) {
    res->status = 500;
    res->json = json_object_new_object();
    res->body = tul_str{nullptr, 0};
    res->headers = json_object_new_array();
}

// The body is freed with free(), so whoever sets it must have got it from malloc. Null members are
// accepted, and clearing the record makes a second release harmless.
void res_release(tul_serv_res *res) {
    json_object_put(res->json);
    json_object_put(res->headers);
    free(const_cast<char *>(res->body.ptr));
    *res = tul_serv_res{};
}

// Drops the headers and raw body set so far but leaves the JSON object in place. If the page
// cannot be allocated, the body stays unset and res_send falls back to that JSON with the error
// status.
void res_error(tul_serv_res *res, int32_t status) {
    json_object_put(res->headers);
    res->headers = json_object_new_array();
    free(const_cast<char *>(res->body.ptr));
    res->body = tul_str{nullptr, 0};
    res->status = status;
    const char *reason = tul_serv_http_result_str(status);
    // The first pass only measures. Its result leaves out the terminating NUL, hence the extra
    // byte in the allocation, while the body length is n itself.
    int n = snprintf(nullptr, 0, kErrorPage, reason, status, reason);
    char *page = n > 0 ? static_cast<char *>(malloc(static_cast<size_t>(n) + 1)) : nullptr;
    if (page == nullptr)
        return;
    snprintf(page, static_cast<size_t>(n) + 1, kErrorPage, reason, status, reason);
    res->body = tul_str{page, n};
}

bool res_send(tul_network_conn *conn, tul_serv_res *res, bool keep_alive, bool head_only) {
    if (conn == nullptr)
        return false;
    const char *body;
    size_t body_len;
    const bool raw = is_set(res->body);
    if (raw) {
        body = res->body.ptr;
        body_len = res->body.len > 0 ? static_cast<size_t>(res->body.len) : 0;
    } else {
        // The text belongs to the JSON object and lasts only until the object is freed, changed or
        // serialized again.
        body = json_object_to_json_string_length(res->json, JSON_C_TO_STRING_PLAIN, &body_len);
    }
    // The head is written straight into one buffer kept by the thread: no
    // header records, no allocation per answer. The handler's headers come
    // first, in their order; the server's own follow unless the handler
    // set one of the same name.
    thread_local std::string head;
    head.clear();
    head += "HTTP/1.1 ";
    // Large enough for both uses: a 32-bit status takes at most 11 characters and a 64-bit length
    // at most 20 digits, plus the NUL.
    char number[24];
    int number_len = snprintf(number, sizeof number, "%d", static_cast<int>(res->status));
    head.append(number, static_cast<size_t>(number_len));
    head += ' ';
    head += tul_serv_http_result_str(res->status);
    head += "\r\n";
    // One bit for each header the server would add itself. If the handler set Date and
    // Content-Length, present is 1 | 8 = 9, and only Connection and Content-Type are added below.
    enum { kDate = 1, kConnection = 2, kContentType = 4, kContentLength = 8 };
    unsigned present = 0;
    const size_t count = res->headers != nullptr ? json_object_array_length(res->headers) : 0;
    for (size_t i = 0; i < count; ++i) {
        json_object *pair = json_object_array_get_idx(res->headers, i);
        // Entries that are not a pair are skipped, so one malformed element does not spoil the
        // rest of the head.
        if (!json_object_is_type(pair, json_type_array) || json_object_array_length(pair) < 2)
            continue;
        json_object *name = json_object_array_get_idx(pair, 0);
        json_object *value = json_object_array_get_idx(pair, 1);
        const char *name_text = json_object_get_string(name);
        const int name_len = json_object_get_string_len(name);
        // Compares whole names without regard to case: "content-type" matches "Content-Type",
        // "Date-X" does not match "Date".
        auto is = [&](const char *fixed) {
            const auto n = static_cast<int32_t>(strlen(fixed));
            return name_len == n && tul_type_tulstrequal_nocase(name_text, n, fixed, n);
        };
        if (is("Date"))
            present |= kDate;
        else if (is("Connection"))
            present |= kConnection;
        else if (is("Content-Type"))
            present |= kContentType;
        else if (is("Content-Length"))
            present |= kContentLength;
        head.append(name_text, static_cast<size_t>(name_len));
        head += ": ";
        head.append(json_object_get_string(value), static_cast<size_t>(json_object_get_string_len(value)));
        head += "\r\n";
    }
    // Without a header record (no memory for it) the server added none.
    if (res->headers == nullptr)
        present = kDate | kConnection | kContentType | kContentLength;
    if (!(present & kDate)) {
        head += "Date: ";
        head += current_date();
        head += "\r\n";
    }
    if (!(present & kConnection))
        head += keep_alive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
    if (!(present & kContentType))
        head += raw ? "Content-Type: text/html\r\n" : "Content-Type: application/json\r\n";
    if (!(present & kContentLength)) {
        number_len = snprintf(number, sizeof number, "%zu", body_len);
        head += "Content-Length: ";
        head.append(number, static_cast<size_t>(number_len));
        head += "\r\n";
    }
    head += "\r\n";
    // The body pointer is taken here, before res->body is cleared below. With head_only the second
    // part has length 0, although Content-Length was computed from the full body.
    struct iovec parts[2] = {{head.data(), head.size()}, {const_cast<char *>(body), head_only ? 0 : body_len}};
    // The body waits without a copy: its owner goes with it.
    tul::net::Shared owners[2];
    // When no body goes out, nothing changes hands and res_release frees it as usual. owners[0]
    // stays empty in either case, since the head lives in the buffer this thread reuses for its
    // next answer.
    if (!head_only && body_len > 0) {
        if (is_set(res->body)) {
            owners[1] = tul::net::Shared(reinterpret_cast<const uint8_t *>(res->body.ptr),
                                         [](const uint8_t *bytes) { free(const_cast<uint8_t *>(bytes)); });
            // The bytes now belong to owners[1]; left in the record, they would be freed a second
            // time by res_release.
            res->body = tul_str{nullptr, 0};
        } else {
            // The extra reference keeps the serialized text alive after res_release has dropped
            // the record's own. The owner points at the text but holds the whole object.
            std::shared_ptr<json_object> json(json_object_get(res->json), json_object_put);
            owners[1] = tul::net::Shared(json, reinterpret_cast<const uint8_t *>(body));
        }
    }
    return tul::net::send_parts(conn, parts, owners, 2);
}

} // namespace tul::serv

extern "C" {

// The first header of a name wins: after "Content-Type", adding "content-type" is silently
// ignored. Several cookies therefore need tul_serv_res_set_cookie, which appends its pairs
// directly. A negative length means that the text is NUL-terminated.
void tul_serv_res_add_header(tul_serv_res *res, tul_str name, tul_str value) {
    if (res == nullptr || res->headers == nullptr || name.ptr == nullptr)
        return;
    if (name.len < 0)
        name.len = static_cast<int32_t>(strlen(name.ptr));
    if (value.ptr == nullptr)
        value = tul_str{"", 0};
    else if (value.len < 0)
        value.len = static_cast<int32_t>(strlen(value.ptr));
    const size_t count = json_object_array_length(res->headers);
    for (size_t i = 0; i < count; ++i) {
        json_object *present = json_object_array_get_idx(json_object_array_get_idx(res->headers, i), 0);
        if (present != nullptr && json_object_get_string_len(present) == name.len &&
            tul_type_tulstrequal_nocase(json_object_get_string(present), name.len, name.ptr, name.len))
            return;
    }
    // json_object_array_add takes over the reference it is given, so neither the strings nor the
    // pair are released here.
    json_object *pair = json_object_new_array_ext(2);
    json_object_array_add(pair, json_object_new_string_len(name.ptr, name.len));
    json_object_array_add(pair, json_object_new_string_len(value.ptr, value.len));
    json_object_array_add(res->headers, pair);
}

void tul_serv_cookie_init(tul_serv_cookie *cookie) {
    if (cookie == nullptr)
        return;
    *cookie = tul_serv_cookie{};
    // Marks Max-Age as not set, because 0 and -1 are values that get sent. A merely zeroed cookie
    // would carry Max-Age=0, which tells the browser to drop it at once.
    cookie->max_age = -2;
}

// Builds the whole header value first, then replaces the cookie of that name or appends a new
// pair. Name "id", value "7", path "/" and http_only on an initialized cookie give "id=7; Path=/;
// HttpOnly; ".
void tul_serv_res_set_cookie(tul_serv_res *res, const tul_serv_cookie *cookie) {
    if (res == nullptr || res->headers == nullptr || cookie == nullptr || !is_set(cookie->name))
        return;
    // Uses the length as given, so unlike in tul_serv_res_add_header a negative one does not stand
    // for NUL-terminated text.
    auto slice = [](const tul_str &text) { return std::string(text.ptr, static_cast<size_t>(text.len)); };
    std::string text = slice(cookie->name) + "=" + (is_set(cookie->value) ? slice(cookie->value) : "") + "; ";
    if (is_set(cookie->domain))
        text += "Domain=" + slice(cookie->domain) + "; ";
    if (is_set(cookie->path))
        text += "Path=" + slice(cookie->path) + "; ";
    if (is_set(cookie->same_site))
        text += "SameSite=" + slice(cookie->same_site) + "; ";
    // With 0 or less no Expires is written; if Max-Age is absent too, the cookie lasts for the
    // browser session.
    if (cookie->expires > 0)
        text += "Expires=" + http_date(static_cast<time_t>(cookie->expires)) + "; ";
    if (cookie->max_age >= -1)
        text += "Max-Age=" + std::to_string(static_cast<long long>(cookie->max_age)) + "; ";
    if (cookie->secure)
        text += "Secure; ";
    if (cookie->http_only)
        text += "HttpOnly; ";

    // The cookie's name and its "=": "id" must not replace "idp=...".
    const auto name_len = static_cast<size_t>(cookie->name.len);
    const size_t count = json_object_array_length(res->headers);
    for (size_t i = 0; i < count; ++i) {
        json_object *pair = json_object_array_get_idx(res->headers, i);
        json_object *name = json_object_array_get_idx(pair, 0);
        json_object *value = json_object_array_get_idx(pair, 1);
        if (name == nullptr || value == nullptr || strcmp(json_object_get_string(name), "Set-Cookie") != 0)
            continue;
        const char *present = json_object_get_string(value);
        // The length test comes first so that present[name_len] lies inside the value. For "id" it
        // looks at index 2: "id=7; " has the "=" there, "idp=1; " has a "p" and is passed over.
        if (static_cast<size_t>(json_object_get_string_len(value)) <= name_len || present[name_len] != '=' ||
            !tul_type_tulstrequal_nocase(present, static_cast<int32_t>(name_len), cookie->name.ptr,
                                         cookie->name.len))
            continue;
        tul_log_warning(kTag, "Cookie with name '%.*s' already present\n", cookie->name.len, cookie->name.ptr);
        // Replacing the element releases the old string, which leaves value and present dangling,
        // so neither may be used after this. The pair keeps its place among the headers.
        json_object_array_put_idx(pair, 1, json_object_new_string_len(text.data(), static_cast<int>(text.size())));
        return;
    }
    json_object *pair = json_object_new_array_ext(2);
    json_object_array_add(pair, json_object_new_string("Set-Cookie"));
    json_object_array_add(pair, json_object_new_string_len(text.data(), static_cast<int>(text.size())));
    json_object_array_add(res->headers, pair);
}

// Returns static text that nobody frees, and an empty string rather than null for an unlisted
// status, so callers can format it unchecked. Status 299 gives the line "HTTP/1.1 299 " with
// nothing after the space.
const char *tul_serv_http_result_str(int32_t status) {
    switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authorative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
    }
}

} // extern "C"
