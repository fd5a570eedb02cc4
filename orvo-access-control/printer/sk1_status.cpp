/*
 * Turns the printer's raw status bytes into changes of its flags, in two steps. The parser gathers
 * a letter, a digit and two zeros over several calls and keeps its stage and the half-built report
 * in between. Each finished report then goes to sk1_status_apply, which updates the caller's flags
 * and tells whether a ticket has just reached the presenter.
 */
#include "sk1_status.h"

#include <libtul/log.h>

#include <cstring>

namespace {

constexpr const char *kTag = "PRINTER_SANEI_SK1";

// strchr also matches the terminating zero of its string, so without the test for 0 a NUL byte
// would count as a status letter.
bool is_letter(std::uint8_t c) { return c != 0 && std::strchr("BCEPRS", c) != nullptr; }
bool is_digit(std::uint8_t c) { return (c >= '0' && c <= '5') || c == '7'; }

void ready(Sk1Flags &flags, bool ready_letter, bool paper_low) {
    flags.paper_low = paper_low;
    flags.fault = false;
    if (ready_letter)
        tul_log_info(kTag, "Printer ready, presenter free\n");
    flags.presenter_free = ready_letter;
}

} // namespace

bool Sk1StatusParser::feed(std::uint8_t byte, Sk1Report &report) {
    // Tested ahead of the stage, so a letter drops a half-read report: E1R000 gives R0.
    if (is_letter(byte)) {
        pending_ = Sk1Report{static_cast<char>(byte), 0};
        stage_ = 1;
        return false;
    }
    switch (stage_) {
    case 1:
        if (is_digit(byte)) {
            pending_.digit = static_cast<char>(byte);
            stage_ = 2;
        }
        return false;
    case 2:
        if (byte == '0')
            stage_ = 3;
        return false;
    case 3:
        if (byte != '0')
            return false;
        stage_ = 0;
        report = pending_;
        return true;
    default:
        return false;
    }
}

bool sk1_status_apply(Sk1Flags &flags, const Sk1Report &report) {
    flags.status_received = true;
    const char d = report.digit;
    switch (report.letter) {
    case 'E':
        if (d == '0' || d == '1') {
            flags.paper_low = d == '1';
            flags.fault = false;
        } else if (d == '7') {
            if (!flags.in_presenter) {
                tul_log_info(kTag, "Ticket is now in presenter\n");
                flags.in_presenter = true;
                return true;
            }
        } else {
            flags.fault = true;
        }
        return false;
    case 'B':
    case 'R':
        if (d == '0' || d == '1')
            ready(flags, report.letter == 'R', d == '1');
        else if (d == '7')
            flags.presenter_free = false;
        else {
            flags.fault = true;
            flags.presenter_free = false;
        }
        return false;
    case 'C':
        if (d == '0') {
            tul_log_info(kTag, "Paper is cut, now sending to presenter\n");
            flags.paper_cut = true;
            return false;
        }
        break;
    default:
        break;
    }
    // Reached by P, S and by C with a digit other than 0. C0 returns earlier and leaves this flag
    // alone.
    flags.presenter_free = false;
    return false;
}
