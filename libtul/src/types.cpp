// Text slices, strict number parsing, key/value arrays, growing buffers and
// a few JSON conveniences shared by the request handlers.
#include <libtul/log.h>
#include <libtul/types.h>
#include <libtul/handles.hpp>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <string>

namespace {

// Handles text as a pointer with a 32-bit length, where -1 asks for the length to be measured.
// Most entry points first settle that length through resolve or slice_length and then work on
// exactly that many bytes, so slices need no terminator. Number parsers copy the slice, convert it
// with the C library and demand that the whole text was used. Key/value arrays store slices that
// point into the caller's text, while the growing buffers own their memory and give it up on
// failure.
constexpr const char *kTag = "TYPE";

using tul::JsonPtr;

struct TokenerFree {
    void operator()(json_tokener *tokener) const { json_tokener_free(tokener); }
};
using TokenerPtr = std::unique_ptr<json_tokener, TokenerFree>;

// The length of a text given as pointer and length, -1 meaning measured.
bool resolve(const char *text, int32_t len, size_t &size) {
    // A null text fails even with a length of 0, so a caller that accepts an empty null slice must
    // test for it first.
    if (text == nullptr || len < -1)
        return false;
    size = len == -1 ? strlen(text) : static_cast<size_t>(len);
    return size <= static_cast<size_t>(std::numeric_limits<int32_t>::max());
}

// Ignores the locale and changes only A to Z: 'A' (65) becomes 'a' (97), while bytes above 127
// stay as they are and must match exactly.
unsigned char ascii_lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; }

