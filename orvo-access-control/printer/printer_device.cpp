// Finding a USB printer by its number, opening it, choosing its driver, and
// the calls through the driver table.
#include "printer_device.h"

#include <libtul/log.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char *kTag = "PRINTER";

// Guards g_dir. Readers get a copy from printer_device_dir, so the lock is not held while the
// directory is being scanned.
std::mutex g_dir_lock;
std::string g_dir = "/dev/usb";

// lp2 before lp10: the printer numbers must not change with the order the
// file system happens to list its entries in.
bool natural_less(const std::string &a, const std::string &b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        // Where both names have a digit at this point, the whole runs of digits are compared as
        // numbers, without converting them, so a long run cannot overflow.
        if (std::isdigit(static_cast<unsigned char>(a[i])) && std::isdigit(static_cast<unsigned char>(b[j]))) {
            std::size_t ie = i, je = j;
            while (ie < a.size() && std::isdigit(static_cast<unsigned char>(a[ie])))
                ++ie;
            while (je < b.size() && std::isdigit(static_cast<unsigned char>(b[je])))
                ++je;
            const std::string na = a.substr(i, ie - i), nb = b.substr(j, je - j);
            // Leading zeros are dropped so that the length comparison below is valid; a run of
            // zeros alone becomes an empty string, the smallest number.
            const std::size_t la = na.find_first_not_of('0'), lb = nb.find_first_not_of('0');
            const std::string ta = la == std::string::npos ? "" : na.substr(la);
            const std::string tb = lb == std::string::npos ? "" : nb.substr(lb);
            // Without leading zeros the longer run is the larger number. For lp2 and lp10 the runs
            // are "2" and "10", and 1 < 2 puts lp2 first.
            if (ta.size() != tb.size())
                return ta.size() < tb.size();
            if (ta != tb)
                return ta < tb;
            i = ie, j = je;
            continue;
        }
        if (a[i] != b[j])
            return a[i] < b[j];
        ++i, ++j;
    }
    // At least one name is used up here and the one with less left sorts first, so lp comes before
    // lp0.
    return a.size() - i < b.size() - j;
}

// Falls back to address 1 for text that is empty, has trailing characters such as "2x", or lies
// outside 1 to 1000000. errno is cleared first because strtol sets it on overflow but does not
// reset it on success.
int parse_address(const std::string &address) {
    char *end = nullptr;
    errno = 0;
    const long value = std::strtol(address.c_str(), &end, 10);
    if (address.empty() || *end != '\0' || errno != 0 || value < 1 || value > 1000000) {
        tul_log_warning(kTag, "USB address '%s' invalid, using address 1\n", address.c_str());
        return 1;
    }
    return static_cast<int>(value);
}

// On success device.fd is open and belongs to the device, to be closed by printer_close.
bool open_usb(PrinterDevice &device) {
    const std::string dir = printer_device_dir();
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        tul_log_error(kTag, "No USB device directory found\n");
        return false;
    }
    std::vector<std::string> names;
    // The names are copied, because a later readdir or the closedir may invalidate the entry.
    while (dirent *entry = readdir(d)) {
        if (std::strncmp(entry->d_name, "lp", 2) == 0)
            names.emplace_back(entry->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end(), natural_less);
    const int address = parse_address(device.record.address);
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The address is the position in the sorted list counted from 1, not the number in the
        // name. With lp0 and lp3 present, address 2 means lp3, and it becomes address 1 once lp0
        // is gone.
        const int number = static_cast<int>(i + 1);
        tul_log_info(kTag, "Found USB printer '%s/%s', address %d\n", dir.c_str(), names[i].c_str(), number);
        if (number != address)
            continue;
        const std::string path = dir + "/" + names[i];
        // Opened for both directions, as the driver also receives reports from the printer.
        // O_CLOEXEC keeps the descriptor out of programs the process starts.
        device.fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (device.fd < 0) {
            tul_log_error(kTag, "Could not open '%s'\n", path.c_str());
            return false;
        }
        return true;
    }
    tul_log_error(kTag, "No printer found on address %d\n", address);
    return false;
}

bool unsupported(const char *operation) {
    tul_log_error(kTag, "Driver not initialized or '%s' function is not supported\n", operation);
    return false;
}

} // namespace

// Closing here also joins the receiver; destroying a std::thread that is still joinable would end
// the program.
PrinterDevice::~PrinterDevice() { printer_close(*this); }

