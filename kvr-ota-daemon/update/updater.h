#pragma once

// The update cycle: check, download, unpack, verify, wait for the install
// moment, install. One step at a time, so that the daemon never blocks on a
// trigger file and reads its settings again while it waits.
#include "service/answers.h"
#include "settings/settings.h"
#include "state/state_file.h"

#include <cstdint>
#include <optional>
#include <string>

namespace otad {

class Updater {
public:
    Updater(SettingsSource &settings, StateFile &state);
    // False when the step did nothing (the caller then sleeps a second).
    bool step();

private:
    bool check_for_updates();
    bool download_unpack_verify();
    bool install_when_due();
    bool install();
    bool fail(const char *tag, const char *message);
    bool enabled();
    bool install_moment_has_come();
    std::string work_file(const char *name) const;

    SettingsSource &settings_;
    StateFile &state_;
    std::string url_;
    std::optional<RemoteConfig> remote_;
    int64_t remote_read_ms_ = 0;
    bool remote_read_once_ = false;
    int64_t last_check_ms_ = 0;
    bool checked_once_ = false;
    bool check_armed_ = false;
    bool install_armed_ = false;
};

} // namespace otad
