// Texts cut to their column's limit where they enter the daemon, on a
// character boundary, with ill-formed UTF-8 replaced.
#include "records.h"

#include <string_view>

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the well-formed character at the start of `text`, or 0
// with `bad` set to the bytes of the ill-formed part to replace (always at
// least one): overlong forms, surrogates and code points past U+10FFFF
// are not characters.
std::size_t character_at(std::string_view text, std::size_t &bad) {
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
    // The longest prefix of a character counts as one ill-formed part.
    std::size_t i = 1;
    for (; i < length && i < text.size(); ++i) {
        const auto next = static_cast<unsigned char>(text[i]);
        const bool fits = i == 1 ? next >= low && next <= high : continuation(next);
        if (!fits)
            break;
    }
    if (i == length)
        return length;
    bad = i;
    return 0;
}

bool plain_ascii(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    return true;
}

} // namespace

std::string db_fitted_text(std::string_view text, std::size_t limit) {
    if (plain_ascii(text))
        return std::string(text.substr(0, limit));
    std::string out;
    out.reserve(text.size() < limit ? text.size() : limit);
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t bad = 0;
        const std::size_t length = character_at(text.substr(at), bad);
        const std::string_view piece = length ? text.substr(at, length) : kReplacement;
        if (out.size() + piece.size() > limit)
            break;
        out += piece;
        at += length ? length : bad;
    }
    return out;
}

void db_fit_text(std::string &text, std::size_t limit) {
    if (text.size() <= limit && plain_ascii(text))
        return;
    text = db_fitted_text(text, limit);
}
