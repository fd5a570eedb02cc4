#pragma once

// The records of the access data: the table's columns in table order plus
// the joined values. Texts are held as strings; the limits below are the
// sizes of the stored texts, applied where a text enters the daemon and
// again when a row is read.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Characters, without the terminator of the fixed buffers they stand for.
constexpr std::size_t kDbNameMax = 127;
constexpr std::size_t kDbNotesMax = 255;
constexpr std::size_t kDbEmailMax = 255;
constexpr std::size_t kDbPasswdMax = 81;
constexpr std::size_t kDbModuleIdMax = 16;
constexpr std::size_t kDbPinMax = 128;
constexpr std::size_t kDbBadgeCodeMax = 128;
constexpr std::size_t kDbStreamAliasMax = 63;
constexpr std::size_t kDbStreamUrlMax = 127;
constexpr std::size_t kDbStreamCredentialMax = 63;

struct ZoneRecord {
    std::int64_t id = 0;
    std::string name;
    std::int32_t max_users = 2147483647;
    // Users whose cur_position is the zone; the population shown to
    // operators adds population_offset.
    std::int64_t population = 0;
    std::int32_t population_offset = 0;
};

struct UserBadge {
    std::int64_t id = 0; // 0: a new badge
    std::string code;
};

struct UserGroup {
    std::int64_t id = 0;
    std::string name;
};

struct UserRecord {
    std::int64_t id = 0;
    std::int32_t title = -1;
    std::string firstname;
    std::string lastname;
    std::string company;
    std::string notes;
    std::string pin; // empty: none (stored as NULL)
    std::string telno;
    std::string email;
    std::int64_t cur_position = 0;
    std::int32_t apb_attempts = 0;
    std::int64_t last_move = 0;
    std::int64_t temp_start = 0;
    std::int64_t temp_stop = 0;
    // The stored hash; on update a non-empty value is a new hash to store.
    std::string passwd;
    std::vector<UserBadge> badges;
    std::vector<UserGroup> groups;
};

struct BadgeRecord {
    std::int64_t id = 0;
    std::string code;
    std::int32_t type = 0;
    bool active = false;
    std::int64_t user = 0;
    // The owner's, read only.
    std::int32_t user_title = -1;
    std::string user_firstname;
    std::string user_lastname;
};

struct GroupMember {
    std::int64_t id = 0;
    std::int32_t title = -1;
    std::string firstname;
    std::string lastname;
};

struct GroupZone {
    std::int64_t id = 0;
    std::string name;
};

struct GroupSchedule {
    std::int64_t id = 0;
    bool allowed = false;
    std::string name;
};

struct GroupRecord {
    std::int64_t id = 0;
    std::string name;
    std::int32_t apb_type = 0;
    bool apb_enabled = false;
    std::int32_t apb_retries = 0;
    std::int64_t apb_retry_time = 0;
    std::int64_t apb_blanking_time = 0;
    std::int64_t apb_reset_time = 0;
    bool apb_strict_zone_check = false;
    std::int32_t max_members = 2147483647;
    bool portal_access = false;
    std::vector<GroupMember> users;
    std::vector<GroupZone> zones;
    std::vector<GroupSchedule> schedules;
};

struct ScheduleRecord {
    std::int64_t id = 0;
    std::string name;
    bool enabled = false;
    std::string periods = "[]"; // JSON array text
};

struct CameraStream {
    std::string alias;
    std::string url;
    std::int32_t auth = 0;
    std::string username;
    std::string password;
};

struct CameraRecord {
    std::int64_t id = 0;
    std::string name;
    bool display_on_control_page = false;
    CameraStream video;
    CameraStream still;
    std::int64_t passage = 0;
    std::int64_t zone = 0;
};

struct CounterRecord {
    std::int64_t id = 0;
    std::string name;
    std::int64_t value = 0;
};

struct UserConfigRecord {
    bool autopurge = false;
    bool easyui = false;
};

struct GlobalApbRecord {
    bool enabled = false;
    std::int64_t reset_time_set = 0;
    std::int64_t reset_time_end = 0;
    std::int64_t reset_position_set = 0;
    std::int64_t reset_position_start = 0;
};

constexpr std::size_t kDbReaderAddressMax = 255;
constexpr std::size_t kDbReaderCodeMax = 127;

struct ReaderRecord {
    std::int64_t id = 0; // 0 in a passage request: a new reader
    std::string name;
    std::string moduleid;
    std::int64_t passage = 0;
    std::int64_t zone = 0;
    std::int32_t type = 4;
    std::int32_t connection = 5;
    std::int32_t port = 1;
    std::string address;
    std::int32_t baudrate = 115200;
    std::int64_t arm_input = 0;
    bool disarm_after_scan = true;
    std::int64_t scan_allowed_input = 0;
    bool enable_buzzer = true;
    std::int64_t ticket_template = 0;
    // The last code read, kept per module.
    std::int64_t last_scan_time = 0;
    std::int32_t last_scan_type = 0;
    std::string last_scan_code;
    std::string last_scan_car_id;
};

// A passage output: -1 as io when it is not installed.
struct PassageOutput {
    std::string moduleid;
    std::int32_t io = -1;
    std::int32_t time = 500; // ms
};

struct PassageInput {
    std::string moduleid;
    std::int32_t io = -1;
};

struct PassageRecord {
    std::int64_t id = 0;
    std::string name;
    ZoneRecord zone_1;
    ZoneRecord zone_2;
    std::int32_t direction = 3;
    std::int32_t type = 1;
    bool activated = false;
    bool apb_active = false;
    // Volatile, per module; 0 (unknown) until an input reports.
    std::int32_t state = 0;
    bool obstacle_state = false;
    PassageOutput out_pulse;
    PassageOutput out_open;
    PassageOutput out_stop;
    PassageOutput out_close;
    PassageInput in_opened;
    PassageInput in_closed;
    PassageInput in_obstacle;
    std::vector<ReaderRecord> readers;
};

struct IoConnectionRecord {
    std::int64_t id = 0;
    std::string moduleid;
    std::int32_t io = -1;
    std::int32_t pulse_time = 0;
    std::int32_t type = 1; // 1 output, 2 input
    std::string name;
    std::int64_t schedule = 0;
    std::int32_t schedule_action = 1;
    bool state = false; // volatile, last known on this module
    bool display_on_control_page = true;
};

// Cuts a text to its limit in bytes where it enters the daemon, on a
// character boundary, so that every stored text is valid UTF-8 and every
// answer made of it can be read by a strict client: an ill-formed byte
// sequence becomes U+FFFD, a character that does not fit whole is left out.
void db_fit_text(std::string &text, std::size_t limit);
std::string db_fitted_text(std::string_view text, std::size_t limit);
