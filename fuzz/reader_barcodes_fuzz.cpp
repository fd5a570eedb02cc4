// The barcode scanners' byte streams: any bytes through both parsers; no
// code comes out longer than the scanner's buffer.
#include "readers/barcode_protocol.h"

#include <libtul/log.h>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool quiet = (tul_log_setup("NONE", "/dev/null"), true);
    (void)quiet;
    ParkareParser parkare;
    NewlandParser newland;
    for (size_t i = 0; i < size; ++i) {
        if (auto code = parkare.feed(data[i]); code && code->text.size() > ParkareParser::kMaxText)
            __builtin_trap();
        if (auto code = newland.feed(data[i]); code && code->size() > NewlandParser::kMaxPending)
            __builtin_trap();
    }
    return 0;
}