bool equal_nocase(const char *a, const char *b, size_t size) {
    for (size_t i = 0; i < size; ++i)
        if (ascii_lower(static_cast<unsigned char>(a[i])) != ascii_lower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The conversions below need a terminator, which a slice may not have.
bool terminated_copy(const char *text, int32_t len, std::string &copy) {
    size_t size;
    if (!resolve(text, len, size))
        return false;
    copy.assign(text, size);
    return true;
}

// Leading blanks and a sign are accepted because strtoll takes them, so " 12" gives 12 while "12 "
// and "" fail. On failure out is left untouched.
bool parse_i64(const char *text, int32_t len, int64_t *out) {
    std::string copy;
    if (out == nullptr || !terminated_copy(text, len, copy))
        return false;
    char *end = nullptr;
    // strtoll sets errno only on failure, so an ERANGE left over from an earlier call would make a
    // good number look too large.
    errno = 0;
    long long value = strtoll(copy.c_str(), &end, 10);
    // end == start: no digit; end short of the size: trailing text or an
    // embedded terminator.
    if (end == copy.c_str() || end != copy.c_str() + copy.size() || errno == ERANGE)
        return false;
    *out = value;
    return true;
}

bool parse_u64(const char *text, int32_t len, int base, uint64_t *out) {
    std::string copy;
    if (out == nullptr || !terminated_copy(text, len, copy))
        return false;
    char *end = nullptr;
    errno = 0;
    unsigned long long value = strtoull(copy.c_str(), &end, base);
    if (end == copy.c_str() || end != copy.c_str() + copy.size() || errno == ERANGE)
        return false;
    *out = value;
    return true;
}

// Parses at 64 bits and then checks the range of T, so nothing is cut off: "200" fails for int8_t,
// and "-128" passes.
template <typename T> bool parse_signed(const char *text, int32_t len, T *out) {
    int64_t value;
    if (out == nullptr || !parse_i64(text, len, &value) || value < std::numeric_limits<T>::min() ||
        value > std::numeric_limits<T>::max())
        return false;
    *out = static_cast<T>(value);
    return true;
}

template <typename T> bool parse_unsigned(const char *text, int32_t len, int base, T *out) {
    uint64_t value;
    if (out == nullptr || !parse_u64(text, len, base, &value) || value > std::numeric_limits<T>::max())
        return false;
    *out = static_cast<T>(value);
    return true;
}

size_t slice_length(const tul_str &str) {
    if (str.ptr == nullptr || str.len < -1)
        return 0;
    return str.len == -1 ? strlen(str.ptr) : static_cast<size_t>(str.len);
}

// Replaces a length of -1 by the measured one, so stored slices have a real length. {null, -1}
// becomes {null, 0} and is valid; {null, 5} is refused, since it promises bytes that are not
// there.
bool normalise(tul_str &str) {
    if (str.len < -1)
        return false;
    if (str.len == -1) {
        size_t size;
        if (str.ptr == nullptr)
            size = 0;
        else if (!resolve(str.ptr, -1, size))
            return false;
        str.len = static_cast<int32_t>(size);
    }
    return str.ptr != nullptr || str.len == 0;
}

// The shared failure path of the two append functions: the whole buffer is lost, including what
// earlier calls added. The caller then holds null and 0, so a second free does no harm.
template <typename Byte> bool fail_buffer(Byte **buffer, size_t *len) {
    free(*buffer);
    *buffer = nullptr;
    *len = 0;
    return false;
}

// Differs from is_space: JSON has no vertical tab or form feed as blanks, and a trailing
// terminator counted in the length is tolerated.
bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\0'; }

} // namespace

extern "C" {

// Stores the pointer without copying the text, so the text must outlive the slice. A null pointer
// with -1 gives length 0.
tul_str *tul_type_str_new(tul_str *out, const char *ptr, int32_t len) {
    if (out == nullptr)
        return nullptr;
    out->ptr = ptr;
    tul_str measured{ptr, len};
    out->len = len == -1 ? static_cast<int32_t>(slice_length(measured)) : len;
    return out;
}

// The caller frees the result. Null comes back for an empty text as well as for bad input or lack
// of memory, so the cases cannot be told apart.
char *tul_type_str_to_cstring(const char *ptr, int32_t len) {
    size_t size;
    if (!resolve(ptr, len, size) || size == 0)
        return nullptr;
    char *copy = static_cast<char *>(malloc(size + 1));
    if (copy == nullptr)
        return nullptr;
    memcpy(copy, ptr, size);
    copy[size] = '\0';
    return copy;
}

bool tul_type_str_to_i64(const char *text, int32_t len, int64_t *out) { return parse_i64(text, len, out); }
// T is taken from the type of out, so the signature alone decides the range that is checked.
bool tul_type_str_to_i32(const char *text, int32_t len, int32_t *out) { return parse_signed(text, len, out); }
bool tul_type_str_to_i16(const char *text, int32_t len, int16_t *out) { return parse_signed(text, len, out); }
bool tul_type_str_to_i8(const char *text, int32_t len, int8_t *out) { return parse_signed(text, len, out); }
bool tul_type_str_to_u64(const char *text, int32_t len, uint64_t *out) { return parse_u64(text, len, 10, out); }
bool tul_type_str_to_u32(const char *text, int32_t len, uint32_t *out) { return parse_unsigned(text, len, 10, out); }
bool tul_type_str_to_u16(const char *text, int32_t len, uint16_t *out) { return parse_unsigned(text, len, 10, out); }
bool tul_type_str_to_u8(const char *text, int32_t len, uint8_t *out) { return parse_unsigned(text, len, 10, out); }
// With base 16 an optional "0x" is accepted, so "ff" and "0xff" both give 255.
bool tul_type_hexstr_to_u64(const char *text, int32_t len, uint64_t *out) { return parse_u64(text, len, 16, out); }
bool tul_type_hexstr_to_u32(const char *text, int32_t len, uint32_t *out) { return parse_unsigned(text, len, 16, out); }
bool tul_type_hexstr_to_u16(const char *text, int32_t len, uint16_t *out) { return parse_unsigned(text, len, 16, out); }
bool tul_type_hexstr_to_u8(const char *text, int32_t len, uint8_t *out) { return parse_unsigned(text, len, 16, out); }

// A null pointer becomes an empty JSON string, not a failure; null is returned for a bad length.
// json-c copies the bytes, and the caller owns the new object.
json_object *tul_type_str_to_json(tul_str str) {
    if (str.ptr == nullptr)
        return json_object_new_string("");
    size_t size;
    if (!resolve(str.ptr, str.len, size))
        return nullptr;
    return json_object_new_string_len(str.ptr, static_cast<int>(size));
}

bool tul_type_strequal_nocase(const char *a, const char *b) {
    if (a == nullptr || b == nullptr)
        return a == b;
    size_t size = strlen(a);
    return strlen(b) == size && equal_nocase(a, b, size);
}

bool tul_type_tulstrequal_nocase(const char *a, int32_t alen, const char *b, int32_t blen) {
    if (a == nullptr || b == nullptr)
        return true;
    size_t asize, bsize;
    if (!resolve(a, alen, asize) || !resolve(b, blen, bsize) || asize != bsize)
        return false;
    return equal_nocase(a, b, asize);
}

uint8_t tul_type_hex_to_int(char c) {
    if (c >= '0' && c <= '9')
        return static_cast<uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f')
        return static_cast<uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return static_cast<uint8_t>(c - 'A' + 10);
    // No digit has this value, since they end at 15, so tul_type_url_decode can test for it.
    return 255;
}

// Nothing is written beyond the given length: a slice of a receive buffer
// is followed by bytes that still matter. A "%" that does not introduce two
// hexadecimal digits is kept as it is.
char *tul_type_url_decode(char *text, int32_t len) {
    size_t size;
    if (!resolve(text, len, size))
        return text;
    // Decoding in place works because write cannot overtake read. "a%20b" goes from 5 bytes to "a
    // b", with the terminator at index 3; a text without escapes fills its slice and gets no
    // terminator.
    size_t read = 0, write = 0;
    while (read < size) {
        // Both digits must lie inside the slice: at the end of "x%4" the test fails and the "%" is
        // copied. For "%41" the digits 4 and 1 combine to 65, 'A'.
        if (text[read] == '%' && read + 2 < size) {
            uint8_t high = tul_type_hex_to_int(text[read + 1]);
            uint8_t low = tul_type_hex_to_int(text[read + 2]);
            if (high != 255 && low != 255) {
                text[write++] = static_cast<char>(high << 4 | low);
                read += 3;
                continue;
            }
        }
        text[write++] = text[read++];
    }
    if (write < size)
        text[write] = '\0';
    return text;
}

// A result that does not fit into dest is refused rather than cut short;
// dest then holds an empty text.
char *tul_type_string_strip(char *dest, size_t reserved, const char *text, int32_t len) {
    size_t size;
    bool valid = resolve(text, len, size);
    // Counting first allows the size check before anything is written. "a b" keeps 2 characters
    // and needs a reserved size of 3, because kept must leave room for the terminator.
    size_t kept = 0;
    for (size_t i = 0; valid && i < size; ++i)
        kept += is_space(text[i]) ? 0 : 1;
    char *out = dest;
    if (dest != nullptr) {
        if (!valid || kept >= reserved) {
            if (reserved > 0)
                dest[0] = '\0';
            return nullptr;
        }
    } else {
        if (!valid)
            return nullptr;
        // Without a dest the result is allocated to fit, and the caller frees it.
        out = static_cast<char *>(malloc(kept + 1));
        if (out == nullptr)
            return nullptr;
    }
    // Forward copy: stripping a text into itself is safe.
    size_t write = 0;
    for (size_t i = 0; i < size; ++i)
        if (!is_space(text[i]))
            out[write++] = text[i];
    out[write] = '\0';
    return out;
}

bool tul_type_set_fd_nonblocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0)
        return false;
    // F_SETFL replaces the whole set of status flags, so the new one is added to those just read.
    return (flags & O_NONBLOCK) != 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Adds at the end without looking for an equal key, so duplicates are kept. Only the slices are
// stored, not their text, which must stay valid as long as the array is used.
bool tul_type_kv_pair_array_add(tul_kv_pair_array *array, tul_str key, tul_str value) {
    if (array == nullptr || !normalise(key) || !normalise(value))
        return false;
    const size_t count = array->count;
    if (count == std::numeric_limits<uint32_t>::max() ||
        count + 1 > std::numeric_limits<size_t>::max() / sizeof(tul_kv_pair))
        return false;
    // The result goes into its own variable because a failed realloc leaves the old block alive;
    // the array then keeps its earlier pairs.
    void *grown = realloc(array->pairs, (count + 1) * sizeof(tul_kv_pair));
    if (grown == nullptr)
        return false;
    array->pairs = static_cast<tul_kv_pair *>(grown);
    array->pairs[count] = tul_kv_pair{key, value};
    array->count = static_cast<uint32_t>(count + 1);
    return true;
}

void tul_type_kv_pair_array_free(tul_kv_pair_array *array) {
    if (array == nullptr)
        return;
    free(array->pairs);
    array->pairs = nullptr;
    array->count = 0;
}

// The first pair whose key matches, ignoring ASCII case, wins. Without a match out is {null, 0},
// which is how the number readers below notice a missing key.
tul_str *tul_type_kv_pair_get_string(tul_str *out, const tul_kv_pair_array *array, const char *key) {
    if (out == nullptr)
        return nullptr;
    *out = tul_str{nullptr, 0};
    if (array == nullptr || array->pairs == nullptr || key == nullptr)
        return out;
    const size_t size = strlen(key);
    for (uint32_t i = 0; i < array->count; ++i) {
        const tul_kv_pair &pair = array->pairs[i];
        // An empty key may have a null pointer, so equal lengths of 0 count as a match without
        // touching the bytes.
        if (slice_length(pair.key) == size && (size == 0 || equal_nocase(pair.key.ptr, key, size))) {
            *out = pair.value;
            return out;
        }
    }
    return out;
}

// Returns 0 for a missing key and for text that is no number, so a stored "0" looks the same to
// the caller.
int64_t tul_type_kv_pair_get_int(const tul_kv_pair_array *array, const char *key) {
    tul_str value;
    tul_type_kv_pair_get_string(&value, array, key);
    int64_t number = 0;
    if (value.ptr == nullptr || !tul_type_str_to_i64(value.ptr, value.len, &number))
        return 0;
    return number;
}

// Like the integer reader: the whole value must be the number, else 0.
double tul_type_kv_pair_get_double(const tul_kv_pair_array *array, const char *key) {
    tul_str value;
    tul_type_kv_pair_get_string(&value, array, key);
    std::string copy;
    if (value.ptr == nullptr || !terminated_copy(value.ptr, value.len, copy))
        return 0.0;
    char *end = nullptr;
    errno = 0;
    double number = strtod(copy.c_str(), &end);
    // A value out of range, such as "1e400", sets ERANGE and gives 0.0 instead of infinity.
    if (end == copy.c_str() || end != copy.c_str() + copy.size() || errno == ERANGE)
        return 0.0;
    return number;
}

uint64_t tul_type_kv_pair_get_hexint(const tul_kv_pair_array *array, const char *key) {
    tul_str value;
    tul_type_kv_pair_get_string(&value, array, key);
    uint64_t number = 0;
    if (value.ptr == nullptr || !tul_type_hexstr_to_u64(value.ptr, value.len, &number))
        return 0;
    return number;
}

// Appends formatted text to a heap buffer that may start as null. len leaves out the terminator:
// with "abc" and len 3, adding "de" allocates 6 bytes, writes from index 3 over the old terminator
// and ends with len 5.
bool tul_type_str_printfcat(char **buffer, size_t *len, const char *format, ...) {
    if (buffer == nullptr || len == nullptr)
        return false;
    if (*buffer == nullptr)
        *len = 0;
    if (format == nullptr)
        return fail_buffer(buffer, len);
    va_list args;
    va_start(args, format);
    va_list again;
    // The first vsnprintf uses up args, so the second pass, which does the writing, needs its own
    // copy.
    va_copy(again, args);
    int measured = vsnprintf(nullptr, 0, format, args);
    va_end(args);
    // A negative result is a formatting error; it leaves grown null and so ends in the failure
    // path below.
    const size_t added = measured < 0 ? 0 : static_cast<size_t>(measured);
    char *grown = nullptr;
    if (measured >= 0 && *len < std::numeric_limits<size_t>::max() - added)
        grown = static_cast<char *>(realloc(*buffer, *len + added + 1));
    if (grown == nullptr) {
        va_end(again);
        return fail_buffer(buffer, len);
    }
    *buffer = grown;
    vsnprintf(grown + *len, added + 1, format, again);
    va_end(again);
    *len += added;
    return true;
}

// Appends raw bytes without a terminator. Adding 0 bytes succeeds and may leave the buffer null,
// while null bytes with a positive count free everything gathered so far.
bool tul_type_bufcat(uint8_t **buffer, size_t *len, const void *bytes, uint64_t count) {
    if (buffer == nullptr || len == nullptr)
        return false;
    if (*buffer == nullptr)
        *len = 0;
    if (count == 0)
        return true;
    if (bytes == nullptr || count > std::numeric_limits<size_t>::max() - *len)
        return fail_buffer(buffer, len);
    auto *grown = static_cast<uint8_t *>(realloc(*buffer, *len + static_cast<size_t>(count)));
    if (grown == nullptr)
        return fail_buffer(buffer, len);
    memcpy(grown + *len, bytes, static_cast<size_t>(count));
    *buffer = grown;
    *len += static_cast<size_t>(count);
    return true;
}

// Accepts exactly one JSON value: "12 " is fine, "1 2" gives null. The caller owns the result and
// releases it with json_object_put.
json_object *tul_type_json_parse(const char *text, int32_t len) {
    size_t size;
    if (!resolve(text, len, size))
        return nullptr;
    TokenerPtr tokener(json_tokener_new());
    if (!tokener)
        return nullptr;
    JsonPtr value(json_tokener_parse_ex(tokener.get(), text, static_cast<int>(size)));
    size_t end = json_tokener_get_parse_end(tokener.get());
    if (json_tokener_get_error(tokener.get()) == json_tokener_continue) {
        // A number or literal at the very end is complete only once the
        // tokenizer has seen what follows it: hand it a terminator.
        value.reset(json_tokener_parse_ex(tokener.get(), "", 1));
        end = size;
    }
    if (json_tokener_get_error(tokener.get()) != json_tokener_success)
        return nullptr;
    // The tokenizer stops after the first value; the text is that value
    // only when nothing but blanks follows it.
    for (size_t i = end; i < size; ++i)
        if (!json_space(text[i]))
            return nullptr;
    return value.release();
}

// The object keeps the full value but is printed with the given text: 3.14159 with 2 decimals is
// written as 3.14. The first snprintf only measures, since the length depends on the number.
json_object *tul_type_json_new_double(double value, int decimals) {
    int measured = snprintf(nullptr, 0, "%.*f", decimals, value);
    if (measured < 0)
        return nullptr;
    std::string text(static_cast<size_t>(measured), '\0');
    snprintf(text.data(), text.size() + 1, "%.*f", decimals, value);
    return json_object_new_double_s(value, text.c_str());
}

// The member still belongs to parent, so the caller must not release it and may use it only while
// parent keeps it. A member that is JSON null also comes back as a null pointer, but without a log
// entry.
json_object *tul_type_json_get(json_object *parent, const char *key) {
    if (parent == nullptr) {
        tul_log_error(kTag, "Parent JSON object is NULL\n");
        return nullptr;
    }
    json_object *member = nullptr;
    if (key == nullptr || !json_object_object_get_ex(parent, key, &member)) {
        tul_log_error(kTag, "JSON doesn't contain %s'\n", key != nullptr ? key : "(null)");
        return nullptr;
    }
    return member;
}

json_object *tul_type_json_get_idx(json_object *parent, size_t index) {
    if (parent == nullptr) {
        tul_log_error(kTag, "Parent JSON object is NULL\n");
        return nullptr;
    }
    // The length call expects an array, so the type is tested first. As with members, the element
    // returned below stays owned by its parent.
    if (!json_object_is_type(parent, json_type_array)) {
        tul_log_error(kTag, "Parent JSON object is not an array\n");
        return nullptr;
    }
    size_t length = json_object_array_length(parent);
    if (index >= length) {
        tul_log_error(kTag, "Index %zu is out of bounds (length: %zu)\n", index, length);
        return nullptr;
    }
    return json_object_array_get_idx(parent, index);
}

} // extern "C"
