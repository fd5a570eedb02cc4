#pragma once

#include <libmdbp/types.h>

#include <cstddef>
#include <cstdint>

namespace mdbp {

// Records are C structures handed across the library boundary, so their
// arrays and texts live in malloc'ed memory the free functions release.
void free_values(mdbp_value *values, std::uint32_t count);

// Appends to a malloc'ed array; false (array untouched) when out of memory.
template <typename T> bool append_slot(T *&array, std::uint32_t &count, T **slot);

// An owned copy of text (length bytes, plus terminator); null when out of memory.
char *copy_text(const char *text, std::size_t length);

// 0-15 for a hexadecimal digit of either case, -1 for anything else.
inline int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace mdbp
