#pragma once

// Bytes as lower-case hexadecimal text, for the mesh codec's tests and their
// driver program.
#include <cstdint>
#include <span>
#include <string>

inline std::string hex_of(std::span<const uint8_t> data) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t byte : data) {
        out += digits[byte >> 4];
        out += digits[byte & 15];
    }
    return out;
}
