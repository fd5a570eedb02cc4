#pragma once

// Well-formed UTF-8, read one character at a time. Header-only, like the
// JSON reads: the WebSocket frames check their texts with it and the
// controller cuts incoming texts with it.
#include <cstddef>
#include <string>
#include <string_view>

namespace tul {

// The length of the well-formed character at the start of `text` (not
// empty), or 0 with `bad` set to the bytes of the ill-formed part (always
// at least one): overlong forms, surrogates and code points past U+10FFFF
// are not characters, and the longest prefix of a character counts as one
// ill-formed part.
inline std::size_t utf8_character(std::string_view text, std::size_t &bad) {
    const auto c = static_cast<unsigned char>(text[0]);
    if (c < 0x80)
        return 1;
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF; // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        if (c == 0xE0)
            low = 0xA0;
        else if (c == 0xED)
            high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        if (c == 0xF0)
            low = 0x90;
        else if (c == 0xF4)
            high = 0x8F;
    } else {
        bad = 1;
        return 0;
    }
    std::size_t i = 1;
    for (; i < length && i < text.size(); ++i) {
        const auto next = static_cast<unsigned char>(text[i]);
        const bool fits = i == 1 ? next >= low && next <= high : (next & 0xC0) == 0x80;
        if (!fits)
            break;
    }
    if (i == length)
        return length;
    bad = i;
    return 0;
}

inline bool is_utf8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        std::size_t bad = 0;
        const std::size_t length = utf8_character(text.substr(at), bad);
        if (length == 0)
            return false;
        at += length;
    }
    return true;
}

// The longest prefix of whole characters that fits in limit bytes, each
// ill-formed byte sequence read as U+FFFD, so the result is valid UTF-8.
inline std::string utf8_fitted(std::string_view text, std::size_t limit) {
    constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(text.size() < limit ? text.size() : limit);
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t bad = 0;
        const std::size_t length = utf8_character(text.substr(at), bad);
        const std::string_view piece = length ? text.substr(at, length) : kReplacement;
        if (out.size() + piece.size() > limit)
            break;
        out += piece;
        at += length ? length : bad;
    }
    return out;
}

} // namespace tul
