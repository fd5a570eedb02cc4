// The error answers of the REST API: the code, its text and its HTTP status.
#include "api_error.h"

#include <array>

namespace {

// These defaults apply to codes without an entry in the table.
struct ErrorEntry {
    const char *info = "Unknown";
    int status = 500;
};

// One more than the highest index. The table is a constant expression, so an entry beyond it fails
// to compile.
constexpr int kEntries = 111;

constexpr std::array<ErrorEntry, kEntries> make_table() {
    std::array<ErrorEntry, kEntries> table{};
    table[API_OK] = {"Ok", 200};
    table[API_ERR_INVALID_JSON] = {"Invalid JSON", 400};
    table[API_ERR_NO_FILE_ACCESS] = {"No file access", 500};
    table[API_ERR_NOT_AUTHORIZED] = {"Not authorized", 401};
    table[API_ERR_MISSING_PARAMETER] = {"Missing parameter", 400};
    table[API_ERR_BAD_PARAMETER] = {"Bad parameter", 400};
    table[API_ERR_OLEP] = {"Orvo Local Eventing network error", 500};
    table[API_ERR_DATABASE] = {"Database error", 500};
    table[API_ERR_PRINTER] = {"Printer error", 500};
    table[API_ERR_SYSTEM] = {"System error", 500};
    table[API_ERR_NOT_FOUND] = {"Object not found", 404};
    table[API_ERR_LIMITS_REACHED] = {"Limits reached", 412};
    table[API_ERR_NOT_ALLOWED] = {"Not allowed", 412};
    table[API_ERR_OTA_UNPACK] = {"Cannot unpack OTA file", 400};
    table[API_ERR_OTA_SIGNATURE] = {"Invalid OTA signature", 400};
    table[API_ERR_OTA_VERSION] = {"Mismatched OTA version", 400};
    table[API_ERR_ALREADY_EXISTS] = {"Already exists", 412};
    return table;
}

constexpr std::array<ErrorEntry, kEntries> kTable = make_table();

// Codes outside 0 to 110, such as -1 or 111, get the same "Unknown" and 500 as gaps in the table.
ErrorEntry entry(int code) { return code >= 0 && code < kEntries ? kTable[static_cast<size_t>(code)] : ErrorEntry{}; }

} // namespace

const char *api_error_info(int code) { return entry(code).info; }

int api_error_status(int code) { return entry(code).status; }

void api_set_error(tul_serv_res *res, int code) {
    if (res == nullptr)
        return;
    // Set before the body is allocated, so the status is right even if that fails and the previous
    // body stays.
    res->status = api_error_status(code);
    json_object *body = json_object_new_object();
    if (body == nullptr)
        return;
    json_object_object_add(body, "err", json_object_new_int(code));
    json_object_object_add(body, "info", json_object_new_string(api_error_info(code)));
    // The old body is released before the response takes over the new one.
    json_object_put(res->json);
    res->json = body;
}
