#pragma once

// Entries this daemon writes to the replicated event log.
#include <string>

// The system event of a started daemon.
void eventlog_write_daemon_started();

// An operator's passage action: evt 1 open once, 2 stop, 3 close,
// 4 activate, 5 deactivate.
bool eventlog_write_passage_action(int evt, const std::string &passage_name);
