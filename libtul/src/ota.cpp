// Signed update packages: unpack, verify, prepare and install.
#include <libtul/ota.h>

#include "ota_extract.h"

#include <libtul/handles.hpp>
#include <libtul/log.h>
#include <libtul/system.h>

#include <json-c/json.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

// Takes a signed package through steps that share one work directory: unpack the outer archive,
// check payload.tar against its signature, replace both by the payload's contents, then run the
// payload's script and record the version. The order is tul_ota_unpack, tul_ota_prepare,
// tul_ota_install, with tul_ota_verify possible before prepare, because each step works on what
// the one before left behind. After a failed extraction, signature check, manifest check or script
// the directory is emptied. The manifest is read again at install time and compared with the
// version and device type the caller passes.
constexpr const char *kTag = "OTA";
// In bytes. read_signature asks for one byte more than this, so that a longer file shows itself.
constexpr size_t kMaxSignature = 512;
constexpr size_t kDeviceTypeLength = 8;
// A larger manifest is not read at all, and read_manifest then reports it as invalid.
constexpr off_t kMaxManifest = 64 * 1024;
// The script may rewrite flash; it still gets a deadline.
constexpr int64_t kScriptTimeoutMs = 30 * 60 * 1000;
constexpr int64_t kRebootTimeoutMs = 60 * 1000;

// With these deleters the OpenSSL objects of verify_fd are released on each of its early returns.
struct PkeyFree {
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct BioFree {
    void operator()(BIO *bio) const { BIO_free(bio); }
};
struct MdFree {
    void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};

// Adds a slash only where dir does not end in one: "/tmp/ota" and "/tmp/ota/" both give
// "/tmp/ota/signature".
std::string join(const std::string &dir, const char *name) {
    return dir + (!dir.empty() && dir.back() == '/' ? "" : "/") + name;
}

// The directory without symbolic links in its path, so that extraction
// can refuse every link it meets.
std::optional<std::string> canonical(const char *dir) {
    // realpath needs an existing directory and allocates its result with malloc, hence the
    // std::free deleter.
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(dir, nullptr), &std::free);
    if (!real)
        return std::nullopt;
    return std::string(real.get());
}

// A failure is only logged, as the callers have already settled their result. tul_ota_unpack calls
// tul_system_rmall itself, because there leftovers have to stop the update.
void empty_dir(const char *dir) {
    if (!tul_system_rmall(dir))
        tul_log_error(kTag, "Could not remove previous contents of %s\n", dir);
}

// A regular file of the work directory, never through a symbolic link.
tul::UniqueFd open_regular(const std::string &path) {
    // O_NOFOLLOW concerns the last component of the path only; links further up are resolved
    // beforehand by canonical() where a caller uses it.
    tul::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    // The type is asked of the open descriptor, not of the path, so the answer is about the very
    // file that is read afterwards.
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        tul_log_error(kTag, "Could not open %s\n", path.c_str());
        return tul::UniqueFd();
    }
    return fd;
}

