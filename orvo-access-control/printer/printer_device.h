#pragma once

// One printer while a job runs on it: the descriptor, the driver's table of
// operations in its fixed slot order, the flags the driver's receiver
// thread sets and the job's event callbacks.
#include "printer_records.h"
#include "sk1_status.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

struct PrinterDevice;

// An empty slot is reported by the caller as not supported.
struct printer_driver {
    bool (*start_job)(PrinterDevice &device);
    bool (*finish_job)(PrinterDevice &device);
    bool (*set_defaults)(PrinterDevice &device);
    bool (*set_justification)(PrinterDevice &device, int justification);
    bool (*set_font)(PrinterDevice &device, int font);
    bool (*set_underline)(PrinterDevice &device, bool on, int thickness);
    bool (*set_bold)(PrinterDevice &device, int bold);
    bool (*set_font_size)(PrinterDevice &device, int width, int height);
    bool (*set_presenter_retract_timeout)(PrinterDevice &device, int seconds);
    bool (*cmd_feed)(PrinterDevice &device, int lines);
    bool (*cmd_cut)(PrinterDevice &device, int partial);
    bool (*cmd_open_drawer)(PrinterDevice &device);
    bool (*write_text)(PrinterDevice &device, const std::string &text);
    bool (*write_qr)(PrinterDevice &device, const std::string &text, int error_level, int size);
    // pixels: width x height bytes, row after row, non-zero black.
    bool (*write_bw_image)(PrinterDevice &device, int width, int height, int scale, const std::uint8_t *pixels);
    // success false: the ticket never reached the presenter or no answer came.
    bool (*wait_for_presenter_ready)(PrinterDevice &device, int timeout_ms, bool &taken);
    bool (*check_paper_low)(PrinterDevice &device);
    bool (*check_fault)(PrinterDevice &device);
};

enum printer_event_status : int {
    PRINTER_EVENT_JOB_STARTED = 0,
    PRINTER_EVENT_IN_PRESENTER = 1,
    PRINTER_EVENT_TAKEN = 2,
    PRINTER_EVENT_RETRACTED = 3,
    PRINTER_EVENT_FAULTY = 4,
    PRINTER_EVENT_PAPER_LOW = 5,
};

// What the job wants to hear from the driver; any member may be null. They
// run on the thread that noticed (the receiver or the job thread).
struct printer_job_callbacks {
    void (*event)(PrinterDevice &device, int status);
    void (*paper_low_changed)(PrinterDevice &device, bool paper_low);
    void (*fault_changed)(PrinterDevice &device, bool fault);
};

struct PrinterDevice {
    PrinterRecord record;
    // Whose stored paper and fault states the reports change: the fallback's
    // while the fallback is in use.
    std::int64_t state_id = 0;
    bool fallback_in_use = false;
    bool test = false;
    std::int64_t ticket = 0;
    int fd = -1;
    printer_driver ops{};
    printer_job_callbacks callbacks{};

    // Guarded by lock; changes are announced on changed.
    std::mutex lock;
    std::condition_variable changed;
    Sk1Flags flags;
    std::chrono::steady_clock::time_point in_presenter_since{};
    bool reader_running = false;
    bool reader_finished = false;
    std::atomic<bool> reader_stop{false};
    std::thread reader;
    Sk1StatusParser parser;

    PrinterDevice() = default;
    PrinterDevice(const PrinterDevice &) = delete;
    PrinterDevice &operator=(const PrinterDevice &) = delete;
    ~PrinterDevice();
};

// Where USB printers appear ("/dev/usb" unless configured otherwise).
void printer_set_device_dir(const std::string &dir);
std::string printer_device_dir();

// Finds the printer by its address, opens it and fills the driver table;
// false (logged) when any of that fails.
bool printer_open(PrinterDevice &device);
// Stops a receiver still running and closes the descriptor.
void printer_close(PrinterDevice &device);

// The driver table of the Sanei SK1.
bool sanei_sk1_init(PrinterDevice &device);
// The seconds the SK1 is told to keep a ticket before it retracts it.
int sanei_sk1_retract_seconds(int retract_time_ms);

// Calls through the table; an empty slot logs "Driver not initialized or
// '<operation>' function is not supported\n" and fails.
namespace printer_call {
bool start_job(PrinterDevice &d);
bool finish_job(PrinterDevice &d);
bool set_defaults(PrinterDevice &d);
bool set_justification(PrinterDevice &d, int justification);
bool set_font_size(PrinterDevice &d, int width, int height);
bool cmd_feed(PrinterDevice &d, int lines);
bool cmd_cut(PrinterDevice &d, int partial);
bool write_text(PrinterDevice &d, const std::string &text);
bool write_bw_image(PrinterDevice &d, int width, int height, int scale, const std::uint8_t *pixels);
bool wait_for_presenter_ready(PrinterDevice &d, int timeout_ms, bool &taken);
bool check_paper_low(PrinterDevice &d);
bool check_fault(PrinterDevice &d);
} // namespace printer_call
