#pragma once

// Ticket templates, tickets and the ticket settings as the database holds
// them: thirty generic columns whose meaning depends on the template type.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum ticket_type : int {
    TICKET_TYPE_UNKNOWN = 0,
    TICKET_TYPE_OFFLINE = 1,
    TICKET_TYPE_ONLINE = 2,
    TICKET_TYPE_USER_QR = 3,
    TICKET_TYPE_ANPR = 4,
};

// "orvo offline" ... "unknown".
const char *ticket_type_name(int type);

constexpr std::size_t kTicketNameMax = 31;
constexpr std::size_t kTicketTitleMax = 31;
constexpr std::size_t kTicketSubtitleMax = 63;
constexpr std::size_t kTicketMessageMax = 255;
constexpr std::size_t kTicketPskMax = 31;
constexpr std::size_t kTicketPlateMax = 127;
constexpr std::size_t kTicketComponentsMax = 8;

struct TicketFields {
    std::array<std::int64_t, 10> ints{};
    std::array<std::string, 10> txts{};
    std::array<double, 10> flts{};
};

struct TicketTemplateRecord {
    std::int64_t id = 0;
    std::string name;
    std::int32_t type = 0;
    std::string title;
    TicketFields f;
    std::vector<std::int64_t> allowed_zones;
    std::vector<std::int64_t> allowed_passages;
};

// Columns of the offline template (type 1).
enum offline_template_column : int {
    OFFLINE_START_TIME_FORMAT = 0,
    OFFLINE_START_TIME = 1,
    OFFLINE_FREE_TIME_FORMAT = 2,
    OFFLINE_FREE_TIME = 3,
    OFFLINE_MAX_PAY_TIME_FORMAT = 4,
    OFFLINE_MAX_PAY_TIME = 5,
    OFFLINE_MAX_PAY_GRACE_PERIOD = 6,
    OFFLINE_LEAVE_TIME_FORMAT = 7,
    OFFLINE_LEAVE_TIME = 8,
};
// Columns of the online and plate templates (types 2 and 4).
enum online_template_column : int {
    ONLINE_FREE_TIME = 0,
    ONLINE_MAX_PAY_TIME = 1,
    ONLINE_MAX_PAY_GRACE_PERIOD = 2,
    ONLINE_LEAVE_TIME = 3,
    ONLINE_EXPIRATION_DATE = 4,
    ANPR_ACCURACY = 5,
    ANPR_CREATION_OPTION = 6,
    ANPR_FREE_EXIT = 7,
};
// Texts and numbers of every template type.
enum template_text_column : int { TEMPLATE_SUBTITLE = 0, TEMPLATE_MESSAGE = 1, TEMPLATE_HMAC_PSK = 2 };
enum template_number_column : int { TEMPLATE_CREDITS = 0 };

struct TicketRecord {
    std::int64_t id = 0;
    std::int64_t template_id = 0;
    std::int64_t created = 0;
    TicketFields f;
    // The template the ticket was made from (read with the ticket).
    TicketTemplateRecord tpl;
    // Offline tickets: the 28 bytes of the signature, and whether a row
    // exists for the ticket already.
    std::string hmac;
    bool known = false;
    int validation_state = 0;
};

// Columns of a ticket by its type.
enum offline_ticket_column : int {
    OFFLINE_RAND = 0,
    OFFLINE_VERSION = 1,
    OFFLINE_START_TYPE = 2,
    OFFLINE_START = 3,
    OFFLINE_END_TYPE = 4,
    OFFLINE_END = 5,
};
enum online_ticket_column : int {
    ONLINE_STATE = 0,
    ONLINE_VALID_FROM = 1,
    ONLINE_LAST_STATE_CHANGE = 2,
    ONLINE_CREATED_ZONE = 3,
    ONLINE_CREATED_PASSAGE = 4,
    ONLINE_CREATED_PRINTER = 5,
};
enum ticket_text_column : int { TICKET_PLATE = 0 };
enum ticket_number_column : int { TICKET_CREDITS = 0 };

struct TicketConfigRecord {
    bool autopurge = true;
    std::int64_t autopurge_age = 2592000;
};