// Reads the whole signature file and shrinks the vector to its true length, which verify_fd passes
// on to OpenSSL. After a false result the vector's contents mean nothing.
bool read_signature(const std::string &dir, std::vector<unsigned char> &signature) {
    const std::string path = join(dir, "signature");
    tul::UniqueFd fd = open_regular(path);
    if (!fd)
        return false;
    try {
        // One byte of room beyond the limit: a file of 512 bytes ends the loop with got at 512 and
        // is accepted, a longer one fills all 513 bytes and is refused without reading the rest.
        signature.assign(kMaxSignature + 1, 0);
    } catch (const std::bad_alloc &) {
        tul_log_error(kTag, "No memory for signature buffer\n");
        return false;
    }
    size_t got = 0;
    while (got < signature.size()) {
        // A read may deliver less than asked for, so the loop goes on until end of file or a full
        // buffer.
        const ssize_t n = ::read(fd.get(), signature.data() + got, signature.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            tul_log_error(kTag, "Could not read %s\n", path.c_str());
            return false;
        }
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    if (got == 0 || got > kMaxSignature) {
        tul_log_error(kTag, "The signature is empty or longer than %zu bytes\n", kMaxSignature);
        return false;
    }
    signature.resize(got);
    return true;
}

// Whether the bytes read from fd carry the signature under the key.
bool verify_fd(int fd, const std::vector<unsigned char> &signature, const char *public_key_pem) {
    if (public_key_pem == nullptr) {
        tul_log_error(kTag, "The supplied public key is not valid PEM\n");
        return false;
    }
    // The length -1 makes OpenSSL take the key text up to its terminating zero. The BIO does not
    // copy the text, so the caller's string has to outlive it.
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(public_key_pem, -1));
    std::unique_ptr<EVP_PKEY, PkeyFree> key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    // Other key types are refused even when their PEM text parses, since the digest and padding
    // below are chosen for RSA.
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
        tul_log_error(kTag, "The supplied public key is not valid PEM\n");
        return false;
    }
    std::unique_ptr<EVP_MD_CTX, MdFree> ctx(EVP_MD_CTX_new());
    if (!ctx) {
        tul_log_error(kTag, "Could not create the crypto context\n");
        return false;
    }
    // With no padding set on the context, OpenSSL uses its default for RSA keys, PKCS #1 v1.5,
    // here over a SHA-256 digest. The signing side has to use the same pair.
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
        tul_log_error(kTag, "Could not init EVP context\n");
        return false;
    }
    std::vector<unsigned char> chunk;
    try {
        chunk.resize(16384);
    } catch (const std::bad_alloc &) {
        tul_log_error(kTag, "No memory to read data chunk\n");
        return false;
    }
    for (;;) {
        // The payload is hashed piece by piece, so its size does not matter for memory. Reading
        // starts at the descriptor's current offset and leaves it at the end of the file, which is
        // why tul_ota_prepare has to rewind.
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || (n > 0 && EVP_DigestVerifyUpdate(ctx.get(), chunk.data(), static_cast<size_t>(n)) != 1)) {
            tul_log_error(kTag, "Could not update signature digest\n");
            return false;
        }
        if (n == 0)
            break;
    }
    // Only 1 means a match: a wrong signature gives 0 and other errors may be negative, so a plain
    // test for non-zero would accept them.
    if (EVP_DigestVerifyFinal(ctx.get(), signature.data(), signature.size()) != 1) {
        tul_log_error(kTag, "The payload does not match its signature\n");
        return false;
    }
    return true;
}

// Checks payload.tar against the signature file beside it. On success the descriptor that was
// hashed can be handed to the caller, who then reads the same open file instead of opening the
// path anew; with a null payload_out it is just closed.
bool verify_open(const std::string &dir, const char *public_key_pem, tul::UniqueFd *payload_out) {
    tul::UniqueFd payload = open_regular(join(dir, "payload.tar"));
    std::vector<unsigned char> signature;
    if (!payload || !read_signature(dir, signature) || !verify_fd(payload.get(), signature, public_key_pem))
        return false;
    if (payload_out != nullptr)
        *payload_out = std::move(payload);
    return true;
}

struct Manifest {
    std::string target_type;
    int64_t version = 0;
    bool reboot = false;
};

// The result is borrowed from object and valid only while that lives. A key whose value is JSON
// null also yields nullptr, so "reboot_after_update": null counts as absent.
json_object *member(json_object *object, const char *key) {
    json_object *value = nullptr;
    return json_object_object_get_ex(object, key, &value) ? value : nullptr;
}

