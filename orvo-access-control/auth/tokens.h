#pragma once

// The access tokens handed out by login and first-user creation: up to 16,
// in memory only, valid until the daemon stops. Used on the HTTP server
// thread only.
#include <cstddef>
#include <string>
#include <string_view>

inline constexpr std::size_t kAuthTokenLength = 64;
inline constexpr std::size_t kAuthTokenCount = 16;

// A new token while the table has room, else one of the stored ones.
// False (logged) when no secure random bytes could be drawn or the token
// could not be encoded: then nothing is issued.
bool auth_token_issue(std::string &token);
// The whole value must equal a stored token.
bool auth_token_is_valid(std::string_view value);

// Forgets the stored token equal to the value (logout); false when none is.
bool auth_token_forget(std::string_view value);

// For tests: forget every token; replace the random source (null restores
// the secure generator).
using auth_random_fn = bool (*)(std::size_t count, void *dest);
void auth_tokens_clear();
void auth_tokens_set_random_source(auth_random_fn source);
