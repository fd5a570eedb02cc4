// Readers that post their codes to the controller: the generic HTTP reader
// and the licence-plate camera.
#include "reader_drivers.h"
#include "readers.h"

#include "access/eventlog.h"
#include "api/api_fields.h"
#include "db/reader_db.h"
#include "db/statement.h"
#include "olep/olep.h"

#include <libtul/log.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string_view>

namespace {

constexpr const char *kHttpTag = "READER_HTTP";
constexpr const char *kAxisTag = "READER_AXIS";
constexpr int kConnectionHttp = 8;
constexpr int kTypeHttp = 13;
constexpr int kTypeAxis = 17;
constexpr size_t kCarIdMax = 63;
constexpr std::string_view kScanPath = "/apiv1/reader/scan";
constexpr std::string_view kAxisScanPath = "/apiv1/reader/axis/scan";

long long ll(int64_t v) { return static_cast<long long>(v); }

// There is nothing to open: codes arrive through readers_rest_http_scan. Starting just checks that
// the configured connection fits.
bool http_init(ReaderDriverRecord &record, int) {
    if (record.reader.connection != kConnectionHttp) {
        tul_log_error(kHttpTag, "Only HTTP connection is possible for a generic HTTP reader\n");
        return false;
    }
    return true;
}

bool axis_init(ReaderDriverRecord &record, int) {
    if (record.reader.connection != kConnectionHttp) {
        tul_log_error(kAxisTag, "Only HTTP connection is possible for a AXIS HTTP reader\n");
        return false;
    }
    return true;
}

bool nothing_to_stop(ReaderDriverRecord &, int) { return true; }

// These readers leave feedback and access signals null, so code that calls a driver has to check
// the entries first.
const ReaderDriver kHttpDriver{http_init, nothing_to_stop, nullptr, nullptr, nullptr, nullptr, nullptr};
const ReaderDriver kAxisDriver{axis_init, nothing_to_stop, nullptr, nullptr, nullptr, nullptr, nullptr};

// The last car identifier per camera. A camera may post to any module, so
// it is kept here rather than with a running driver.
std::mutex car_ids_lock;
// Guarded by car_ids_lock and empty after a restart, when axis_correction falls back to the
// identifier in the reader's record. A camera has one entry, so the map does not grow with the
// number of scans.
std::map<int64_t, std::string> car_ids;

std::string car_id_of(int64_t reader) {
    std::lock_guard lock(car_ids_lock);
    auto found = car_ids.find(reader);
    return found != car_ids.end() ? found->second : std::string();
}

// An empty identifier is stored too, so that of an earlier car does not stay in the map.
void remember_car_id(int64_t reader, const std::string &car_id) {
    std::lock_guard lock(car_ids_lock);
    car_ids[reader] = car_id;
}

// The view of a text slice, empty when unset.
std::string_view view(const tul_str &s) {
    return s.ptr != nullptr && s.len > 0 ? std::string_view(s.ptr, static_cast<size_t>(s.len)) : std::string_view();
}

// Ignores case, so /APIv1/Reader/Scan matches too. The cast matters because tolower is undefined
// for negative char values.
bool same_path(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Whether the peer is the numeric address the reader is configured with; a
// name or an empty address never matches.
bool peer_is(const tul_serv_req &req, const std::string &address) {
    in_addr v4{};
    in6_addr v6{};
    const bool want_v4 = inet_pton(AF_INET, address.c_str(), &v4) == 1;
    const bool want_v6 = !want_v4 && inet_pton(AF_INET6, address.c_str(), &v6) == 1;
    if (!want_v4 && !want_v6)
        return false;
    // The length is checked before the cast, so a short address is not read past its end.
    if (req.peer.ss_family == AF_INET && req.peer_len >= sizeof(sockaddr_in)) {
        const in_addr got = reinterpret_cast<const sockaddr_in *>(&req.peer)->sin_addr;
        return want_v4 && got.s_addr == v4.s_addr;
    }
    if (req.peer.ss_family == AF_INET6 && req.peer_len >= sizeof(sockaddr_in6)) {
        const in6_addr &got = reinterpret_cast<const sockaddr_in6 *>(&req.peer)->sin6_addr;
        if (want_v6)
            return std::memcmp(&got, &v6, sizeof got) == 0;
        // A socket for both families reports an IPv4 peer as a mapped IPv6 address, whose bytes 12
        // to 15 hold the IPv4 part. Reaching this line means an IPv4 address is configured.
        return IN6_IS_ADDR_V4MAPPED(&got) && std::memcmp(&got.s6_addr[12], &v4.s_addr, 4) == 0;
    }
    return false;
}

bool load_reader(int64_t id, ReaderRecord &reader, const char *tag) {
    // An id of 0 after a successful call is treated as no reader found.
    if (!db_reader_get(id, reader) || reader.id == 0) {
        tul_log_error(tag, "Reader with id '%lli' is unknown, not handling POST\n", ll(id));
        return false;
    }
    return true;
}

// The newest ticket of the reader's template issued for the old plate since
// the plate was read gets the new plate.
void correct_ticket(const ReaderRecord &reader, const std::string &old_plate, const std::string &new_plate) {
    // Suppose the last scan was at 1000 and the old plate has tickets from 900, 1010 and 1020: the
    // one from 1020 is changed. With no match the subquery gives null and no row changes.
    DbStatement statement("UPDATE ticket SET txt_field_0 = ? WHERE id = (SELECT id FROM ticket WHERE template = ? "
                          "AND txt_field_0 = ? AND created >= ? ORDER BY created DESC LIMIT 1)");
    statement.bind_text(1, new_plate).bind_int64(2, reader.ticket_template).bind_text(3, old_plate);
    statement.bind_int64(4, reader.last_scan_time);
    if (!statement.run())
        tul_log_error(kAxisTag, "Could not correct the plate of the ticket of reader %lli\n", ll(reader.id));
}

// The decision queue is full: the camera or reader is told to come back
// later, and the code is refused at its reader with a log line.
void refuse_busy(const ReaderRecord &reader, tul_serv_res *res) {
    olep_refuse_code(reader.id, "the decision queue is full");
    res->status = 503;
}

void axis_new_plate(const ReaderRecord &reader, const std::string &plate, const std::string &car_id,
                    tul_serv_res *res) {
    if (olep_decision_queue_full()) {
        refuse_busy(reader, res);
        return;
    }
    if (readers_vetoed(reader.id, plate)) {
        tul_log_info(kAxisTag, "Not processing plate '%s' as a result of a scenario veto\n", plate.c_str());
        return;
    }
    tul_log_info(kAxisTag, "ANPR plate '%s' from reader %lli\n", plate.c_str(), ll(reader.id));
    remember_car_id(reader.id, car_id);
    readers_record_scan(reader.id, 1, plate.c_str(), car_id.c_str());
    eventlog_write_plate_read(plate, reader.name);
    if (!olep_send_access_code_event(reader.id, reader.zone, reader.passage, 1, plate.c_str()))
        res->status = 503;
}

// Replaces the last plate when the camera reports a different text for the same car. It updates
// the ticket, the event log and the last scan but sends no access code, so a correction does not
// request access a second time.
void axis_correction(const ReaderRecord &reader, const std::string &plate, const std::string &car_id,
                     const std::string &state) {
    std::string stored = car_id_of(reader.id);
    if (stored.empty())
        stored = reader.last_scan_car_id;
    // Both identifiers must be known to call a correction stale: stored 17 and incoming 16 is
    // ignored, while a correction without carID goes on.
    if (!car_id.empty() && !stored.empty() && car_id != stored) {
        tul_log_debug(kAxisTag,
                      "Ignoring stale plate correction '%s' -> '%s' on reader %lli: carID '%s' != stored '%s'\n",
                      reader.last_scan_code.c_str(), plate.c_str(), ll(reader.id), car_id.c_str(), stored.c_str());
        return;
    }
    if (plate == reader.last_scan_code)
        return;
    tul_log_info(kAxisTag, "ANPR plate correction for reader %lli: '%s' -> '%s' (%s)\n", ll(reader.id),
                 reader.last_scan_code.c_str(), plate.c_str(), state.c_str());
    correct_ticket(reader, reader.last_scan_code, plate);
    eventlog_write_plate_corrected(reader.last_scan_code, plate, reader.name);
    // Passes the stored identifier, not the incoming one, so an update without carID keeps the car
    // known.
    readers_record_scan(reader.id, 1, plate.c_str(), stored.c_str());
}

} // namespace

const ReaderDriver &readers_http_driver() { return kHttpDriver; }
const ReaderDriver &readers_axis_driver() { return kAxisDriver; }

bool readers_request_is_from_device(const tul_serv_req &req) {
    if (req.method != TUL_SERV_POST)
        return false;
    const std::string_view path = view(req.raw_path);
    int type = 0;
    const char *key = nullptr;
    if (same_path(path, kScanPath)) {
        type = kTypeHttp;
        key = "id";
    } else if (same_path(path, kAxisScanPath)) {
        type = kTypeAxis;
        key = "sensorProviderID";
    } else {
        return false;
    }
    int64_t id = 0;
    ReaderRecord reader;
    if (!api_fields::read_id(req.json, key, id) || !db_reader_get(id, reader) || reader.id == 0)
        return false;
    return reader.type == type && peer_is(req, reader.address);
}

void readers_rest_http_scan(tul_serv_req *req, tul_serv_res *res) {
    int64_t id = 0;
    int32_t type = 0;
    std::string code;
    if (!api_fields::read_id(req->json, "id", id) || !tul::json::read_int32(req->json, "type", type) ||
        !api_fields::read_text(req->json, "code", kDbReaderCodeMax, code))
        return;
    if (type != 1 && type != 2) {
        tul_log_error(kHttpTag, "Unsupported code type (%d) in POST body from generic HTTP reader\n", type);
        return;
    }
    ReaderRecord reader;
    if (!load_reader(id, reader, kHttpTag))
        return;
    if (reader.type != kTypeHttp) {
        tul_log_error(kHttpTag, "Reader %lli is not a generic HTTP reader, not handling POST\n", ll(id));
        return;
    }
    if (olep_decision_queue_full()) {
        refuse_busy(reader, res);
        return;
    }
    if (readers_vetoed(reader.id, code)) {
        tul_log_info(kHttpTag, "Not processing code as a result of a scenario veto\n");
        return;
    }
    if (!olep_send_access_code_event(reader.id, reader.zone, reader.passage, type, code.c_str()))
        res->status = 503;
}

void readers_rest_axis_scan(tul_serv_req *req, tul_serv_res *res) {
    json_object *body = req->json;
    std::string plate;
    if (tul::json::member(body, "plateUTF8") == nullptr) {
        tul_log_error(kAxisTag, "Missing 'plateUTF8' in AXIS POST\n");
        return;
    }
    if (!api_fields::read_text(body, "plateUTF8", kDbReaderCodeMax, plate) || plate.empty()) {
        tul_log_error(kAxisTag, "Empty plate text in AXIS POST\n");
        return;
    }
    json_object *state_value = nullptr;
    if (!json_object_object_get_ex(body, "carState", &state_value)) {
        tul_log_error(kAxisTag, "Missing 'carState' in AXIS POST\n");
        return;
    }
    const std::string state = state_value != nullptr ? json_object_get_string(state_value) : "null";
    const bool is_new = state_value != nullptr && state == "new";
    const bool is_correction = state_value != nullptr && (state == "update" || state == "lost");
    if (!is_new && !is_correction) {
        tul_log_debug(kAxisTag, "Ignoring carState '%s' for plate '%s'\n", state.c_str(), plate.c_str());
        return;
    }
    if (tul::json::member(body, "sensorProviderID") == nullptr) {
        tul_log_error(kAxisTag, "Missing 'sensorProviderID' in AXIS POST\n");
        return;
    }
    int64_t id = 0;
    api_fields::read_id(body, "sensorProviderID", id);
    std::string car_id;
    if (!api_fields::read_text(body, "carID", kCarIdMax, car_id))
        car_id.clear();
    ReaderRecord reader;
    if (!load_reader(id, reader, kAxisTag))
        return;
    if (reader.type != kTypeAxis) {
        tul_log_error(kAxisTag, "Reader %lli is not a licence-plate camera, not handling POST\n", ll(id));
        return;
    }
    if (is_new)
        axis_new_plate(reader, plate, car_id, res);
    else
        axis_correction(reader, plate, car_id, state);
}
