// Ticket creation. Offline tickets carry their whole validity in the QR
// code, signed with the template's key, and get a row only when first used.
#include "ticket_core.h"

#include "ticket_db.h"

#include <libmdbp/uid.h>
#include <libtul/crypto.h>
#include <libtul/log.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>

namespace {

constexpr const char *kTag = "TICKET";

struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};

} // namespace

const char *ticket_type_name(int type) {
    switch (type) {
    case TICKET_TYPE_OFFLINE: return "orvo offline";
    case TICKET_TYPE_ONLINE: return "orvo online";
    case TICKET_TYPE_USER_QR: return "orvo user qr";
    case TICKET_TYPE_ANPR: return "orvo online anpr code";
    default: return "unknown";
    }
}

int ticket_time_format(std::int64_t stored) { return stored >= 0 && stored <= 11 ? static_cast<int>(stored) : -1; }

int ticket_time_type(std::int64_t stored) { return stored >= 0 && stored <= 3 ? static_cast<int>(stored) : -1; }

std::string ticket_local_time(std::int64_t when) {
    const std::time_t t = static_cast<std::time_t>(when);
    std::tm tm{};
    char text[64] = "";
    if (localtime_r(&t, &tm) != nullptr)
        std::strftime(text, sizeof text, "%d/%m/%Y %H:%M:%S", &tm);
    return text;
}

std::string ticket_offline_signed_text(std::int64_t rand, std::int64_t version, std::int64_t start_type,
                                       std::int64_t start, std::int64_t end_type, std::int64_t end, double credits) {
    char text[256];
    std::snprintf(text, sizeof text, "[%lld,%lld,%lld,%lld,%lld,%lld,%.2f]", static_cast<long long>(rand),
                  static_cast<long long>(version), static_cast<long long>(start_type), static_cast<long long>(start),
                  static_cast<long long>(end_type), static_cast<long long>(end), credits);
    return text;
}

bool ticket_offline_sign(const std::string &text, const std::string &key, std::string &hmac) {
    unsigned char digest[kTicketHmacSize];
    if (!tul_crypto_hmac_sha224(text.c_str(), key.c_str(), digest))
        return false;
    hmac.assign(reinterpret_cast<const char *>(digest), sizeof digest);
    return true;
}

std::int64_t ticket_offline_id(const std::string &hmac) {
    std::uint64_t id = 0;
    for (std::size_t i = 0; i < 8 && i < hmac.size(); ++i)
        id = (id << 8) | static_cast<unsigned char>(hmac[i]);
    return static_cast<std::int64_t>(id);
}

namespace {

bool relative(int format) { return format == 1 || (format >= 4 && format <= 11); }

// The operator's seconds may be any 64-bit value: past the end of time the
// ticket ends at the end of time, never wraps to the past.
std::int64_t after(std::int64_t now, std::int64_t seconds) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(now, seconds, &sum))
        return seconds > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return sum;
}

// The offline time rules: the start, then free, pay and leave times; each
// later rule overwrites the end an earlier one set.
bool fill_offline(const TicketTemplateRecord &tpl, std::int64_t now, TicketRecord &t) {
    const auto &in = tpl.f.ints;
    auto &out = t.f.ints;
    out[OFFLINE_RAND] = static_cast<std::int64_t>(tul_crypto_get_random_u32());
    out[OFFLINE_VERSION] = 0;
    const int start_format = ticket_time_format(in[OFFLINE_START_TIME_FORMAT]);
    const int free_format = ticket_time_format(in[OFFLINE_FREE_TIME_FORMAT]);
    bool start_from_free = false;
    bool free_done = false;
    if (start_format == 0) {
        if (free_format == 2) {
            out[OFFLINE_START_TYPE] = 1;
            out[OFFLINE_START] = in[OFFLINE_FREE_TIME];
            out[OFFLINE_END_TYPE] = 1;
            out[OFFLINE_END] = in[OFFLINE_FREE_TIME];
            free_done = true;
        } else {
            start_from_free = true;
        }
    } else if (start_format == 2) {
        out[OFFLINE_START_TYPE] = 0;
        out[OFFLINE_START] = in[OFFLINE_START_TIME];
    } else if (start_format == 3 || relative(start_format)) {
        out[OFFLINE_START_TYPE] = 0;
        out[OFFLINE_START] = now;
    } else {
        tul_log_error(kTag, "Start time format %d is invalid for Orvo offline\n", start_format);
        return false;
    }
    if (!free_done) {
        if (free_format == 2) {
            out[OFFLINE_END_TYPE] = 1;
            out[OFFLINE_END] = in[OFFLINE_FREE_TIME];
        } else if (relative(free_format)) {
            const std::int64_t until = after(now, in[OFFLINE_FREE_TIME]);
            out[OFFLINE_END_TYPE] = 1;
            out[OFFLINE_END] = until;
            if (start_from_free) {
                out[OFFLINE_START_TYPE] = 1;
                out[OFFLINE_START] = until;
            }
        } else if (free_format != 0) {
            tul_log_error(kTag, "Free time format %d is invalid for Orvo offline\n", free_format);
            return false;
        }
    }
    const int pay_format = ticket_time_format(in[OFFLINE_MAX_PAY_TIME_FORMAT]);
    if (relative(pay_format)) {
        out[OFFLINE_END_TYPE] = 2;
        out[OFFLINE_END] = after(now, in[OFFLINE_MAX_PAY_TIME]);
    } else if (pay_format == 2) {
        out[OFFLINE_END_TYPE] = 2;
        out[OFFLINE_END] = in[OFFLINE_MAX_PAY_TIME];
    } else if (pay_format != 0) {
        tul_log_error(kTag, "Max pay time format %d is invalid for Orvo offline\n", pay_format);
        return false;
    }
    const int leave_format = ticket_time_format(in[OFFLINE_LEAVE_TIME_FORMAT]);
    if (relative(leave_format)) {
        out[OFFLINE_END_TYPE] = 3;
        out[OFFLINE_END] = after(now, in[OFFLINE_LEAVE_TIME]);
    } else if (leave_format == 2) {
        out[OFFLINE_END_TYPE] = 3;
        out[OFFLINE_END] = in[OFFLINE_LEAVE_TIME];
    } else if (leave_format != 0) {
        tul_log_error(kTag, "Leave time format %d is invalid for Orvo offline\n", leave_format);
        return false;
    }
    t.f.flts[TICKET_CREDITS] = tpl.f.flts[TEMPLATE_CREDITS];
    const std::string text =
        ticket_offline_signed_text(out[OFFLINE_RAND], out[OFFLINE_VERSION], out[OFFLINE_START_TYPE],
                                   out[OFFLINE_START], out[OFFLINE_END_TYPE], out[OFFLINE_END], t.f.flts[TICKET_CREDITS]);
    if (!ticket_offline_sign(text, tpl.f.txts[TEMPLATE_HMAC_PSK], t.hmac)) {
        tul_log_error(kTag, "Could not calculate the HMAC of the new ticket\n");
        return false;
    }
    t.id = 0;
    return true;
}

} // namespace

