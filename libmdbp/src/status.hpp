#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace mdbp {

// The status record of the calling thread: concurrent callers never see
// each other's outcome.
struct Status {
    std::int32_t code = 0;
    std::string msg;
    std::int64_t rowid = -1;
};

Status &thread_status();
void set_status(std::int32_t code, std::string_view msg);
void set_status(std::int32_t code, std::string_view msg, std::int64_t rowid);
// Status with the text of errno value err.
void set_status_errno(std::int32_t code, int err);
inline void set_ok() { set_status(0, ""); }

inline constexpr std::int32_t kError = 1;
inline constexpr std::int32_t kTimeout = 5;
inline constexpr std::int32_t kNoMemory = 7;
inline constexpr std::int32_t kIoError = 10;

} // namespace mdbp
