#pragma once

// From a code read at a reader to the decision: who it is, whether they may
// pass from one zone into the other now, the reader's feedback, the door,
// the user's new position and the event-log entry. Runs on the module
// eventing's dispatcher thread, one code at a time.
#include <cstdint>

// Module eventing: a code event of a known reader (reader, the reader's
// zone, its passage, code type 1 text or 2 PIN, the code). Records it as
// the reader's last code on every module; the reader's own module decides.
void decision_access_code(int64_t reader, int64_t zone, int64_t passage, int type, const char *code);
// The same for barcode events; user QR codes go to the code decision.
void decision_barcode(int64_t reader, int64_t zone, int64_t passage, int type, const char *code);
