#include "eventlog.h"

// The event log arrives with the database protocol library.
void eventlog_write_daemon_started() {}
