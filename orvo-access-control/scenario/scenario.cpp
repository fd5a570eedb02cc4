// What the other parts ask of the scenario engine; until the engine is
// built, no scenario runs and no veto refuses.
#include "scenario.h"

// The scenario engine is not built yet: triggers run nothing.
void scenario_run_triggered(int, int64_t) {}
void scenario_run_io_triggered(const char *, int, bool) {}

bool scenario_veto_allows(const ReaderRecord &, bool, const UserRecord &, const int64_t *, int) { return true; }
void scenario_run_unknown_pin(const ReaderRecord &, const char *) {}
void scenario_run_unknown_code(const ReaderRecord &, const char *) {}
void scenario_run_unknown_barcode(const ReaderRecord &, const char *) {}
void scenario_run_access_denied(const ReaderRecord &, const UserRecord &, const int64_t *, int) {}
void scenario_run_access_granted(const ReaderRecord &, const UserRecord &, const int64_t *, int) {}
void scenario_run_zone_population(int64_t, int64_t, int64_t) {}
