#pragma once

// Hexadecimal digits, header-only like the JSON reads, so that the daemons
// that do not link libtul read them the same way (through tul_handles).
namespace tul {

// 0-15 for a hexadecimal digit of either case, -1 for anything else.
constexpr int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace tul
