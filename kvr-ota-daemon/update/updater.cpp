#include "update/updater.h"

#include "service/ota_service.h"
#include "settings/identity.h"
#include "update/install_moment.h"

#include <libtul/log.h>
#include <libtul/ota.h>
#include <libtul/system.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>

namespace otad {
namespace {

constexpr const char *kTag = "OTA";
constexpr int64_t kCheckIntervalMs = 60000;
constexpr int64_t kRemoteIntervalMs = 30000;
constexpr std::streamsize kMaxTriggerBytes = 64;

int64_t steady_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// A trigger file holds a JSON boolean.
bool trigger_reads_true(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::string text(static_cast<size_t>(kMaxTriggerBytes), '\0');
    in.read(text.data(), kMaxTriggerBytes);
    text.resize(static_cast<size_t>(in.gcount()));
    const size_t first = text.find_first_not_of(" \t\r\n");
    const size_t last = text.find_last_not_of(" \t\r\n");
    return first != std::string::npos && text.substr(first, last - first + 1) == "true";
}

void trigger_write_false(const std::string &path) {
    if (path.empty() || !tul_system_write_file_atomic(path.c_str(), "false", 5))
        tul_log_error(kTag, "Could not write the trigger file '%s'\n", path.c_str());
}

bool make_private_dir(const std::string &dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    return tul_system_mkdir(dir.c_str()) && ::chmod(dir.c_str(), 0700) == 0;
}

} // namespace

Updater::Updater(SettingsSource &settings, StateFile &state) : settings_(settings), state_(state) {}

std::string Updater::work_file(const char *name) const {
    std::string dir = settings_.current().working_dir;
    if (dir.empty() || dir.back() != '/')
        dir += '/';
    return dir + name;
}

bool Updater::fail(const char *tag, const char *message) {
    tul_log_error(tag, "%s", message);
    state_.set_state(OTA_ERROR);
    return true;
}

bool Updater::step() {
    switch (state_.status().state) {
    case OTA_AVAILABLE:
        return url_.empty() ? check_for_updates() : download_unpack_verify();
    case OTA_VERIFIED:
        return install_when_due();
    default:
        return check_for_updates();
    }
}

bool Updater::enabled() {
    const Settings &s = settings_.current();
    if (s.remote_config_in_use() && (!remote_read_once_ || steady_ms() - remote_read_ms_ >= kRemoteIntervalMs)) {
        remote_read_once_ = true;
        remote_read_ms_ = steady_ms();
        if (std::optional<RemoteConfig> read = service_remote_config(s))
            remote_ = read;
    }
    if (s.remote_config_in_use() && remote_)
        return remote_->enabled;
    return s.service_enabled();
}

bool Updater::check_for_updates() {
    if (!enabled())
        return false;
    const Settings &s = settings_.current();
    if (s.check_moment == "TRIGGERFILE") {
        if (!check_armed_) {
            trigger_write_false(s.check_trigger_file);
            check_armed_ = true;
            return false;
        }
        if (!trigger_reads_true(s.check_trigger_file))
            return false;
        check_armed_ = false;
    } else if (checked_once_ && steady_ms() - last_check_ms_ < kCheckIntervalMs) {
        return false;
    }
    checked_once_ = true;
    last_check_ms_ = steady_ms();

    const int64_t current = version_file_read(s.version_file);
    state_.set_current(current);
    tul_log_info(kTag, "Checking for update, current local version is %lli\n", static_cast<long long>(current));
    std::optional<CheckIdentity> identity = identity_for_check(s);
    std::optional<std::string> mac = identity_mac(s);
    std::optional<CheckAnswer> answer;
    if (identity && mac)
        answer = service_check_update(s, check_request_body(*identity, current, *mac));
    if (!answer) {
        tul_log_error(kTag, "Could not get update version\n");
        return true;
    }
    if (answer->available) {
        url_ = answer->url;
        state_.set_versions(current, answer->version, answer->total);
        state_.set_state(OTA_AVAILABLE);
        tul_log_info(kTag, "There are %lli updates available, first update is from %lli to %lli\n",
                     static_cast<long long>(answer->total), static_cast<long long>(current),
                     static_cast<long long>(answer->version));
    } else {
        url_.clear();
        state_.set_versions(current, current, 0);
        state_.set_state(OTA_UP_TO_DATE);
        tul_log_info(kTag, "Device software v%lli is up-to-date\n", static_cast<long long>(current));
    }
    return true;
}

bool Updater::download_unpack_verify() {
    const Settings &s = settings_.current();
    if (!make_private_dir(s.working_dir))
        return fail(kTag, "Could not create the OTA working directory\n");
    const std::string download = work_file("ota-download.tar.gz");
    const std::string package = work_file("package");

    state_.set_state(OTA_DOWNLOADING);
    tul_log_info(kTag, "Downloading OTA update: '%s'\n", url_.c_str());
    const long status = service_download(s, url_, download);
    const std::string url = url_;
    url_.clear(); // a failed download is retried after the next check
    if (status != 200) {
        ::unlink(download.c_str());
        tul_log_error("OTA-NETWORK", "Could not download OTA file got response %d from server\n",
                      static_cast<int>(status));
        state_.set_state(OTA_ERROR);
        return true;
    }
    state_.set_state(OTA_DOWNLOADED);

    state_.set_state(OTA_UNPACKING);
    const bool unpacked = tul_ota_unpack(download.c_str(), package.c_str());
    ::unlink(download.c_str());
    if (!unpacked)
        return fail("OTA-ARCHIVE", "The OTA package could not be unpacked\n");
    state_.set_state(OTA_UNPACKED);

    state_.set_state(OTA_VERIFIING);
    std::optional<std::string> key = identity_public_key(s);
    std::optional<std::string> type = identity_device_type(s);
    if (!key || !type) {
        tul_system_rmall(package.c_str());
        return fail("OTA-DEVICE", "Could not read the OTA public key or the device type\n");
    }
    if (!tul_ota_verify(package.c_str(), key->c_str()))
        return fail("OTA-CRYPTO", "OTA signature is not valid\n");
    tul_log_info("OTA-CRYPTO", "The OTA update signature is valid\n");
    int64_t version = 0;
    if (!tul_ota_prepare(package.c_str(), key->c_str(), type->c_str(), &version, nullptr))
        return fail("OTA-ARCHIVE", "The OTA payload could not be unpacked\n");
    tul_log_info(kTag, "The payload is unpacked and verified\n");
    state_.set_state(OTA_VERIFIED);
    return true;
}

bool Updater::install_moment_has_come() {
    const Settings &s = settings_.current();
    const int64_t now = tul_system_time_now_local_s();
    enabled(); // keeps the remote configuration fresh
    if (s.remote_config_in_use() && remote_)
        return remote_allows_install(*remote_, now);
    if (s.install_moment == "TRIGGERFILE") {
        if (!install_armed_) {
            trigger_write_false(s.install_trigger_file);
            install_armed_ = true;
            return false;
        }
        if (!trigger_reads_true(s.install_trigger_file))
            return false;
        install_armed_ = false;
        return true;
    }
    if (s.install_moment == "TIMEWINDOW") {
        tul_log_info(kTag, "Checking if update can be installed in a timewindow\n");
        const Window window = window_today(now, s.window_start, s.window_end);
        tul_log_info(kTag, "Now (%lli) %s in [%lli, %lli]\n", static_cast<long long>(window.now),
                     window.inside() ? "is" : "is not", static_cast<long long>(window.from),
                     static_cast<long long>(window.to));
        if (window.inside())
            return true;
        if (trigger_reads_true(s.install_trigger_file)) {
            tul_log_info(kTag, "Installing update due to triggerfile\n");
            ::unlink(s.install_trigger_file.c_str());
            return true;
        }
        return false;
    }
    return true;
}

bool Updater::install_when_due() {
    if (!install_moment_has_come())
        return false;
    return install();
}

bool Updater::install() {
    const Settings &s = settings_.current();
    state_.set_state(OTA_INSTALLING);
    std::optional<std::string> type = identity_device_type(s);
    const int64_t target = state_.status().target_version;
    const std::string package = work_file("package");
    if (!type || !tul_ota_install(package.c_str(), s.version_file.c_str(), type->c_str(), target))
        return fail(kTag, "The OTA update could not be installed\n");
    state_.set_current(target);
    state_.set_state(OTA_INSTALLED);
    tul_log_info(kTag, "The OTA update to version %d is complete\n", static_cast<int>(target));
    if (tul_system_rmall(s.working_dir.c_str()))
        ::rmdir(s.working_dir.c_str());
    return true;
}

} // namespace otad
