// The template text syntax: %key%, %%, %key?yes:no%.
#include "error_state.h"
#include "message_internal.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace nb::message {
namespace {

constexpr std::size_t kKeyMax = 255;

// Key names longer than any key can be are never looked up, so that the
// lookup's own message stays within its size.
std::string key_name(std::string_view key, bool &fits) {
    fits = key.size() <= kKeyMax;
    return fits ? std::string(key) : std::string();
}

void append_text(std::string &out, std::string_view key, const nb_message_kv_list *kv) {
    bool fits = false;
    std::string name = key_name(key, fits);
    if (fits) {
        out += nb_message_kv_list_get_string(kv, name.c_str());
    }
}

void append_choice(std::string &out, std::string_view key, std::string_view yes, std::string_view no,
                   const nb_message_kv_list *kv) {
    bool fits = false;
    std::string name = key_name(key, fits);
    out += fits && nb_message_kv_list_get_bool(kv, name.c_str()) ? yes : no;
}

} // namespace

std::string expand(std::string_view text, const nb_message_kv_list *kv) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c != '%') {
            out += c;
            ++i;
            continue;
        }
        if (i + 1 == text.size()) {
            out += '%';
            break;
        }
        if (text[i + 1] == '%') {
            out += '%';
            i += 2;
            continue;
        }
        // A placeholder: the key runs to the closing percent sign or to a
        // question mark that starts the yes/no form.
        const std::size_t key_start = i + 1;
        const std::size_t key_end = text.find_first_of("%?", key_start);
        if (key_end == std::string_view::npos) {
            break;
        }
        const std::string_view key = text.substr(key_start, key_end - key_start);
        if (text[key_end] == '%') {
            append_text(out, key, kv);
            i = key_end + 1;
            continue;
        }
        // The form ends at the next percent sign; its first colon parts the
        // yes-text from the no-text (no colon: an empty no-text).
        const std::size_t close = text.find('%', key_end + 1);
        if (close == std::string_view::npos) {
            break;
        }
        const std::string_view choices = text.substr(key_end + 1, close - key_end - 1);
        const std::size_t colon = choices.find(':');
        const std::string_view yes = choices.substr(0, colon);
        const std::string_view no = colon == std::string_view::npos ? std::string_view() : choices.substr(colon + 1);
        append_choice(out, key, yes, no, kv);
        i = close + 1;
    }
    return out;
}

} // namespace nb::message

char *nb_message_expand(const char *text, const nb_message_kv_list *kv) {
    try {
        std::string expanded = nb::message::expand(text != nullptr ? text : "", kv);
        char *copy = static_cast<char *>(std::malloc(expanded.size() + 1));
        if (copy == nullptr) {
            throw std::bad_alloc();
        }
        std::memcpy(copy, expanded.c_str(), expanded.size() + 1);
        nb::succeed();
        return copy;
    } catch (const std::bad_alloc &) {
        nb::fail(NB_ERROR_NO_MEMORY, "Could not expand destination string to size %dB",
                 static_cast<int>(std::strlen(text != nullptr ? text : "")));
        return nullptr;
    }
}
