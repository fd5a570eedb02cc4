// What a ticket printer sends back: any bytes give only well-formed status
// reports, never more than one per four bytes, and the flags they set stay
// consistent.
#include "printer/sk1_status.h"

#include <libtul/log.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    tul_log_setup("NONE", "/dev/null");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    Sk1StatusParser parser;
    Sk1Flags flags;
    std::size_t found = 0, events = 0;
    for (std::size_t i = 0; i < size; ++i) {
        Sk1Report report;
        if (!parser.feed(data[i], report))
            continue;
        ++found;
        if (std::strchr("BCEPRS", report.letter) == nullptr || report.letter == 0 ||
            !((report.digit >= '0' && report.digit <= '5') || report.digit == '7'))
            std::abort();
        const bool was_in_presenter = flags.in_presenter;
        if (sk1_status_apply(flags, report)) {
            // Event 1 only when the ticket was not in the presenter yet.
            if (was_in_presenter)
                std::abort();
            ++events;
        }
        if (!flags.status_received)
            std::abort();
        // A ready report clears the fault it follows.
        if (report.letter == 'R' && (report.digit == '0' || report.digit == '1') && (flags.fault || !flags.presenter_free))
            std::abort();
    }
    if (found * 4 > size || events > 1)
        std::abort();
    return 0;
}
