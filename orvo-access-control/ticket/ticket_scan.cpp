// Recognising, reading back and validating scanned tickets.
#include "ticket_scan.h"

#include "ticket_core.h"
#include "ticket_db.h"

#include "api/broadcast.h"
#include "api/api_fields.h"

#include <libmdbp/uid.h>
#include <libtul/crypto.h>
#include <libtul/handles.hpp>
#include <libtul/log.h>
#include <libtul/serv.h>

#include <json-c/json.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Turns a scanned code into a ticket record and decides whether it may pass. ticket_parse uses
// ticket_recognise to choose a reader: a JSON array is checked against the signing keys of the
// offline templates, a UUID is looked up in the database. ticket_validate then applies the rules
// of the template's type and needs a parsed record, since it relies on the template, credits and
// known flag set there. A granted offline ticket is written to the database during validation,
// while online and plate tickets are only read.
constexpr const char *kTag = "TICKET";
constexpr int kCodeTypeQr = 1;

tul::JsonPtr parse_json(const std::string &text) {
    return tul::JsonPtr(json_tokener_parse(text.c_str()));
}

// A shape test: eight elements with the integer 0 as the second. The other values and the
// signature are left to parse_offline, so a match does not yet mean that the ticket is genuine.
bool is_offline_array(json_object *array) {
    if (array == nullptr || !json_object_is_type(array, json_type_array) || json_object_array_length(array) != 8)
        return false;
    json_object *version = json_object_array_get_idx(array, 1);
    return version != nullptr && json_object_is_type(version, json_type_int) && json_object_get_int64(version) == 0;
}

// Refuses strings and fractions, which json-c would silently convert, because these values go into
// the signed text.
bool read_int(json_object *array, std::size_t at, std::int64_t &out) {
    json_object *v = json_object_array_get_idx(array, at);
    if (v == nullptr || !json_object_is_type(v, json_type_int))
        return false;
    out = json_object_get_int64(v);
    return true;
}

// The decoded base64 buffer is released with free, not delete, so its unique_ptr needs this
// deleter.
struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};

// The first offline template whose key signs the text to these bytes.
int find_template(const std::string &text, const std::string &hmac, TicketTemplateRecord &found) {
    // The result is 1 for a match, 0 when no key fits and -1 when the search failed. The flags
    // record why the callback stopped, so that ending the walk early is not reported as a failed
    // read.
    bool matched = false, failed = false;
    const bool read = db_ticket_template_get_by_type(TICKET_TYPE_OFFLINE, [&](const TicketTemplateRecord &tpl) {
        // A template without a key would sign for anyone who knows the text.
        if (tpl.f.txts[TEMPLATE_HMAC_PSK].empty())
            return true;
        std::string digest;
        if (!ticket_offline_sign(text, tpl.f.txts[TEMPLATE_HMAC_PSK], digest)) {
            tul_log_error(kTag, "Could not calculate HMAC in template search process\n");
            failed = true;
            return false;
        }
        // The sizes must agree first, as CRYPTO_memcmp reads the same length from both buffers.
        // Its running time does not depend on where the bytes differ, so it gives no hint about
        // the right signature.
        if (digest.size() == hmac.size() && CRYPTO_memcmp(digest.data(), hmac.data(), hmac.size()) == 0) {
            found = tpl;
            matched = true;
            return false;
        }
        return true;
    });
    if (!read && !matched && !failed) {
        tul_log_error(kTag, "Error searching matching template\n");
        return -1;
    }
    return matched ? 1 : (failed ? -1 : 0);
}

