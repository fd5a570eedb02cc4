#pragma once

// The front panel: push buttons, LEDs and the remote-access state. Its LED
// control and local user-interface threads run idle for now.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace orvhw002 {

class FrontPanel {
  public:
    FrontPanel() = default;
    ~FrontPanel() { stop(); }
    FrontPanel(const FrontPanel &) = delete;
    FrontPanel &operator=(const FrontPanel &) = delete;

    bool start();
    void stop();

    // Button A (0) or B (1), from the first coprocessor's receiver.
    void button(int which, bool pressed, bool reset_held);
    bool nimbra_is_connected() const { return false; }

  private:
    void idle();

    struct Button {
        std::atomic<bool> pressed{false};
        std::atomic<int> held_ms{0};
    };

    Button buttons_[2];
    std::mutex lock_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread led_thread_;
    std::thread ui_thread_;
};

} // namespace orvhw002
