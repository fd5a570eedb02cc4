#include "wiring.h"

#include "access/schedules.h"
#include "access/users.h"
#include "hal/hal.h"
#include "core/db_events.h"
#include "people/people.h"
#include "places/places.h"

void wiring_before_database() {
    // The purge thread asks which module it runs on once the board layer
    // has read the identity.
    users_set_module_id_source(hal_local_module_id);
    db_events_hooks hooks{};
    hooks.schedules_reload = schedules_reload;
    // After a full copy the reload stops the loop, starts it and registers
    // every schedule again.
    hooks.schedules_restart = schedules_reload;
    db_events_set_hooks(hooks);
    places_register_events();
}

void wiring_after_database() { people_register_events(); }
