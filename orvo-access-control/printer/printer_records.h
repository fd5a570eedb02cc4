#pragma once

// A ticket printer as the database holds it, with the run-time state this
// module keeps for it in memdb.
#include <cstdint>
#include <string>

enum printer_connection : int { PRINTER_CONNECTION_USB = 3 };
enum printer_driver_kind : int {
    PRINTER_DRIVER_EPSON_ESCPOS = 1,
    PRINTER_DRIVER_ZEBRA_ZPL = 2,
    PRINTER_DRIVER_SANEI_SK1 = 3,
};

constexpr std::size_t kPrinterAddressMax = 31;

struct PrinterRecord {
    std::int64_t id = 0;
    std::int64_t fallback_device = 0;
    std::string name;
    std::string moduleid;
    std::int32_t connection_type = PRINTER_CONNECTION_USB;
    std::int32_t driver = PRINTER_DRIVER_SANEI_SK1;
    std::string address;
    std::int64_t template_id = 0;
    std::int64_t print_input = 0;
    std::int64_t condition_input = 0;
    std::int64_t passage = 0;
    std::int64_t zone = 0;
    std::int32_t retract_time = 3000;
    bool one_ticket_per_condition = false;
    std::int64_t delay_between_prints = 0;
    bool paper_low = false;
    bool fault = false;
    // memdb.printer_state; last_print_time is UNIX seconds.
    std::int64_t last_print_time = 0;
    bool busy = false;
    bool printed_during_condition_input = false;
};
