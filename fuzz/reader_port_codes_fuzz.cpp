// Codes from the built-in reader ports as the board hands them over: any
// text, bit count and code kind through the badge, keypad and Wiegand
// checks.
#include "readers/port_codes.h"

#include <libtul/log.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool quiet = (tul_log_setup("NONE", "/dev/null"), true);
    (void)quiet;
    if (size < 2)
        return 0;
    hal_reader_code code;
    code.code_type = data[0] & 1;
    const int bits = data[1];
    const size_t length = std::min(size - 2, sizeof code.text_code - 1);
    std::memcpy(code.text_code, data + 2, length);
    code.text_code[length] = '\0';
    for (int type : {4, 14}) {
        auto m40 = readers_m40_code(type, code);
        if (m40 && m40->size() > 127)
            __builtin_trap();
    }
    readers_m50_code(code);
    if (auto wiegand = readers_wiegand_code(bits, code)) {
        if (bits == 26 && wiegand->size() != 6)
            __builtin_trap();
        if (wiegand->size() > 10)
            __builtin_trap();
    }
    return 0;
}
