// Key texts of new groups, random so that no two keyless groups share one.
#include "members/group_key.h"

#include <libtul/json_access.hpp>

#include <openssl/rand.h>

#include <array>
#include <cstdio>

namespace {

constexpr size_t kKeyBytes = 32;

} // namespace

std::string group_key_random() {
    std::array<unsigned char, kKeyBytes> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        return {};
    std::string text;
    text.reserve(bytes.size() * 2);
    for (unsigned char byte : bytes) {
        // Two hex digits and the terminating NUL. The padding turns byte 0x0a into "0a", so a
        // successful result has 64 characters and cannot be mistaken for the empty failure text.
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", byte);
        text.append(pair, 2);
    }
    return text;
}

tul::JsonPtr group_key_fill(json_object *namespaces) {
    tul::JsonPtr copy;
    json_object *duplicate = nullptr;
    if (json_object_deep_copy(namespaces, &duplicate, nullptr) != 0)
        return nullptr;
    copy.reset(duplicate);
    if (!json_object_is_type(copy.get(), json_type_array))
        return copy;
    std::string key;
    const size_t count = json_object_array_length(copy.get());
    for (size_t i = 0; i < count; ++i) {
        json_object *element = json_object_array_get_idx(copy.get(), i);
        json_object *value = tul::json::member(element, "key");
        if (value == nullptr || !tul::json::text_of(value).empty())
            continue;
        if (key.empty()) {
            key = group_key_random();
            if (key.empty())
                return nullptr;
        }
        json_object_object_add(element, "key", json_object_new_string_len(key.data(), static_cast<int>(key.size())));
    }
    return copy;
}
