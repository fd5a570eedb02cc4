// User QR codes as readers scan them: any text is a code or is refused,
// a code names the user it was made for, and only the right proof passes.
#include "people/user_qr.h"

#include <libtul/log.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    tul_log_setup("NONE", "/dev/null");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size > 4096)
        return 0;
    const std::string_view code(reinterpret_cast<const char *>(data), size);
    std::int64_t id = 0;
    const bool parsed = user_qr_parse(code, id);
    if (parsed && code.size() != kUserQrLength)
        std::abort();
    // A user with a password: no check reads the installation secret.
    UserRecord user;
    user.id = parsed ? id : 1;
    user.passwd = "$5$fuzz$hash";
    const UserQrCheck check = user_qr_verify(code, user);
    if (!parsed && check != UserQrCheck::malformed)
        std::abort();
    if (check == UserQrCheck::failed)
        std::abort();

    // The code made for the user the text names parses back to that user
    // and passes; another user's does not.
    if (parsed && id != 0) {
        const std::string made = user_qr_make(user);
        std::int64_t again = 0;
        if (made.size() != kUserQrLength || !user_qr_parse(made, again) || again != id ||
            user_qr_verify(made, user) != UserQrCheck::valid)
            std::abort();
        UserRecord other = user;
        other.id = id ^ 1;
        if (other.id != 0 && user_qr_verify(made, other) == UserQrCheck::valid)
            std::abort();
        UserRecord reset = user;
        reset.passwd = "$5$other$hash";
        if (user_qr_verify(made, reset) == UserQrCheck::valid &&
            user_qr_string_hash(reset.passwd) != user_qr_string_hash(user.passwd))
            std::abort();
    }
    return 0;
}
