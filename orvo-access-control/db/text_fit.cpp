// Texts cut to their column's limit where they enter the daemon, on a
// character boundary, with ill-formed UTF-8 replaced.
#include "records.h"

#include <libtul/utf8.hpp>

#include <string_view>

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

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
        const std::size_t length = tul::utf8_character(text.substr(at), bad);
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
