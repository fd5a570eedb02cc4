// The long-range reader's byte stream: any bytes through the parser, each
// badge read through the repeat filter and the Wiegand decoding.
#include "readers/nedap_protocol.h"

#include <libtul/log.h>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool quiet = (tul_log_setup("NONE", "/dev/null"), true);
    (void)quiet;
    if (size < 1)
        return 0;
    // The low two bits of byte 0 give the parser's argument, 0 to 3; the stream itself starts at
    // byte 1.
    NedapParser parser(data[0] & 3);
    NedapRepeatFilter filter;
    int64_t now = 0;
    for (size_t i = 1; i < size; ++i) {
        auto message = parser.feed(data[i]);
        if (!message)
            continue;
        if (message->epc.size() > 2 * NedapParser::kMaxDataBytes || message->tag.size() > 2 * NedapParser::kMaxDataBytes ||
            message->version.size() > NedapParser::kMaxVersion)
            __builtin_trap();
        if (message->kind == NedapKind::badge) {
            // The clock moves only on a badge, by 0 to 25500 taken from the byte that completed
            // it: 0x0A adds 1000. It never runs backwards.
            now += data[i] * 100;
            filter.accept(message->epc, now);
            // Decoding ignores the filter's verdict, so repeats are checked too: a code is either
            // the EPC unchanged or six characters long.
            const std::string code = nedap_badge_code(message->epc);
            if (code != message->epc && code.size() != 6)
                __builtin_trap();
        }
    }
    return 0;
}