// Reads and checks ota.manifest, and fills manifest for the caller. It runs once in
// tul_ota_prepare and once more in install(), so both steps apply the same rules. The fields of
// manifest are to be used only after a true result.
bool read_manifest(const std::string &dir, const char *device_type, Manifest &manifest) {
    tul::UniqueFd fd(::open(join(dir, "ota.manifest").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    std::string text;
    // When one of these conditions fails, text stays empty and the parse step below reports the
    // error, so a missing file, a link and an oversized file share one message.
    if (fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxManifest) {
        text.resize(static_cast<size_t>(st.st_size));
        size_t got = 0;
        while (got < text.size()) {
            const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
            // End of file and errors other than EINTR end the loop; the text is cut to what
            // arrived and the parser judges that.
            if (n <= 0 && !(n < 0 && errno == EINTR))
                break;
            if (n > 0)
                got += static_cast<size_t>(n);
        }
        text.resize(got);
    }
    tul::JsonPtr root(text.empty() ? nullptr : json_tokener_parse(text.c_str()));
    if (!root || !json_object_is_type(root.get(), json_type_object)) {
        tul_log_error(kTag, "Invalid OTA manifest\n");
        return false;
    }
    json_object *type = member(root.get(), "ota_target_type");
    json_object *version = member(root.get(), "ota_version");
    if (type == nullptr || version == nullptr) {
        tul_log_error(kTag, "Missing parameters in OTA manifest\n");
        return false;
    }
    json_object *reboot = member(root.get(), "reboot_after_update");
    // The types are checked before any conversion because json-c converts silently: a version
    // given as the string "7" would otherwise be read as the number 7. The reboot flag may be
    // missing, but if present it must be a boolean.
    if (!json_object_is_type(type, json_type_string) || !json_object_is_type(version, json_type_int) ||
        (reboot != nullptr && !json_object_is_type(reboot, json_type_boolean))) {
        tul_log_error(kTag, "Bad manifest file structure\n");
        return false;
    }
    manifest.target_type = json_object_get_string(type);
    if (manifest.target_type.size() != kDeviceTypeLength) {
        tul_log_error(kTag, "Invalid OTA target length\n");
        return false;
    }
    // A null device_type matches nothing, so a caller can't skip the check by leaving it out.
    if (device_type == nullptr || manifest.target_type != device_type) {
        tul_log_error(kTag, "OTA target type (%s) doesn't match required type (%s)\n", manifest.target_type.c_str(),
                      device_type ? device_type : "");
        return false;
    }
    manifest.version = json_object_get_int64(version);
    // A missing flag means no reboot.
    manifest.reboot = reboot != nullptr && json_object_get_boolean(reboot);
    return true;
}

// argv has to end with a null pointer. A null dir gives the command no directory of its own, as
// for the reboot.
bool run(const char *const *argv, const char *dir, int64_t timeout_ms) {
    return tul_system_run_in(argv, dir, nullptr, 0, timeout_ms, nullptr);
}

// Runs an update that tul_ota_prepare has laid out in dir. All checks come before the script
// starts, since its changes can't be taken back here, and the version is recorded only after the
// script succeeded.
bool install(const std::string &dir, const char *version_file, const char *device_type, int64_t expected) {
    Manifest manifest;
    if (!read_manifest(dir, device_type, manifest))
        return false;
    // The caller names the version it decided on, so a directory prepared for another update in
    // the meantime is refused.
    if (manifest.version != expected) {
        tul_log_error(kTag, "OTA target version (%lli) doesn't match requested version (%lli)\n",
                      static_cast<long long>(manifest.version), static_cast<long long>(expected));
        return false;
    }
    const std::string script = join(dir, "ota.sh");
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link named ota.sh fails the regular file
    // test. The execute bits are added to the existing mode: 0644 becomes 0755.
    if (::lstat(script.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::chmod(script.c_str(), st.st_mode | 0111) != 0) {
        tul_log_error(kTag, "Could not make the OTA script executable\n");
        return false;
    }
    const char *script_argv[] = {"./ota.sh", nullptr};
    if (!run(script_argv, dir.c_str(), kScriptTimeoutMs)) {
        tul_log_error(kTag, "Could not execute the OTA script\n");
        return false;
    }
    const std::string text = std::to_string(static_cast<long long>(manifest.version));
    // A failed script returns before this point and leaves the recorded version as it was. The
    // number is written as plain decimal text, the form tul_ota_read_version parses.
    if (version_file == nullptr || !tul_system_write_file_atomic(version_file, text.data(), text.size())) {
        tul_log_error(kTag, "Could not store the new OTA software version\n");
        return false;
    }
    // Has to come before the reboot, after which this process may no longer get to it.
    empty_dir(dir.c_str());
    if (!manifest.reboot)
        return true;
    const char *reboot_argv[] = {"reboot", nullptr};
    // The result is that of the reboot command alone; the version is stored by now.
    return run(reboot_argv, nullptr, kRebootTimeoutMs);
}

} // namespace

// Leaves exactly payload.tar and signature in work_dir, which is created if needed. Nothing is
// verified yet: the signature is looked at by the later steps.
extern "C" bool tul_ota_unpack(const char *package_path, const char *work_dir) {
    if (package_path == nullptr || work_dir == nullptr || work_dir[0] == '\0')
        return false;
    if (!tul_system_mkdir(work_dir)) {
        tul_log_error(kTag, "Could not create destination directory %s\n", work_dir);
        return false;
    }
    if (!tul_system_rmall(work_dir)) {
        tul_log_error(kTag, "Could not remove previous contents of %s\n", work_dir);
        return false;
    }
    // Done after the directory was created, because realpath resolves only paths that exist.
    const std::optional<std::string> dir = canonical(work_dir);
    if (!dir) {
        tul_log_error(kTag, "Could not create destination directory %s\n", work_dir);
        return false;
    }
    // Opened after the directory was emptied, so the package must not lie inside work_dir.
    tul::UniqueFd package(::open(package_path, O_RDONLY | O_CLOEXEC));
    if (!package) {
        tul_log_error(kTag, "Could not open %s\n", package_path);
        return false;
    }
    if (!tul::ota::extract(package.get(), *dir, tul::ota::Contents::package)) {
        empty_dir(work_dir);
        return false;
    }
    return true;
}

// A check without further effect on success: both files stay in place for tul_ota_prepare, which
// verifies again by itself. A mismatch empties the directory, so the package has to be unpacked
// anew.
extern "C" bool tul_ota_verify(const char *work_dir, const char *public_key_pem) {
    if (work_dir == nullptr)
        return false;
    if (!verify_open(work_dir, public_key_pem, nullptr)) {
        empty_dir(work_dir);
        return false;
    }
    return true;
}

extern "C" bool tul_ota_prepare(const char *work_dir, const char *public_key_pem, const char *device_type,
                                int64_t *version, bool *reboot) {
    if (work_dir == nullptr)
        return false;
    // Resolved once up front; extraction and manifest reading below then use the same link-free
    // path.
    const std::optional<std::string> dir = canonical(work_dir);
    tul::UniqueFd payload;
    if (!dir || !verify_open(*dir, public_key_pem, &payload)) {
        empty_dir(work_dir);
        return false;
    }
    // The payload is read from the descriptor that was verified, into a
    // directory that holds nothing else.
    empty_dir(work_dir);
    Manifest manifest;
    // Verification left the offset at the end, and extraction would find no archive without the
    // rewind. The descriptor stays readable although payload.tar has just been removed, since an
    // open file outlives its name.
    if (::lseek(payload.get(), 0, SEEK_SET) != 0 ||
        !tul::ota::extract(payload.get(), *dir, tul::ota::Contents::payload) ||
        !read_manifest(*dir, device_type, manifest)) {
        empty_dir(work_dir);
        return false;
    }
    // The results are written only after everything succeeded, and a caller may pass null for
    // either one it does not need.
    if (version != nullptr)
        *version = manifest.version;
    if (reboot != nullptr)
        *reboot = manifest.reboot;
    return true;
}

// Expects a directory filled by tul_ota_prepare and does not look for a signature itself. A
// failure inside install() empties the directory, so another attempt starts again with
// tul_ota_unpack.
extern "C" bool tul_ota_install(const char *work_dir, const char *version_file, const char *device_type,
                                int64_t expected_version) {
    if (work_dir == nullptr)
        return false;
    const std::optional<std::string> dir = canonical(work_dir);
    if (!dir) {
        tul_log_error(kTag, "Could not change working directory to '%s'\n", work_dir);
        return false;
    }
    if (!install(*dir, version_file, device_type, expected_version)) {
        empty_dir(work_dir);
        return false;
    }
    return true;
}

// Accepts one decimal number followed by nothing but blanks and line ends: "42\n" gives 42, while
// "42b" and an empty file fail. *version is left alone on failure.
extern "C" bool tul_ota_read_version(const char *version_file, int64_t *version) {
    if (version_file == nullptr || version == nullptr)
        return false;
    tul::FilePtr file(std::fopen(version_file, "re"));
    if (!file)
        return false;
    // At most 31 bytes are read, enough for a 64-bit number of up to 20 characters with its sign;
    // the last byte stays free for the terminator.
    char text[32] = {};
    const size_t got = std::fread(text, 1, sizeof text - 1, file.get());
    text[got] = '\0';
    char *end = nullptr;
    errno = 0;
    // errno is cleared before the call because strtoll reports a number out of range only there.
    const long long value = std::strtoll(text, &end, 10);
    if (end == text || errno != 0)
        return false;
    while (*end == '\n' || *end == ' ' || *end == '\r')
        ++end;
    if (*end != '\0')
        return false;
    *version = value;
    return true;
}
