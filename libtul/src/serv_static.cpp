// Static files for the requests no route matches. The path is decoded and
// checked here, then opened one component at a time below the root's
// descriptor with O_NOFOLLOW, so that neither "..", an encoded separator
// nor a symbolic link can reach a file outside the directory.
#include <libtul/hex.hpp>
#include <libtul/log.h>
#include <libtul/serv_static.h>
#include <libtul/types.h>

#include <mutex>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char *kTag = "SERV";
constexpr size_t kMaxPath = 1024;
constexpr size_t kMaxSegments = 16;
constexpr off_t kMaxFile = 32 * 1024 * 1024; // the answer body's length is 32-bit
constexpr std::string_view kHashedPrefix = "/assets/";

// The root is opened again for every request, so that a console replaced
// on disk (a new directory in the old one's place) is served at once.
std::mutex root_lock;
std::string root_path;

struct Type {
    std::string_view extension;
    const char *type;
};

constexpr Type kTypes[] = {
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".webmanifest", "application/manifest+json"},
    {".map", "application/json"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".ico", "image/x-icon"},
    {".woff2", "font/woff2"},
    {".txt", "text/plain; charset=utf-8"},
    {".yaml", "application/yaml"},
    {".gz", "application/gzip"},
};

const char *content_type(std::string_view name) {
    for (const Type &t : kTypes)
        if (name.size() > t.extension.size() && name.substr(name.size() - t.extension.size()) == t.extension)
            return t.type;
    return "application/octet-stream";
}

enum class Split { ok, bad, missing };

// The decoded segments of the path; anything that could name something
// other than a plain file below the root is refused here already.
Split split_path(std::string_view raw, std::vector<std::string> &segments) {
    if (raw.empty() || raw.front() != '/' || raw.size() > kMaxPath)
        return Split::bad;
    if (raw == "/") {
        segments.emplace_back("index.html");
        return Split::ok;
    }
    std::string segment;
    for (size_t i = 1; i <= raw.size(); ++i) {
        if (i == raw.size() || raw[i] == '/') {
            if (segment.empty())
                return Split::missing; // "//" or a trailing "/": no listings
            if (segment == "." || segment == "..")
                return Split::bad;
            if (segment.front() == '.')
                return Split::missing;
            if (segments.size() == kMaxSegments)
                return Split::bad;
            segments.push_back(std::move(segment));
            segment.clear();
            continue;
        }
        char c = raw[i];
        if (c == '%') {
            const int high = i + 2 < raw.size() ? tul::hex_digit(raw[i + 1]) : -1;
            const int low = high >= 0 ? tul::hex_digit(raw[i + 2]) : -1;
            if (low < 0)
                return Split::bad;
            c = static_cast<char>(high * 16 + low);
            i += 2;
            // Separators and terminators only count where they are written.
            if (c == '/' || c == '\0')
                return Split::bad;
        }
        if (c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return Split::bad;
        segment += c;
    }
    return Split::ok;
}

bool accepts_gzip(const tul_serv_req &req) {
    tul_str header;
    tul_type_kv_pair_get_string(&header, &req.headers, "accept-encoding");
    if (header.ptr == nullptr || header.len <= 0)
        return false;
    std::string_view rest(header.ptr, static_cast<size_t>(header.len));
    while (!rest.empty()) {
        const size_t comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        while (!item.empty() && item.front() == ' ')
            item.remove_prefix(1);
        const size_t semi = item.find(';');
        std::string_view name = item.substr(0, semi);
        while (!name.empty() && name.back() == ' ')
            name.remove_suffix(1);
        if (name != "gzip")
            continue;
        if (semi == std::string_view::npos)
            return true;
        std::string_view params = item.substr(semi + 1);
        const size_t q = params.find("q=");
        if (q == std::string_view::npos)
            return true;
        return strtod(std::string(params.substr(q + 2)).c_str(), nullptr) > 0;
    }
    return false;
}

class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0)
            close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    void reset(int fd) {
        if (fd_ >= 0)
            close(fd_);
        fd_ = fd;
    }
    int get() const { return fd_; }

  private:
    int fd_;
};

// A regular file's descriptor, or -1.
int open_file(int dir, const std::string &name, struct stat &st) {
    const int fd = openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return -1;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxFile) {
        close(fd);
        return -1;
    }
    return fd;
}

