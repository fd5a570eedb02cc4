/*
 * Passes reader codes to the handler registered for the type and port. Keys are collected per port
 * until 'E' completes the entry, while badges arrive whole and are checked for repeats. One lock
 * guards handlers, entries and last badges. key() and badge() copy the handler slot under it and
 * call the handler after releasing it, so a handler can call init() or deinit() without a
 * deadlock.
 */
#include "reader_ports.h"

#include <libtul/log.h>

#include <charconv>
#include <cstring>

namespace orvhw002 {

namespace {

constexpr const char *kTag = "HAL_ORVHW002";

hal_reader_code text_code(std::string_view text) {
    hal_reader_code code;
    code.code_type = 0;
    // One byte stays free for the terminator; longer text is cut.
    const std::size_t length = std::min(text.size(), sizeof code.text_code - 1);
    std::memcpy(code.text_code, text.data(), length);
    code.text_code[length] = '\0';
    return code;
}

} // namespace

bool ReaderPorts::check(int type, int port) {
    const char *kinds[] = {"keypad", "proximity", "wiegand"};
    if (type < 1 || type > 3) {
        tul_log_error(kTag, "Unknown internal reader type %d\n", type);
        return false;
    }
    if (port != 1 && port != 2) {
        tul_log_error(kTag, "This hardware only has 2 %s ports, port %d not supported\n", kinds[type - 1], port);
        return false;
    }
    return true;
}

bool ReaderPorts::init(int type, int port, hal_code_handler handler, void *context) {
    if (!check(type, port))
        return false;
    std::lock_guard guard(lock_);
    slot(type, port) = Slot{handler, context};
    // Forgets the last badge, so the same one is reported again right after a new init.
    if (type == HAL_READER_PROXIMITY)
        last_[0][port - 1] = LastBadge{};
    if (type == HAL_READER_KEYPAD)
        entries_[port - 1].timeout_s = kEntryTimeoutS;
    return true;
}

bool ReaderPorts::deinit(int type, int port) {
    if (!check(type, port))
        return false;
    std::lock_guard guard(lock_);
    slot(type, port) = Slot{};
    return true;
}

void ReaderPorts::clear() {
    std::lock_guard guard(lock_);
    for (auto &row : slots_)
        for (Slot &s : row)
            s = Slot{};
}

void ReaderPorts::key(int port, char key, int64_t now_s) {
    Slot target;
    hal_reader_code code;
    {
        std::lock_guard guard(lock_);
        Entry &entry = entries_[port - 1];
        // No timer runs; a stale entry is dropped when the next key comes. With a limit of 5, a
        // gap of 5 s keeps it and 6 s clears it.
        if (now_s - entry.last_key_s > entry.timeout_s)
            entry.text.clear();
        entry.last_key_s = now_s;
        if (key != 'E') {
            entry.text += key;
            // The 31st key discards the whole entry, itself included.
            if (entry.text.size() > kMaxEntry)
                entry.text.clear();
            return;
        }
        if (entry.text.empty())
            return;
        code = text_code(entry.text);
        int32_t number = 0;
        // The number stays 0 if the text has no leading digits or exceeds 32 bits. Entry 0042
        // gives the number 42, while the text keeps its zeros.
        std::from_chars(entry.text.data(), entry.text.data() + entry.text.size(), number);
        code.numeric_code = number;
        entry.text.clear();
        target = slot(HAL_READER_KEYPAD, port);
    }
    if (target.handler != nullptr)
        target.handler(port, 0, &code, target.context);
}

void ReaderPorts::badge(int type, int port, int bits, std::string_view text, int64_t now_ms) {
    // Cut before the comparison, so that a long badge still matches its stored text.
    text = text.substr(0, kMaxBadge);
    Slot target;
    {
        std::lock_guard guard(lock_);
        target = slot(type, port);
        if (target.handler == nullptr)
            return;
        LastBadge &last = last_[type == HAL_READER_PROXIMITY ? 0 : 1][port - 1];
        if (last.text == text && now_ms - last.time_ms < kBadgeRepeatMs) {
            // Every repeat restarts the window: reads at 0, 1000 and 2000 ms give one call,
            // although the last two lie further apart than 1500 ms from the first.
            last.time_ms = now_ms;
            return;
        }
        last.time_ms = now_ms;
        if (last.text != text)
            last.text = std::string(text);
    }
    const hal_reader_code code = text_code(text);
    target.handler(port, bits, &code, target.context);
}

} // namespace orvhw002