// The elements are rand, version, start type, start, end type, end, credits and the base64
// signature, in that order. Format errors are caught before the template search, which may sign
// the text once per template. After a false answer the record may be partly filled.
bool parse_offline(const std::string &text, TicketRecord &ticket) {
    tul::JsonPtr array = parse_json(text);
    if (!array || !json_object_is_type(array.get(), json_type_array) || json_object_array_length(array.get()) != 8) {
        tul_log_error(kTag, "The orvo offline ticket is not of the correct format\n");
        return false;
    }
    auto &v = ticket.f.ints;
    json_object *credits = json_object_array_get_idx(array.get(), 6);
    json_object *hmac_text = json_object_array_get_idx(array.get(), 7);
    if (!read_int(array.get(), 0, v[OFFLINE_RAND]) || !read_int(array.get(), 1, v[OFFLINE_VERSION]) ||
        !read_int(array.get(), 2, v[OFFLINE_START_TYPE]) || !read_int(array.get(), 3, v[OFFLINE_START]) ||
        !read_int(array.get(), 4, v[OFFLINE_END_TYPE]) || !read_int(array.get(), 5, v[OFFLINE_END]) ||
        credits == nullptr ||
        !(json_object_is_type(credits, json_type_double) || json_object_is_type(credits, json_type_int)) ||
        hmac_text == nullptr || !json_object_is_type(hmac_text, json_type_string)) {
        tul_log_error(kTag, "The orvo offline ticket is not of the correct format\n");
        return false;
    }
    if (ticket_time_type(v[OFFLINE_START_TYPE]) < 0 || ticket_time_type(v[OFFLINE_END_TYPE]) < 0) {
        tul_log_error(kTag, "Invalid time type identifiers\n");
        return false;
    }
    ticket.f.flts[TICKET_CREDITS] = json_object_get_double(credits);
    std::size_t size = 0;
    std::unique_ptr<std::uint8_t, FreeDeleter> bytes(
        tul_crypto_base64_decode(json_object_get_string(hmac_text), json_object_get_string_len(hmac_text), &size));
    if (!bytes || size != kTicketHmacSize) {
        tul_log_error(kTag, "The orvo offline ticket HMAC not of the correct format\n");
        return false;
    }
    ticket.hmac.assign(reinterpret_cast<const char *>(bytes.get()), size);
    // Rebuilt from the seven parsed values, so the spacing of the scanned JSON does not matter. It
    // must equal the originally signed text byte for byte; a change in number formatting would
    // make the signatures stop matching.
    const std::string signed_text =
        ticket_offline_signed_text(v[OFFLINE_RAND], v[OFFLINE_VERSION], v[OFFLINE_START_TYPE], v[OFFLINE_START],
                                   v[OFFLINE_END_TYPE], v[OFFLINE_END], ticket.f.flts[TICKET_CREDITS]);
    const int found = find_template(signed_text, ticket.hmac, ticket.tpl);
    if (found <= 0) {
        if (found == 0) {
            tul_log_error(kTag, "No matching Orvo offline template found\n");
            tul_log_error(kTag, "No matching template found based on signature.\n");
        }
        return false;
    }
    ticket.template_id = ticket.tpl.id;
    // The id comes from the signature, so scanning the same code again leads to the same database
    // row.
    ticket.id = ticket_offline_id(ticket.hmac);
    tul_log_debug(kTag, "Orvo offline ticket UID is %lli\n", static_cast<long long>(ticket.id));
    TicketRecord stored;
    try {
        if (!db_ticket_get(ticket.id, stored)) {
            tul_log_error(kTag, "Error searching ticket in the database\n");
            return false;
        }
    } catch (const std::bad_alloc &) {
        tul_log_error(kTag, "No memory to create a DB ticket\n");
        return false;
    }
    // A successful read does not prove that a row exists, so the ids are compared.
    ticket.known = stored.id == ticket.id;
    if (ticket.known) {
        // The printed credits never change, so the row's balance replaces them: a code issued with
        // 10.00 of which 2.50 is spent goes on with 7.50. This has to follow the signature check,
        // which needs the printed amount.
        ticket.f.flts[TICKET_CREDITS] = stored.f.flts[TICKET_CREDITS];
        ticket.created = stored.created;
    }
    return true;
}

