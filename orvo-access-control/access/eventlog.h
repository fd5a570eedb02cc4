#pragma once

// Writes the system event of a started daemon to the event log.
void eventlog_write_daemon_started();
