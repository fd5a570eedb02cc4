// Discovery datagrams as they arrive on the broadcast port: parsing, the
// checks of every packet type, the repeat filter and the answer a module
// would write back for the same fields.
#include "datagram/datagram.h"
#include "datagram/repeat_filter.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static RepeatFilter filter;
    if (size > kDatagramMax)
        size = kDatagramMax;
    Datagram d;
    std::string error;
    if (!datagram_parse(std::string_view(reinterpret_cast<const char *>(data), size), d, error))
        return 0;
    filter.seen(d.rd);
    std::vector<std::string> errors;
    if (!datagram_check(d, errors))
        return 0;
    const LocalHost host{d.nm.value_or(""), d.sn.value_or(""), d.dc.value_or(""), d.dt.value_or("")};
    Datagram back;
    // What this module writes must read back as the same fields.
    if (!datagram_parse(datagram_sda(d.rd, host, d.i4.value_or("")), back, error) || back.nm != host.name ||
        back.sn != host.serialno || back.dt != host.device_type)
        __builtin_trap();
    return 0;
}
