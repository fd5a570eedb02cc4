#pragma once

// What a ticket looks like on paper, as driver operations.
#include "printer_device.h"

#include "ticket/ticket_records.h"

// Title, subtitle, rule, message, the QR code of the ticket's code, the
// ticket's number and time, cut. False (logged) when the template type
// prints nothing or an operation fails.
bool printer_print_ticket(PrinterDevice &device, const TicketRecord &ticket);
