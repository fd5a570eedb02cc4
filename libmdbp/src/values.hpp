#pragma once

#include <libmdbp/types.h>
#include <libtul/hex.hpp>

#include <cstddef>
#include <cstdint>

namespace mdbp {

using tul::hex_digit;

// Records are C structures handed across the library boundary, so their
// arrays and texts live in malloc'ed memory the free functions release.
void free_values(mdbp_value *values, std::uint32_t count);

// Appends to a malloc'ed array; false (array untouched) when out of memory.
template <typename T> bool append_slot(T *&array, std::uint32_t &count, T **slot);

// An owned copy of text (length bytes, plus terminator); null when out of memory.
char *copy_text(const char *text, std::size_t length);

} // namespace mdbp
