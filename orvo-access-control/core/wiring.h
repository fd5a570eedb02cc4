#pragma once

// Connects the parts that react to database events with the dispatcher:
// before the database link, what must be in place when the first event
// arrives; after it, what needs the database.
void wiring_before_database();
void wiring_after_database();