bool ticket_fill_from_template(const TicketTemplateRecord &tpl, std::int64_t zone, std::int64_t passage,
                               std::int64_t printer, std::int64_t now, TicketRecord &ticket) {
    ticket = TicketRecord{};
    ticket.template_id = tpl.id;
    ticket.tpl = tpl;
    ticket.created = now;
    switch (tpl.type) {
    case TICKET_TYPE_ONLINE:
    case TICKET_TYPE_ANPR:
        ticket.f.ints[ONLINE_STATE] = 0;
        ticket.f.ints[ONLINE_VALID_FROM] = now;
        ticket.f.ints[ONLINE_LAST_STATE_CHANGE] = now;
        ticket.f.ints[ONLINE_CREATED_ZONE] = zone;
        ticket.f.ints[ONLINE_CREATED_PASSAGE] = passage;
        ticket.f.ints[ONLINE_CREATED_PRINTER] = printer;
        ticket.f.txts[TICKET_PLATE].clear();
        return true;
    case TICKET_TYPE_OFFLINE:
        return fill_offline(tpl, now, ticket);
    default:
        tul_log_error(kTag, "Cannot create a ticket of template type %d\n", tpl.type);
        return false;
    }
}

bool ticket_create(std::int64_t template_id, std::int64_t zone, std::int64_t passage, std::int64_t printer,
                   TicketRecord &ticket) {
    TicketTemplateRecord tpl;
    try {
        if (!db_ticket_template_get(template_id, tpl) || tpl.id == 0) {
            tul_log_error(kTag, "Template for new ticket not found\n");
            return false;
        }
        return ticket_fill_from_template(tpl, zone, passage, printer, static_cast<std::int64_t>(std::time(nullptr)),
                                         ticket);
    } catch (const std::bad_alloc &) {
        tul_log_error(kTag, "No memory for ticket template (%d): %s\n", ENOMEM, std::strerror(ENOMEM));
        return false;
    }
}

bool ticket_store(TicketRecord &ticket) {
    if (ticket.tpl.type != TICKET_TYPE_ONLINE && ticket.tpl.type != TICKET_TYPE_ANPR)
        return true;
    ticket.id = mdbp_uid_generate();
    return db_ticket_insert(ticket);
}

std::string ticket_qr_text(const TicketRecord &ticket) {
    if (ticket.tpl.type == TICKET_TYPE_OFFLINE) {
        std::unique_ptr<char, FreeDeleter> b64(tul_crypto_base64_encode(ticket.hmac.data(), ticket.hmac.size()));
        if (!b64) {
            tul_log_error(kTag, "Could not base64 encode the HMAC\n");
            return "";
        }
        const auto &v = ticket.f.ints;
        std::string signed_text =
            ticket_offline_signed_text(v[OFFLINE_RAND], v[OFFLINE_VERSION], v[OFFLINE_START_TYPE], v[OFFLINE_START],
                                       v[OFFLINE_END_TYPE], v[OFFLINE_END], ticket.f.flts[TICKET_CREDITS]);
        signed_text.pop_back();
        return signed_text + ",\"" + b64.get() + "\"]";
    }
    char uuid[37];
    mdbp_uid_to_uuid(uuid, ticket.id);
    return uuid;
}
