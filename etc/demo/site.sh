# The demo site: one door between the street and the lobby on the simulated
# board of this module with a badge reader and a keypad beside it, two named
# I/O of that board, and one member of staff with a badge and a PIN. Sourced by
# scripts/run-demo once the controller has created the schema; every
# statement leaves a row that exists alone, so running it again is harmless.
#
# Expects: $mdbpctl (command line with its options), $module_id.
demo_site() {
  $mdbpctl tx \
    "INSERT OR IGNORE INTO zone (id, name, max_users) VALUES (?1, ?2, ?3)" int64:1001 text:Lobby int:50 -- \
    "INSERT OR IGNORE INTO zone (id, name) VALUES (?1, ?2)" int64:1002 text:Street -- \
    "INSERT OR IGNORE INTO passage (id, name, zone_1, zone_2, direction, type, out_pulse_moduleid, out_pulse_io,
       out_pulse_time, in_opened_moduleid, in_opened_io, in_closed_moduleid, in_closed_io)
     VALUES (?1, ?2, 1002, 1001, 3, 1, ?3, 1, 500, ?3, 1, ?3, 2)" int64:2001 "text:Main entrance" "text:$module_id" -- \
    "INSERT OR IGNORE INTO reader (id, name, moduleid, passage, zone, type, connection, port)
     VALUES (?1, ?2, ?3, 2001, 1002, 4, 5, 1)" int64:4001 "text:Entrance badge reader" "text:$module_id" -- \
    "INSERT OR IGNORE INTO reader (id, name, moduleid, passage, zone, type, connection, port)
     VALUES (?1, ?2, ?3, 2001, 1002, 5, 7, 1)" int64:4002 "text:Entrance keypad" "text:$module_id" -- \
    "INSERT OR IGNORE INTO grp (id, name) VALUES (?1, ?2)" int64:5001 text:Staff -- \
    "INSERT OR IGNORE INTO grp_zone (grp, zone) VALUES (?1, ?2)" int64:5001 int64:1001 -- \
    "INSERT OR IGNORE INTO grp_zone (grp, zone) VALUES (?1, ?2)" int64:5001 int64:1002 -- \
    "INSERT OR IGNORE INTO user (id, title, firstname, lastname, pin, cur_position, temp_start, temp_stop)
     VALUES (?1, 0, ?2, ?3, ?4, 1002, 0, 0)" int64:6001 text:Dana text:Demo text:1234 -- \
    "INSERT OR IGNORE INTO grp_user (grp, user) VALUES (?1, ?2)" int64:5001 int64:6001 -- \
    "INSERT OR IGNORE INTO badge (id, code, type, active, user) VALUES (?1, ?2, 0, 1, ?3)" int64:7001 \
       text:0012345678 int64:6001 -- \
    "INSERT OR IGNORE INTO io_connection (id, name, moduleid, io, pulse_time, type, schedule, schedule_action,
       display_on_control_page) VALUES (?1, ?2, ?3, 3, 1000, 1, 0, 1, 1)" int64:3001 "text:Lobby light" \
       "text:$module_id" -- \
    "INSERT OR IGNORE INTO io_connection (id, name, moduleid, io, pulse_time, type, schedule, schedule_action,
       display_on_control_page) VALUES (?1, ?2, ?3, 3, 0, 2, 0, 1, 1)" int64:3002 "text:Exit button" \
       "text:$module_id" >/dev/null
}