// The row supplies the fields and the template. Plate tickets can be read this way too; the
// template's type tells them apart in ticket_validate.
bool parse_online(const std::string &text, TicketRecord &ticket) {
    const std::int64_t id = mdbp_uuid_to_uid(text.c_str());
    if (id == 0) {
        tul_log_error(kTag, "Invalid ticket UUID format\n");
        return false;
    }
    if (!db_ticket_get(id, ticket)) {
        tul_log_error(kTag, "Could not retrieve the orvo online ticket from the database\n");
        return false;
    }
    if (ticket.id != id) {
        tul_log_error(kTag, "Ticket '%lli' was not found in the database\n", static_cast<long long>(id));
        return false;
    }
    return true;
}

bool listed(const std::vector<std::int64_t> &ids, std::int64_t id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Empty lists differ: without zones every zone is refused, without passages every passage in an
// allowed zone is admitted. The zone is checked first, so its refusal is the one reported when
// both fail.
int zone_and_passage(const TicketTemplateRecord &tpl, std::int64_t zone, std::int64_t passage) {
    if (!listed(tpl.allowed_zones, zone)) {
        tul_log_info(kTag, "Zone '%lli' not in allowed zone list\n", static_cast<long long>(zone));
        return TICKET_ZONE_NOT_ALLOWED;
    }
    if (!tpl.allowed_passages.empty() && !listed(tpl.allowed_passages, passage)) {
        tul_log_info(kTag, "Passage '%lli' not in allowed passage list\n", static_cast<long long>(passage));
        return TICKET_PASSAGE_NOT_ALLOWED;
    }
    return TICKET_VALID;
}

// The start type sets the first check and the end type the second. Limits are inclusive, so a scan
// exactly at the end is still valid. Only end type 2 adds the template's grace period.
int offline_times(const TicketRecord &t, std::int64_t now) {
    const auto &v = t.f.ints;
    const std::int64_t start = v[OFFLINE_START], end = v[OFFLINE_END];
    const std::int64_t grace = t.tpl.f.ints[OFFLINE_MAX_PAY_GRACE_PERIOD];
    const int end_type = ticket_time_type(v[OFFLINE_END_TYPE]);
    switch (ticket_time_type(v[OFFLINE_START_TYPE])) {
    case 0:
        if (now < start) {
            tul_log_info(kTag, "The ticket's starting time (%s) is yet to come\n", ticket_local_time(start).c_str());
            return TICKET_NOT_YET_VALID;
        }
        break;
    case 1:
        // Past the free time nothing is granted; the end only decides between payment and expiry.
        // With start 1000, end type 2, end 5000 and grace 300, a scan at 5300 requires payment and
        // one at 5301 is expired. Up to 1000 the end check below decides.
        if (now > start) {
            tul_log_info(kTag, "The free time (%s) is passed, checking end time\n", ticket_local_time(start).c_str());
            if (end_type == 3 && now > end) {
                tul_log_info(kTag, "The leave time (%s) is passed, ticket is expired\n", ticket_local_time(end).c_str());
                return TICKET_EXPIRED;
            }
            if (end_type == 2 && now > end + grace) {
                tul_log_info(kTag, "Maximum pay time (%s) + the grace period of %llis is passed, ticket is expired\n",
                             ticket_local_time(end).c_str(), static_cast<long long>(grace));
                return TICKET_EXPIRED;
            }
            tul_log_info(kTag, "End time is within the maximum pay period, payment is required\n");
            return TICKET_PAYMENT_REQUIRED;
        }
        break;
    default:
        tul_log_debug(kTag, "Nonsensical start time type %d\n", static_cast<int>(v[OFFLINE_START_TYPE]));
        return TICKET_ERROR;
    }
    switch (end_type) {
    case 1:
        if (now > end) {
            tul_log_info(kTag, "The free time has passed (%s), payment is required\n", ticket_local_time(end).c_str());
            return TICKET_PAYMENT_REQUIRED;
        }
        return TICKET_VALID;
    case 2:
        if (now > end + grace) {
            tul_log_info(kTag, "Maximum pay time (%s) + the grace period of %llis is passed, ticket is expired\n",
                         ticket_local_time(end).c_str(), static_cast<long long>(grace));
            return TICKET_EXPIRED;
        }
        return TICKET_VALID;
    case 3:
        if (now > end) {
            tul_log_info(kTag, "The leave time (%s) is passed, ticket is expired\n", ticket_local_time(end).c_str());
            return TICKET_EXPIRED;
        }
        return TICKET_VALID;
    default:
        tul_log_info(kTag, "Nonsensical end time type %d\n", static_cast<int>(v[OFFLINE_END_TYPE]));
        return TICKET_ERROR;
    }
}

// Credits, times and place must all pass before anything is charged, so a refused ticket keeps its
// balance and gets no row. The order also fixes which reason is reported when several apply.
int validate_offline(TicketRecord &t, std::int64_t zone, std::int64_t passage, std::int64_t now) {
    const double required = t.tpl.f.flts[TEMPLATE_CREDITS];
    double &available = t.f.flts[TICKET_CREDITS];
    // The margin absorbs rounding in amounts held as doubles: with 5.00 required, 4.995 is enough
    // and 4.98 is not.
    if (available + 0.01 < required) {
        tul_log_info(kTag, "The available ticket credits %.02f is < the required number of credits %.02f\n", available,
                     required);
        return TICKET_NOT_ENOUGH_CREDITS;
    }
    int state = offline_times(t, now);
    if (state != TICKET_VALID)
        return state;
    state = zone_and_passage(t.tpl, zone, passage);
    if (state != TICKET_VALID)
        return state;
    // This is a reference into the ticket, so the insert stores the reduced balance. With 10.00
    // available and 2.50 required, the first scan inserts 7.50 and the next one updates it to
    // 5.00.
    available -= required;
    if (!t.known) {
        t.created = now;
        if (!db_ticket_insert(t)) {
            tul_log_error(kTag, "Could not insert new Orvo offline ticket in the databse\n");
            return TICKET_ERROR;
        }
        // Validating the same record again must update the row, not insert it twice.
        t.known = true;
    } else if (!db_ticket_set_credits(t.id, available)) {
        tul_log_error(kTag, "Could not update Orvo offline ticket credits in the databse\n");
        return TICKET_ERROR;
    }
    return TICKET_VALID;
}

// Changes neither the record nor the database. The place is checked before the state, so a ticket
// in the wrong zone reports that even when payment is due; offline tickets report their times
// first.
int validate_online(const TicketRecord &t, std::int64_t zone, std::int64_t passage, std::int64_t now) {
    const auto &v = t.f.ints;
    const auto &tv = t.tpl.f.ints;
    if (v[ONLINE_VALID_FROM] > now) {
        tul_log_info(kTag, "Create time %lli < %lli --> expired\n", static_cast<long long>(now),
                     static_cast<long long>(v[ONLINE_VALID_FROM]));
        return TICKET_NOT_YET_VALID;
    }
    // A date of 0 means that the template does not expire. Otherwise the date applies in every
    // state, even when leave time remains.
    if (tv[ONLINE_EXPIRATION_DATE] != 0 && now > tv[ONLINE_EXPIRATION_DATE]) {
        tul_log_info(kTag, "Now %lli > Expired time %lli --> expired\n", static_cast<long long>(now),
                     static_cast<long long>(tv[ONLINE_EXPIRATION_DATE]));
        return TICKET_EXPIRED;
    }
    const int state = zone_and_passage(t.tpl, zone, passage);
    if (state != TICKET_VALID)
        return state;
    switch (v[ONLINE_STATE]) {
    // These states share the free time, counted from valid-from: valid from 1000 with 900 free, a
    // ticket passes at 1900 and requires payment at 1901.
    case 0:
    case 1:
    case 2: {
        const std::int64_t actual = now - v[ONLINE_VALID_FROM];
        if (actual > tv[ONLINE_FREE_TIME]) {
            tul_log_info(kTag, "Free time expired (free time: %lli, actual: %lli)\n",
                         static_cast<long long>(tv[ONLINE_FREE_TIME]), static_cast<long long>(actual));
            return TICKET_PAYMENT_REQUIRED;
        }
        return TICKET_VALID;
    }
    // Here the clock starts at the last state change, and overrunning the leave time means expiry,
    // not another payment.
    case 3:
    case 4: {
        const std::int64_t actual = now - v[ONLINE_LAST_STATE_CHANGE];
        if (actual > tv[ONLINE_LEAVE_TIME]) {
            tul_log_info(kTag, "The ticket did not leave on time (leave time: %lli, actual: %lli)\n",
                         static_cast<long long>(tv[ONLINE_LEAVE_TIME]), static_cast<long long>(actual));
            return TICKET_EXPIRED;
        }
        return TICKET_VALID;
    }
    case 5:
        tul_log_info(kTag, "Ticket state is expired\n");
        return TICKET_EXPIRED;
    default:
        tul_log_info(kTag, "Unknown ticket type %d\n", static_cast<int>(v[ONLINE_STATE]));
        return TICKET_ERROR;
    }
}

} // namespace

