#include "scenario.h"

// The scenario engine is not built yet: triggers run nothing.
void scenario_run_triggered(int, int64_t) {}
void scenario_run_io_triggered(const char *, int, bool) {}
