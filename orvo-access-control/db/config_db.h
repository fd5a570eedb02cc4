#pragma once

// The single-row settings: user settings and global anti-passback (row 1).
#include "records.h"

bool db_user_config_get(UserConfigRecord &config);
bool db_user_config_update(const UserConfigRecord &config);

bool db_global_apb_get(GlobalApbRecord &apb);
bool db_global_apb_update(const GlobalApbRecord &apb);
