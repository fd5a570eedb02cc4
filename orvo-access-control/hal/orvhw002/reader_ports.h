#pragma once

// The six built-in reader ports: their code handlers, the keypad entries
// and the swallowing of repeated badge reads. Times come from the caller.
#include "hal/hal.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace orvhw002 {

class ReaderPorts {
  public:
    static constexpr int64_t kEntryTimeoutS = 5;
    static constexpr int64_t kBadgeRepeatMs = 1500;
    static constexpr std::size_t kMaxEntry = 30;
    static constexpr std::size_t kMaxBadge = 127;

    bool init(int type, int port, hal_code_handler handler, void *context);
    bool deinit(int type, int port);
    void clear();

    void key(int port, char key, int64_t now_s);
    // Proximity (bits 0) and Wiegand codes.
    void badge(int type, int port, int bits, std::string_view text, int64_t now_ms);

  private:
    struct Slot {
        hal_code_handler handler = nullptr;
        void *context = nullptr;
    };
    struct Entry {
        std::string text;
        int64_t last_key_s = 0;
        int64_t timeout_s = kEntryTimeoutS;
    };
    struct LastBadge {
        std::string text;
        int64_t time_ms = 0;
    };

    static bool check(int type, int port);
    Slot &slot(int type, int port) { return slots_[type - 1][port - 1]; }

    std::mutex lock_;
    Slot slots_[3][2];
    Entry entries_[2];
    LastBadge last_[2][2]; // proximity, Wiegand
};

} // namespace orvhw002
