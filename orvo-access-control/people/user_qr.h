#pragma once

// The user QR code: "ACSQR", the user id as 16 hexadecimal digits each
// followed by a random decimal digit, then the proof: '1' and the string
// hash of the stored password hash, or '2' and the first eight hexadecimal
// digits of an HMAC-SHA-256 over the id digits under the installation
// secret. A code without a proof is never made and never accepted.
#include "db/records.h"

#include <cstdint>
#include <string>
#include <string_view>

constexpr std::size_t kUserQrLength = 46;

// 5381, then hash * 33 + byte, in 32-bit unsigned arithmetic.
std::uint32_t user_qr_string_hash(std::string_view text);

// The installation secret, made and stored on first use; false (logged)
// when it can be neither read nor made.
bool user_qr_secret(std::string &secret);

// The eight hexadecimal digits of the keyed proof of a user id.
std::string user_qr_mac(std::int64_t user_id, const std::string &secret);

// A fresh code for the user (new random digits every time); "" when no
// proof can be made. may_create: a missing secret is made (a replicated
// write, never from the database client's own thread).
std::string user_qr_make(const UserRecord &user, bool may_create = true);

// The user id from the even positions; false when the text is no user QR code.
bool user_qr_parse(std::string_view code, std::int64_t &user_id);

enum class UserQrCheck {
    valid,
    malformed,  // not a user QR code at all
    no_secret,  // the old form without a proof: refused (reason 3)
    mismatch,   // a proof that does not match this user
    failed,     // the secret could not be read
};

// Checks a presented code against the user its id names, as read now.
UserQrCheck user_qr_verify(std::string_view code, const UserRecord &user);
