#include "tickets.h"

// Tickets arrive with the ticket templates.
void tickets_autopurge_start() {}
