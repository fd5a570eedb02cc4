/*
 * Reads and writes two settings tables, each through its row with id 1. The getters reset the
 * caller's record before the query and let the row overwrite it, and the updates write all the
 * fields of a record back to that row.
 */
#include "config_db.h"

#include "statement.h"

// A missing row reads as the defaults; the seed puts it there at start.

bool db_user_config_get(UserConfigRecord &config) {
    // Reset first: the row callback does not run for a missing row, and the caller's old values
    // would otherwise stay.
    config = UserConfigRecord{};
    DbStatement statement("SELECT autopurge, easyui FROM user_config WHERE id = 1");
    return statement.read([&](mdbp_row *row) {
        config.autopurge = mdbp_sql_column_int(row, 0) != 0;
        config.easyui = mdbp_sql_column_int(row, 1) != 0;
        return true;
    });
}

// An UPDATE inserts nothing, so without row 1 there is nothing to change and the settings are not
// stored.
bool db_user_config_update(const UserConfigRecord &config) {
    DbStatement statement("UPDATE user_config SET autopurge = ?, easyui = ? WHERE id = 1");
    statement.bind_int(1, config.autopurge ? 1 : 0).bind_int(2, config.easyui ? 1 : 0);
    return statement.run();
}

bool db_global_apb_get(GlobalApbRecord &apb) {
    apb = GlobalApbRecord{};
    DbStatement statement("SELECT enabled, reset_time_set, reset_time_end, reset_position_set, "
                          "reset_position_start FROM global_apb WHERE id = 1");
    return statement.read([&](mdbp_row *row) {
        apb.enabled = mdbp_sql_column_int(row, 0) != 0;
        apb.reset_time_set = mdbp_sql_column_int64(row, 1);
        apb.reset_time_end = mdbp_sql_column_int64(row, 2);
        apb.reset_position_set = mdbp_sql_column_int64(row, 3);
        apb.reset_position_start = mdbp_sql_column_int64(row, 4);
        return true;
    });
}

// All five columns are replaced. To change one setting, load the record with db_global_apb_get
// first, or the others are overwritten with whatever the record holds.
bool db_global_apb_update(const GlobalApbRecord &apb) {
    DbStatement statement("UPDATE global_apb SET enabled = ?, reset_time_set = ?, reset_time_end = ?, "
                          "reset_position_set = ?, reset_position_start = ? WHERE id = 1");
    statement.bind_int(1, apb.enabled ? 1 : 0)
        .bind_int64(2, apb.reset_time_set)
        .bind_int64(3, apb.reset_time_end)
        .bind_int64(4, apb.reset_position_set)
        .bind_int64(5, apb.reset_position_start);
    return statement.run();
}
