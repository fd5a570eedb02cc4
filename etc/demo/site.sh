# The demo site: one door between the street and the lobby on the simulated
# board of this module, and two named I/O of that board. Sourced by
# scripts/run-demo once the controller has created the schema; every
# statement leaves a row that exists alone, so running it again is harmless.
#
# Expects: $mdbpctl (command line with its options), $module_id.
demo_site() {
  $mdbpctl tx \
    "INSERT OR IGNORE INTO zone (id, name, max_users) VALUES (?1, ?2, ?3)" int64:1001 text:Lobby int:50 -- \
    "INSERT OR IGNORE INTO passage (id, name, zone_1, zone_2, direction, type, out_pulse_moduleid, out_pulse_io,
       out_pulse_time, in_opened_moduleid, in_opened_io, in_closed_moduleid, in_closed_io)
     VALUES (?1, ?2, 0, 1001, 3, 1, ?3, 1, 500, ?3, 1, ?3, 2)" int64:2001 "text:Main entrance" "text:$module_id" -- \
    "INSERT OR IGNORE INTO io_connection (id, name, moduleid, io, pulse_time, type, schedule, schedule_action,
       display_on_control_page) VALUES (?1, ?2, ?3, 3, 1000, 1, 0, 1, 1)" int64:3001 "text:Lobby light" \
       "text:$module_id" -- \
    "INSERT OR IGNORE INTO io_connection (id, name, moduleid, io, pulse_time, type, schedule, schedule_action,
       display_on_control_page) VALUES (?1, ?2, ?3, 3, 0, 2, 0, 1, 1)" int64:3002 "text:Exit button" \
       "text:$module_id" >/dev/null
}
