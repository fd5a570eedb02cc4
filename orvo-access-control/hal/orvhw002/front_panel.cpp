/*
 * Runs two threads that sleep on one condition variable until stop() sets the shared flag, and
 * keeps the reported button state in atomics.
 */
#include "front_panel.h"

#include <libtul/log.h>

namespace orvhw002 {

namespace {

constexpr const char *kTag = "HAL_ORVHW002";

} // namespace

bool FrontPanel::start() {
    bool ok = true;
    try {
        led_thread_ = std::thread(&FrontPanel::idle, this);
    } catch (const std::exception &) {
        tul_log_error(kTag, "Could not start LED control thread\n");
        ok = false;
    }
    // Tried even if the first thread failed; whichever started runs on until stop().
    try {
        ui_thread_ = std::thread(&FrontPanel::idle, this);
    } catch (const std::exception &) {
        tul_log_error(kTag, "Could not start local UI thread\n");
        ok = false;
    }
    return ok;
}

void FrontPanel::stop() {
    {
        // Set under the lock, so a thread between its check and its sleep cannot miss the wake-up.
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (led_thread_.joinable())
        led_thread_.join();
    if (ui_thread_.joinable())
        ui_thread_.join();
}

void FrontPanel::button(int which, bool pressed, bool reset_held) {
    buttons_[which].pressed.store(pressed);
    if (reset_held)
        buttons_[which].held_ms.store(0);
}

void FrontPanel::idle() {
    std::unique_lock guard(lock_);
    wake_.wait(guard, [this] { return stopping_; });
}

} // namespace orvhw002
