// Scanned ticket codes: any text is recognised as one kind only when it has
// that kind's form, and an offline ticket made from any template values is
// recognised again from its own code.
#include "ticket/ticket_core.h"
#include "ticket/ticket_scan.h"

#include <libmdbp/uid.h>
#include <libtul/log.h>

#include <json-c/json.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::int64_t take(const std::uint8_t *&data, std::size_t &size) {
    std::int64_t v = 0;
    const std::size_t n = size < 8 ? size : 8;
    std::memcpy(&v, data, n);
    data += n;
    size -= n;
    return v;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    tul_log_setup("NONE", "/dev/null");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size > 4096)
        return 0;
    const std::string text(reinterpret_cast<const char *>(data), size);
    const int kind = ticket_recognise(1, text);
    if (kind != TICKET_TYPE_UNKNOWN && kind != TICKET_TYPE_OFFLINE && kind != TICKET_TYPE_ONLINE)
        std::abort();
    // Only QR codes are tickets.
    if (ticket_recognise(2, text) != TICKET_TYPE_UNKNOWN)
        std::abort();
    if (kind == TICKET_TYPE_OFFLINE) {
        json_object *array = json_tokener_parse(text.c_str());
        if (array == nullptr || !json_object_is_type(array, json_type_array) || json_object_array_length(array) != 8)
            std::abort();
        json_object_put(array);
    }
    if (kind == TICKET_TYPE_ONLINE && mdbp_uuid_to_uid(text.c_str()) == 0)
        std::abort();
    if (kind == TICKET_TYPE_UNKNOWN) {
        TicketRecord none;
        if (ticket_parse(1, text, none))
            std::abort();
    }

    // The bytes as an offline template's times and key.
    const std::uint8_t *p = data;
    std::size_t left = size;
    TicketTemplateRecord tpl;
    tpl.type = TICKET_TYPE_OFFLINE;
    for (int column : {OFFLINE_START_TIME_FORMAT, OFFLINE_START_TIME, OFFLINE_FREE_TIME_FORMAT, OFFLINE_FREE_TIME,
                       OFFLINE_MAX_PAY_TIME_FORMAT, OFFLINE_MAX_PAY_TIME, OFFLINE_LEAVE_TIME_FORMAT,
                       OFFLINE_LEAVE_TIME})
        tpl.f.ints[column] = take(p, left);
    for (int column : {OFFLINE_START_TIME_FORMAT, OFFLINE_FREE_TIME_FORMAT, OFFLINE_MAX_PAY_TIME_FORMAT,
                       OFFLINE_LEAVE_TIME_FORMAT})
        tpl.f.ints[column] = static_cast<std::uint64_t>(tpl.f.ints[column]) % 13;
    tpl.f.flts[TEMPLATE_CREDITS] = static_cast<double>(take(p, left) % 100000) / 100.0;
    tpl.f.txts[TEMPLATE_HMAC_PSK] = std::string(reinterpret_cast<const char *>(p), left > 31 ? 31 : left);
    TicketRecord ticket;
    if (ticket_fill_from_template(tpl, 0, 0, 0, 1700000000, ticket)) {
        const std::string code = ticket_qr_text(ticket);
        if (code.empty() || ticket_recognise(1, code) != TICKET_TYPE_OFFLINE)
            std::abort();
    }
    return 0;
}
