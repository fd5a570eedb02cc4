// The status record of each calling thread.
#include "status.hpp"

#include <libmdbp/status.h>

#include <cstring>

namespace mdbp {

Status &thread_status() {
    thread_local Status status;
    return status;
}

// rowid is left alone, so the last one survives later calls that set none.
void set_status(std::int32_t code, std::string_view msg) {
    Status &s = thread_status();
    s.code = code;
    s.msg.assign(msg);
}

void set_status(std::int32_t code, std::string_view msg, std::int64_t rowid) {
    set_status(code, msg);
    thread_status().rowid = rowid;
}

void set_status_errno(std::int32_t code, int err) {
    char buffer[256];
    // GNU strerror_r may return a static text instead of filling buffer.
    const char *text = strerror_r(err, buffer, sizeof buffer);
    set_status(code, text);
}

} // namespace mdbp

extern "C" {

int32_t mdbp_status(void) { return mdbp::thread_status().code; }
// The pointer is good only until this thread's status is set again.
const char *mdbp_status_msg(void) { return mdbp::thread_status().msg.c_str(); }
int64_t mdbp_status_last_rowid(void) { return mdbp::thread_status().rowid; }

}
