#include "keys/keys.h"

#include "log/logger.h"

#include <libnimbra-api/device.h>
#include <libtul/handles.hpp>
#include <libtul/system.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace connector {
namespace {

constexpr size_t kMaxCommandText = 512;
constexpr int64_t kKeygenTimeoutMs = 120000;

bool starts_with(const std::string &text, const char *prefix) { return text.rfind(prefix, 0) == 0; }

void wipe(std::string &text) {
    if (!text.empty())
        explicit_bzero(text.data(), text.size());
    text.clear();
}

bool read_small_file(const std::string &path, std::string &out) {
    tul::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        return false;
    out.assign(NB_DEVICE_SSH_KEY_SIZE, '\0');
    size_t got = 0;
    while (got < out.size()) {
        const ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    out.resize(got);
    // The flash field holds at most NB_DEVICE_SSH_KEY_SIZE - 1 bytes.
    return got > 0 && got < NB_DEVICE_SSH_KEY_SIZE;
}

} // namespace

bool keys_look_valid(const std::string &private_key, const std::string &public_key) {
    return (starts_with(private_key, "-----BEGIN RSA PRIVATE KEY-----") ||
            starts_with(private_key, "-----BEGIN OPENSSH PRIVATE KEY-----")) &&
           starts_with(public_key, "ssh-rsa ");
}

bool keys_write_file(const std::string &path, const std::string &bytes, unsigned mode) {
    const std::string temp = path + ".tmp";
    ::unlink(temp.c_str());
    tul::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd)
        return false;
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ::unlink(temp.c_str());
            return false;
        }
        done += static_cast<size_t>(n);
    }
    if (::fchmod(fd.get(), mode) != 0 || ::fsync(fd.get()) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

bool keys_install_from_flash(const Settings &s) {
    std::string private_key(NB_DEVICE_SSH_KEY_SIZE, '\0');
    std::string public_key(NB_DEVICE_SSH_KEY_SIZE, '\0');
    const bool read = nb_device_get_ssh_private_key(private_key.data()) &&
                      nb_device_get_ssh_public_key(public_key.data());
    private_key.resize(std::strlen(private_key.c_str()));
    public_key.resize(std::strlen(public_key.c_str()));
    const bool ok = read && keys_look_valid(private_key, public_key) &&
                    keys_write_file(s.identity_file, private_key, 0600) &&
                    keys_write_file(s.identity_file + ".pub", public_key, 0644);
    wipe(private_key);
    return ok;
}

bool keys_generate(const Settings &s, std::string &public_key) {
    const std::string pub_path = s.identity_file + ".pub";
    ::unlink(s.identity_file.c_str());
    ::unlink(pub_path.c_str());
    const char *argv[] = {s.ssh_keygen_path.c_str(), "-t", "rsa", "-q", "-f", s.identity_file.c_str(),
                          "-N", "", "-C", "", nullptr};
    size_t text = 0;
    for (const char *const *a = argv; *a != nullptr; ++a)
        text += std::strlen(*a) + 3; // quoted and separated, as a command line would be
    if (text > kMaxCommandText) {
        CLOG_ERROR("The SSH key generation command is too long\n");
        return false;
    }
    const mode_t old_mask = ::umask(077);
    int status = -1;
    const bool ran = tul_system_run(argv, nullptr, 0, kKeygenTimeoutMs, &status);
    ::umask(old_mask);
    if (!ran) {
        CLOG_ERROR("The SSH key generator failed (status %d)\n", status);
        return false;
    }
    std::string private_key;
    if (!read_small_file(s.identity_file, private_key) || !read_small_file(pub_path, public_key) ||
        !keys_look_valid(private_key, public_key)) {
        wipe(private_key);
        CLOG_ERROR("The generated SSH keys could not be read\n");
        return false;
    }
    ::chmod(s.identity_file.c_str(), 0600);
    const bool stored = nb_device_set_ssh_keypair(private_key.c_str(), public_key.c_str());
    wipe(private_key);
    if (!stored) {
        CLOG_ERROR("The SSH key pair could not be saved to the persistent flash memory\n");
        return false;
    }
    return true;
}

} // namespace connector
