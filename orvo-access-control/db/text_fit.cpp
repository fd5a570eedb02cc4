// Texts cut to their column's limit where they enter the daemon, on a
// character boundary, with ill-formed UTF-8 replaced.
#include "records.h"

#include <libtul/utf8.hpp>

#include <string_view>

namespace {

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
    return tul::utf8_fitted(text, limit);
}

void db_fit_text(std::string &text, std::size_t limit) {
    if (text.size() <= limit && plain_ascii(text))
        return;
    text = db_fitted_text(text, limit);
}
