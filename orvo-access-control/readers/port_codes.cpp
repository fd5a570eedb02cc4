// The checks and formatting of the codes the built-in reader ports deliver.
#include "port_codes.h"

#include <libtul/log.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

constexpr int kM40PrefixedType = 14;

// strnlen bounds the read to the array, so a text that fills it without a terminating zero is
// still read correctly.
std::string text_of(const hal_reader_code &code) {
    return std::string(code.text_code, strnlen(code.text_code, sizeof code.text_code));
}

int ones(uint32_t v) { return __builtin_popcount(v); }

} // namespace

std::optional<std::string> readers_m40_code(int reader_type, const hal_reader_code &code) {
    std::string text = text_of(code);
    if (reader_type == kM40PrefixedType)
        text.erase(0, std::min<size_t>(2, text.size()));
    // From here on the prefix is gone, so the count below sees the badge digits alone. The count
    // runs before the type check, so a near-empty text is dropped without the type error being
    // logged. With 0000100234 four characters differ from 0 and the code is dropped; 0001102340
    // has five and passes.
    tul_log_debug("READER_M40", "M40 code arrived is %s \n", text.c_str());
    // Empty or nearly empty badges read as runs of zeros.
    if (std::count_if(text.begin(), text.end(), [](char c) { return c != '0'; }) <= 4)
        return std::nullopt;
    if (code.code_type != 0) {
        tul_log_error("READER_M40", "M40 code ignored because it's not of the type string\n");
        return std::nullopt;
    }
    return text;
}

std::optional<std::string> readers_m50_code(const hal_reader_code &code) {
    if (code.code_type != 0) {
        tul_log_error("READER_M50", "M50 code ignored because it's not of the type string\n");
        return std::nullopt;
    }
    return text_of(code);
}

std::optional<std::string> readers_wiegand_code(int bits, const hal_reader_code &code) {
    constexpr const char *kTag = "READER_WIEGAND";
    if (code.code_type != 0) {
        tul_log_error(kTag, "Wiegand code ignored because it's not of the type string\n");
        return std::nullopt;
    }
    std::string text = text_of(code);
    switch (bits) {
    // A text shorter than the cut is returned whole, because substr from position 0 accepts even
    // an empty string.
    case 32:
        return text.substr(0, 8);
    case 44:
        return text.substr(0, 10);
    case 26: {
        // Seven hex digits hold the 26 bits and two padding bits; anything
        // shorter or not hexadecimal cannot be decoded.
        uint32_t v = 0;
        const char *first = text.data();
        const char *last = first + std::min<size_t>(7, text.size());
        const auto [end, ec] = std::from_chars(first, last, v, 16);
        if (text.size() < 7 || ec != std::errc() || end != last) {
            tul_log_warning(kTag, "Dropping code because of decoding failure\n");
            return std::nullopt;
        }
        // The 26 bits sit in bits 27 to 2 of v: bits 27 to 15 must hold an even number of ones,
        // bits 14 to 2 an odd number. For 8080008 the upper half has two ones and the lower half
        // one, so both checks pass.
        bool good = true;
        if (ones((v >> 15) & 0x1FFF) % 2 != 0) {
            tul_log_error(kTag, "Invalid even parity for 26-bit Wiegand code\n");
            good = false;
        }
        if (good && ones((v >> 2) & 0x1FFF) % 2 != 1) {
            tul_log_error(kTag, "Invalid odd parity for 26-bit Wiegand code\n");
            good = false;
        }
        if (!good) {
            tul_log_warning(kTag, "Dropping code because of decoding failure\n");
            return std::nullopt;
        }
        // Dropping the two parity bits leaves 24 data bits, six hex digits and the terminator.
        // 8080008 shifted right by 3 and masked gives 010001.
        char out[8];
        snprintf(out, sizeof out, "%06X", static_cast<unsigned>((v >> 3) & 0xFFFFFF));
        return std::string(out);
    }
    default:
        tul_log_error(kTag, "No decoding support for %d-bits code, dropping scan event\n", bits);
        return std::nullopt;
    }
}
