#include "users.h"

// Users arrive with the access data.
void users_autopurge_start() {}
