#pragma once

// What the controller does to the machine it runs on: reboot, restart of
// this daemon, the clock and the time zone. The programs ("reboot", "date",
// "hwclock") are found on PATH and run with argument vectors; the init
// scripts are taken from ORVO_INIT_D_DIR (default "/etc/init.d").
#include <cstdint>

// Flushes the file systems and reboots; false when "reboot" failed.
bool system_reboot_board();

// Ends the daemon with status 0 so that its supervisor starts it again.
void system_restart_daemon();
// Tests: what ends the process (null restores the real exit).
using system_exit_fn = void (*)(int status);
void system_set_exit(system_exit_fn exit_fn);

// Sets the clock to seconds since 1970 (UTC), then the hardware clock.
bool system_set_datetime(int64_t seconds);

// Writes the time zone and its name into the "system" settings, restarts
// the system service and logs what the settings then hold.
bool system_apply_timezone(const char *timezone, const char *zonename);
