// Sets the root account's password through the system's password program,
// never on its command line.
#include "root_password.h"

#include "auth.h"

#include <libtul/log.h>
#include <libtul/system.h>

#include <openssl/crypto.h>

namespace {

constexpr int64_t kTimeoutMs = 10'000;

// Wiped when it goes, since it holds the password.
struct SecretText {
    std::string text;
    ~SecretText() {
        if (!text.empty())
            OPENSSL_cleanse(text.data(), text.size());
    }
};

} // namespace

bool auth_set_root_password(const std::string &password) {
    SecretText input;
    try {
        // Reserved in full, two passwords and two line feeds (18 bytes for 8 characters), because
        // growing would leave unwiped copies in released memory.
        input.text.reserve(2 * password.size() + 2);
        input.text.append(password).append("\n").append(password).append("\n");
    } catch (const std::bad_alloc &) {
        tul_log_error("AUTH", "Could not set up the shell password\n");
        return false;
    }
    const std::string &program = auth_password_program();
    const char *const argv[] = {program.c_str(), "root", nullptr};
    int status = -1;
    if (!tul_system_run(argv, input.text.data(), input.text.size(), kTimeoutMs, &status)) {
        tul_log_error("AUTH", "Could not set up the shell password\n");
        return false;
    }
    return true;
}