bool read_all(int fd, size_t size, char *into) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = pread(fd, into + done, size - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void header(tul_serv_res *res, const char *name, const char *value) {
    tul_serv_res_add_header(res, tul_str{name, -1}, tul_str{value, -1});
}

// The host the page was asked from, without its port, when it is a plain
// host name or address (anything else yields ""): the console also talks
// to the controller's other services on that host (network settings,
// camera streams), on their own ports.
std::string page_host(const tul_serv_req &req) {
    tul_str value;
    tul_type_kv_pair_get_string(&value, &req.headers, "host");
    if (value.ptr == nullptr || value.len <= 0 || value.len > 255)
        return "";
    std::string host(value.ptr, static_cast<size_t>(value.len));
    const size_t colon = host.front() == '[' ? host.find("]:") : host.find(':');
    if (colon != std::string::npos)
        host.erase(host.front() == '[' ? colon + 1 : colon);
    for (char c : host)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '[' || c == ']' || c == ':'))
            return "";
    return host;
}

} // namespace

extern "C" {

bool tul_serv_static_set_root(const char *dir) {
    const int fd = dir != nullptr ? open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    if (fd < 0)
        return false;
    close(fd);
    std::lock_guard<std::mutex> guard(root_lock);
    root_path = dir;
    return true;
}

bool tul_serv_static_fallback(tul_serv_req *req, tul_serv_res *res) {
    res->status = 404;
    if (req == nullptr || req->method != TUL_SERV_GET)
        return false;
    std::vector<std::string> segments;
    std::string_view raw = req->raw_path.ptr != nullptr && req->raw_path.len > 0
                               ? std::string_view(req->raw_path.ptr, static_cast<size_t>(req->raw_path.len))
                               : std::string_view();
    switch (split_path(raw, segments)) {
    case Split::ok: break;
    case Split::bad: res->status = 400; return false;
    case Split::missing: return false;
    }

    Fd root;
    {
        std::lock_guard<std::mutex> guard(root_lock);
        if (root_path.empty())
            return false;
        root.reset(open(root_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    if (root.get() < 0)
        return false;
    Fd dir;
    int at = root.get();
    for (size_t i = 0; i + 1 < segments.size(); ++i) {
        const int next = openat(at, segments[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0)
            return false;
        dir.reset(next);
        at = next;
    }
    const std::string &name = segments.back();
    struct stat st {};
    Fd file(open_file(at, name, st));
    if (file.get() < 0)
        return false;
    struct stat gz_st {};
    Fd gz(name.size() < 250 ? open_file(at, name + ".gz", gz_st) : -1);
    const bool compressed = gz.get() >= 0 && accepts_gzip(*req);
    const int from = compressed ? gz.get() : file.get();
    const auto size = static_cast<size_t>(compressed ? gz_st.st_size : st.st_size);

    // The sender takes a raw body of length 0 for none (and sends "{}"):
    // the console's build makes no empty files.
    char *body = static_cast<char *>(malloc(size > 0 ? size : 1));
    if (body == nullptr) {
        tul_log_error(kTag, "No memory for file '%s' (%d): %s\n", name.c_str(), ENOMEM, strerror(ENOMEM));
        res->status = 500;
        return false;
    }
    if (!read_all(from, size, body)) {
        tul_log_error(kTag, "Could not read file '%s'\n", name.c_str());
        free(body);
        res->status = 500;
        return false;
    }
    res->status = 200;
    header(res, "Content-Type", content_type(name));
    if (compressed)
        header(res, "Content-Encoding", "gzip");
    if (gz.get() >= 0)
        header(res, "Vary", "Accept-Encoding");
    const bool hashed = raw.size() > kHashedPrefix.size() && raw.substr(0, kHashedPrefix.size()) == kHashedPrefix;
    header(res, "Cache-Control", hashed ? "public, max-age=31536000, immutable" : "no-cache");
    header(res, "X-Content-Type-Options", "nosniff");
    // The pages hold buttons that open doors: never inside another site's
    // frame, and nothing loaded from elsewhere.
    header(res, "X-Frame-Options", "DENY");
    const std::string host = page_host(*req);
    const std::string same_host = host.empty() ? "" : " http://" + host + ":* https://" + host + ":*";
    const std::string policy = "default-src 'self'; img-src 'self' data: blob:" + same_host +
                               "; style-src 'self' 'unsafe-inline'; connect-src 'self'" + same_host +
                               "; frame-ancestors 'none'; base-uri 'none'; form-action 'self'";
    header(res, "Content-Security-Policy", policy.c_str());
    header(res, "Referrer-Policy", "no-referrer");
    free(const_cast<char *>(res->body.ptr));
    res->body = tul_str{body, static_cast<int32_t>(size)};
    return true;
}

} // extern "C"
