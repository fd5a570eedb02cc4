#pragma once

// When a verified update may be installed.
#include "service/answers.h"

#include <cstdint>
#include <optional>

namespace otad {

struct Window {
    int64_t now = 0; // local wall-clock seconds
    int64_t from = 0;
    int64_t to = 0;
    bool inside() const { return now >= from && now <= to; }
};

// The window of today: minutes after local midnight, local_now read as if
// it were UTC.
Window window_today(int64_t local_now, int64_t start_minutes, int64_t end_minutes);

// With a remote configuration in use: inside its window, or outside it
// when it forces the install.
bool remote_allows_install(const RemoteConfig &remote, int64_t local_now);

} // namespace otad