void printer_set_device_dir(const std::string &dir) {
    std::lock_guard<std::mutex> hold(g_dir_lock);
    g_dir = dir.empty() ? "/dev/usb" : dir;
}

std::string printer_device_dir() {
    std::lock_guard<std::mutex> hold(g_dir_lock);
    return g_dir;
}

bool printer_open(PrinterDevice &device) {
    // Empties the table first, so that no operation of an earlier driver can be called if this
    // open fails before a driver is set up.
    device.ops = printer_driver{};
    if (device.record.connection_type != PRINTER_CONNECTION_USB) {
        tul_log_error(kTag, "Connection method %d is not yet supported\n", device.record.connection_type);
        return false;
    }
    if (!open_usb(device))
        return false;
    const char *name = device.record.name.c_str();
    // The descriptor is already open at this point, so the failing branches must reach
    // printer_close: the SK1 case calls it itself, the others break to the call below the switch.
    switch (device.record.driver) {
    case PRINTER_DRIVER_SANEI_SK1:
        if (!sanei_sk1_init(device)) {
            tul_log_error(kTag, "Could not initialize Sanei SK1 printer '%s'\n", name);
            printer_close(device);
            return false;
        }
        tul_log_info(kTag, "Initialized printer %s with driver Sanei SK1\n", name);
        return true;
    case PRINTER_DRIVER_EPSON_ESCPOS:
        tul_log_error(kTag, "Driver Epson ESCPOS for printer '%s' is not yet implemented\n", name);
        break;
    case PRINTER_DRIVER_ZEBRA_ZPL:
        tul_log_error(kTag, "Driver Zebra ZPL for printer '%s' is not yet implemented\n", name);
        break;
    default:
        tul_log_error(kTag, "Printer '%s' has unknown driver\n", name);
        break;
    }
    printer_close(device);
    return false;
}

// The order matters: the receiver is told to stop and joined before the descriptor is closed, so
// it cannot read from a closed or reused number. A second call does nothing more, since the thread
// is no longer joinable and fd is -1. It must not be called on the receiver thread, which cannot
// join itself.
void printer_close(PrinterDevice &device) {
    device.reader_stop = true;
    if (device.reader.joinable())
        device.reader.join();
    if (device.fd >= 0) {
        close(device.fd);
        device.fd = -1;
        tul_log_debug(kTag, "Closed printer '%s'\n", device.record.name.c_str());
    }
}

namespace printer_call {

// Returns from the enclosing function on both paths, so it has to be the last statement there, and
// it expects the device parameter to be called d. The operation name serves both as the slot and
// as the text for the log.
#define PRINTER_CALL(op, ...)                                                                                        \
    do {                                                                                                             \
        if (d.ops.op == nullptr)                                                                                     \
            return unsupported(#op);                                                                                 \
        return d.ops.op(__VA_ARGS__);                                                                                \
    } while (0)

bool start_job(PrinterDevice &d) { PRINTER_CALL(start_job, d); }
bool finish_job(PrinterDevice &d) { PRINTER_CALL(finish_job, d); }
bool set_defaults(PrinterDevice &d) { PRINTER_CALL(set_defaults, d); }
bool set_justification(PrinterDevice &d, int justification) { PRINTER_CALL(set_justification, d, justification); }
bool set_font_size(PrinterDevice &d, int width, int height) { PRINTER_CALL(set_font_size, d, width, height); }
bool cmd_feed(PrinterDevice &d, int lines) { PRINTER_CALL(cmd_feed, d, lines); }
bool cmd_cut(PrinterDevice &d, int partial) { PRINTER_CALL(cmd_cut, d, partial); }
bool write_text(PrinterDevice &d, const std::string &text) { PRINTER_CALL(write_text, d, text); }
bool write_bw_image(PrinterDevice &d, int width, int height, int scale, const std::uint8_t *pixels) {
    PRINTER_CALL(write_bw_image, d, width, height, scale, pixels);
}
// With an empty slot taken keeps the caller's value, so the result must be checked before taken is
// used.
bool wait_for_presenter_ready(PrinterDevice &d, int timeout_ms, bool &taken) {
    PRINTER_CALL(wait_for_presenter_ready, d, timeout_ms, taken);
}
bool check_paper_low(PrinterDevice &d) { PRINTER_CALL(check_paper_low, d); }
bool check_fault(PrinterDevice &d) { PRINTER_CALL(check_fault, d); }

#undef PRINTER_CALL

} // namespace printer_call
