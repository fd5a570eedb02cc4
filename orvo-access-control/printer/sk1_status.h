#pragma once

// The status reports of the Sanei SK1 and what each does to the printer's
// flags. Pure: the receiver thread feeds it bytes under its lock.
#include <cstddef>
#include <cstdint>

struct Sk1Report {
    char letter = 0; // B C E P R S
    char digit = 0;  // '0'..'5' or '7'
};

// A letter, a digit, then two '0' characters; anything else in between is
// skipped, and a new status letter starts a new report.
class Sk1StatusParser {
  public:
    // True when the byte completed a report.
    bool feed(std::uint8_t byte, Sk1Report &report);

  private:
    int stage_ = 0; // 0 letter, 1 digit, 2 and 3 the zeros
    Sk1Report pending_{};
};

struct Sk1Flags {
    bool paper_low = false;
    bool fault = false;
    bool paper_cut = false;
    bool in_presenter = false;
    bool presenter_free = false;
    bool status_received = false;
};

// Applies one report; true when the ticket has just come into the
// presenter (event 1).
bool sk1_status_apply(Sk1Flags &flags, const Sk1Report &report);