int ticket_recognise(int code_type, const std::string &text) {
    tul_log_debug(kTag, "Barcode type: %d, barcode data: '%s'\n", code_type, text.c_str());
    if (code_type != kCodeTypeQr)
        return TICKET_TYPE_UNKNOWN;
    // The empty test must come first, because front on an empty string is undefined. An array that
    // fails the shape test still goes on to the UUID check.
    if (!text.empty() && text.front() == '[') {
        tul::JsonPtr array = parse_json(text);
        if (is_offline_array(array.get()))
            return TICKET_TYPE_OFFLINE;
    }
    // The database is not consulted, so a UUID counts as online even if no such ticket exists or
    // it belongs to a plate template.
    if (mdbp_uuid_to_uid(text.c_str()) != 0)
        return TICKET_TYPE_ONLINE;
    return TICKET_TYPE_UNKNOWN;
}

bool ticket_parse(int code_type, const std::string &text, TicketRecord &ticket) {
    // Clears what an earlier scan left, so that fields the chosen reader does not set cannot carry
    // over.
    ticket = TicketRecord{};
    const int kind = ticket_recognise(code_type, text);
    tul_log_info(kTag, "Parsing ticket data as type: %s\n", ticket_type_name(kind));
    bool parsed = false;
    switch (kind) {
    case TICKET_TYPE_OFFLINE: parsed = parse_offline(text, ticket); break;
    case TICKET_TYPE_ONLINE: parsed = parse_online(text, ticket); break;
    default: tul_log_error(kTag, "The ticket type is unknown\n"); return false;
    }
    if (parsed)
        tul_log_debug(kTag, "Scanned ticket with id '%lli'\n", static_cast<long long>(ticket.id));
    return parsed;
}

