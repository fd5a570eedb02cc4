#include "update/install_moment.h"

namespace otad {

Window window_today(int64_t local_now, int64_t start_minutes, int64_t end_minutes) {
    int64_t midnight = local_now - local_now % 86400;
    if (local_now < 0 && local_now % 86400 != 0)
        midnight -= 86400;
    return Window{local_now, midnight + start_minutes * 60, midnight + end_minutes * 60};
}

bool remote_allows_install(const RemoteConfig &remote, int64_t local_now) {
    return window_today(local_now, remote.install_window_start, remote.install_window_end).inside() ||
           remote.force_install;
}

} // namespace otad
