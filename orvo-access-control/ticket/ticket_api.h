#pragma once

// The REST routes of ticket templates, tickets and the ticket settings.
void tickets_register_routes();