// Goes by the template's type, not by the recognised kind, so plate tickets get the online rules.
// User QR and unknown types keep the initial TICKET_ERROR. The state is also stored in the record
// for later users.
int ticket_validate(TicketRecord &ticket, std::int64_t zone, std::int64_t passage, std::int64_t now) {
    int state = TICKET_ERROR;
    switch (ticket.tpl.type) {
    case TICKET_TYPE_OFFLINE: state = validate_offline(ticket, zone, passage, now); break;
    case TICKET_TYPE_ONLINE:
    case TICKET_TYPE_ANPR: state = validate_online(ticket, zone, passage, now); break;
    case TICKET_TYPE_USER_QR: tul_log_info(kTag, "User QR cannot be used as a ticket\n"); break;
    default: tul_log_info(kTag, "Cannot validate an unknown ticket type\n"); break;
    }
    ticket.validation_state = state;
    return state;
}

// Passes on the state it is given without validating anything. If the body cannot be allocated,
// the notice is dropped and the caller is not told.
void ticket_scan_notice(std::int64_t ticket, std::int64_t reader, int validation_state) {
    json_object *body = json_object_new_object();
    if (body == nullptr)
        return;
    api_fields::add_id(body, "ticket", ticket);
    api_fields::add_id(body, "reader", reader);
    json_object_object_add(body, "validation_state", json_object_new_int(validation_state));
    api_broadcast(TUL_SERV_WS_UPDATE, api_topic::ticket_scan, body);
}
