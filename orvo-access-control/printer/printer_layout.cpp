/*
 * Turns a ticket record into a sequence of driver operations on an open device. The caller's
 * record supplies all the text, and the QR code is encoded here and sent as an image. Each block
 * returns false at the first operation that fails and the ones after it are skipped, so a failure
 * can leave a partly printed ticket that was not cut. Nothing is kept between calls, so jobs on
 * different devices can print at the same time.
 */
#include "printer_layout.h"

#include "ticket/ticket_core.h"
#include "ticket/ticket_qr.h"

#include <libtul/log.h>

#include <cstdio>
#include <ctime>
#include <vector>

namespace {

constexpr const char *kTag = "PRINTER";
constexpr int kCentre = 1;

std::string local_time(const char *format, std::int64_t when) {
    const std::time_t t = static_cast<std::time_t>(when);
    // localtime_r fills a local struct; the static one behind localtime would be shared by print
    // jobs running at once.
    std::tm tm{};
    if (localtime_r(&t, &tm) == nullptr)
        return "";
    char buffer[64];
    // strftime returns 0 when the text does not fit, which gives an empty string. The longest
    // format used here makes 9 + 19 = 28 characters.
    const std::size_t n = std::strftime(buffer, sizeof buffer, format, &tm);
    return std::string(buffer, n);
}

bool heading(PrinterDevice &d, const TicketRecord &t) {
    using namespace printer_call;
    // Setting the defaults undoes size and justification, so both are sent again for each part.
    // The last reset keeps the rule from being centred.
    return set_defaults(d) && set_font_size(d, 2, 2) && set_justification(d, kCentre) && write_text(d, t.tpl.title) &&
           write_text(d, "\n") && set_defaults(d) && set_font_size(d, 1, 1) && set_justification(d, kCentre) &&
           write_text(d, t.tpl.f.txts[TEMPLATE_SUBTITLE]) && write_text(d, "\n") && set_defaults(d) &&
           write_text(d, " ______________________________________________ \n");
}

bool message(PrinterDevice &d, const TicketRecord &t) {
    using namespace printer_call;
    return set_defaults(d) && cmd_feed(d, 1) && set_justification(d, kCentre) &&
           write_text(d, t.tpl.f.txts[TEMPLATE_MESSAGE]) && write_text(d, "\n") && cmd_feed(d, 1);
}

bool qr(PrinterDevice &d, const std::string &text) {
    // An online or ANPR ticket with an empty code gets past the check in printer_print_ticket and
    // is stopped here, so no ticket is completed without its symbol.
    if (text.empty())
        return false;
    int size = 0;
    std::vector<std::uint8_t> modules;
    if (!ticket_qr_encode(text, TICKET_QR_ECC_MEDIUM, size, modules))
        return false;
    // The image is size by size with one byte per module, and the driver enlarges it by the scale.
    return printer_call::write_bw_image(d, size, size, kTicketQrScale, modules.data());
}

} // namespace

bool printer_print_ticket(PrinterDevice &d, const TicketRecord &t) {
    using namespace printer_call;
    const int type = t.tpl.type;
    if (type != TICKET_TYPE_OFFLINE && type != TICKET_TYPE_ONLINE && type != TICKET_TYPE_ANPR) {
        tul_log_error(kTag, "Cannot print ticket of unknown template type %d\n", type);
        return false;
    }
    const std::string code = ticket_qr_text(t);
    if (code.empty() && type == TICKET_TYPE_OFFLINE) {
        tul_log_error(kTag, "Could not base64 encode the HMAC\n");
        return false;
    }
    if (!heading(d, t) || !message(d, t) || !qr(d, code))
        return false;
    char line[64];
    if (type == TICKET_TYPE_OFFLINE) {
        std::snprintf(line, sizeof line, "Ticket: %lli\n", static_cast<long long>(t.f.ints[OFFLINE_RAND]));
        if (!cmd_feed(d, 1) || !set_justification(d, kCentre) || !write_text(d, line) ||
            !write_text(d, local_time("Created: %d/%m/%Y %H:%M:%S", t.f.ints[OFFLINE_START])))
            return false;
    } else {
        // Empty when link_plate found no recent scan; the ticket is then printed without the plate
        // line.
        const std::string &plate = t.f.txts[TICKET_PLATE];
        if (type == TICKET_TYPE_ANPR && !plate.empty() &&
            !(set_defaults(d) && set_justification(d, kCentre) && write_text(d, plate) && write_text(d, "\n")))
            return false;
        std::snprintf(line, sizeof line, "ticket: %llu", static_cast<unsigned long long>(t.id));
        if (!set_justification(d, kCentre) ||
            !write_text(d, local_time("%d/%m/%Y %H:%M:%S", t.f.ints[ONLINE_VALID_FROM])) || !write_text(d, "\n") ||
            !write_text(d, line))
            return false;
    }
    // The last text line has no newline, so the feed also prints what is still in the line buffer.
    // The cut has to come last, because the wait for the presenter starts with the report of a
    // cut.
    return cmd_feed(d, 4) && cmd_cut(d, 0);
}
