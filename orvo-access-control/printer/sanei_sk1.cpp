// The Sanei SK1 kiosk printer: its command bytes, its status reports read by
// a receiver thread, and the presenter that hands out or retracts tickets.
#include "printer_device.h"

#include <libtul/log.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <system_error>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char *kTag = "PRINTER_SANEI_SK1";
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A printer that takes no bytes for this long is not coming back for this job.
constexpr milliseconds kWriteDeadline{3000};
constexpr milliseconds kStatusWait{1000};
constexpr milliseconds kCutWait{5000};
constexpr milliseconds kPresenterWait{2000};
constexpr milliseconds kPollPace{100};
// The printer's retract timer starts before we hear of the ticket in the
// presenter: a ticket gone this close to it was retracted, not taken.
constexpr milliseconds kRetractMargin{250};
constexpr std::size_t kMaxQrText = 448;

// Sends the whole buffer over the non-blocking descriptor, going on after partial writes. The
// deadline covers the buffer as a whole and is looked at only when the line takes no more bytes; a
// write of 0 bytes is treated as an I/O error.
bool write_all(PrinterDevice &d, const std::uint8_t *data, std::size_t size) {
    const auto deadline = Clock::now() + kWriteDeadline;
    while (size > 0) {
        const ssize_t n = write(d.fd, data, size);
        if (n > 0) {
            data += n;
            size -= static_cast<std::size_t>(n);
            continue;
        }
        int error = n < 0 ? errno : EIO;
        if (error == EINTR)
            continue;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
            pollfd p{d.fd, POLLOUT, 0};
            if (left > 0 && poll(&p, 1, static_cast<int>(left)) >= 0)
                continue;
            error = ETIMEDOUT;
        }
        tul_log_error(kTag, "Could not write to file descriptor (%d) (%d): %s\n", d.fd, error, std::strerror(error));
        return false;
    }
    return true;
}

bool send(PrinterDevice &d, std::initializer_list<std::uint8_t> bytes) {
    return write_all(d, bytes.begin(), bytes.size());
}

bool send(PrinterDevice &d, const std::vector<std::uint8_t> &bytes) { return write_all(d, bytes.data(), bytes.size()); }

bool request_status(PrinterDevice &d) { return send(d, {0x1D, 0x52, 0x01}); }

// Clears the status-received flag, asks, and waits for a report.
bool ask_status(PrinterDevice &d, milliseconds wait) {
    {
        std::lock_guard<std::mutex> hold(d.lock);
        d.flags.status_received = false;
    }
    if (!request_status(d))
        return false;
    std::unique_lock<std::mutex> hold(d.lock);
    return d.changed.wait_for(hold, wait, [&] { return d.flags.status_received; });
}

// Calls back only on the change to faulty, so a timeout in sk1_check_fault followed by the failure
// path of sk1_start_job raises one event, not two.
void mark_faulty(PrinterDevice &d) {
    bool was = false;
    {
        std::lock_guard<std::mutex> hold(d.lock);
        was = d.flags.fault;
        d.flags.fault = true;
    }
    if (!was && d.callbacks.fault_changed)
        d.callbacks.fault_changed(d, true);
}

void event(PrinterDevice &d, int status) {
    if (d.callbacks.event)
        d.callbacks.event(d, status);
}

// Runs on the receiver thread. Flags are changed and compared under the lock, but the callbacks
// run after it is released, since they write to the database. A callback must not finish the job,
// because stop_receiver would then join its own thread.
void on_report(PrinterDevice &d, const Sk1Report &report) {
    bool presenter = false, paper_changed = false, fault_changed = false;
    Sk1Flags now;
    {
        std::lock_guard<std::mutex> hold(d.lock);
        const Sk1Flags before = d.flags;
        presenter = sk1_status_apply(d.flags, report);
        if (presenter)
            d.in_presenter_since = Clock::now();
        now = d.flags;
        paper_changed = before.paper_low != now.paper_low;
        fault_changed = before.fault != now.fault;
    }
    d.changed.notify_all();
    if (presenter)
        event(d, PRINTER_EVENT_IN_PRESENTER);
    if (paper_changed && d.callbacks.paper_low_changed)
        d.callbacks.paper_low_changed(d, now.paper_low);
    if (fault_changed && d.callbacks.fault_changed)
        d.callbacks.fault_changed(d, now.fault);
}

// Loop of the receiver thread, which only reads; commands are sent by the job. After a read error
// it simply ends, and the job notices when its next wait for a report times out.
void receive(PrinterDevice *device) {
    PrinterDevice &d = *device;
    std::uint8_t buffer[64];
    while (!d.reader_stop) {
        pollfd p{d.fd, POLLIN, 0};
        // The short timeout lets the loop see reader_stop within about 100 ms when the printer is
        // silent.
        const int ready = poll(&p, 1, static_cast<int>(kPollPace.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0)
            continue;
        const ssize_t n = ready > 0 ? read(d.fd, buffer, sizeof buffer) : -1;
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n < 0) {
            tul_log_error(kTag, "Could not read from printer (%d): %s\n", errno, std::strerror(errno));
            break;
        }
        // Read is called only after poll reported something, so 0 bytes is taken as the end of the
        // device, not as a lack of data.
        if (n == 0) {
            tul_log_error(kTag, "Could not read from printer, got EOF (%d): %s\n", errno, std::strerror(errno));
            break;
        }
        for (ssize_t i = 0; i < n; ++i) {
            Sk1Report report;
            // The parser lives in the device and is fed byte by byte, so a report split over two
            // reads is still put together.
            if (d.parser.feed(buffer[i], report))
                on_report(d, report);
        }
    }
    {
        std::lock_guard<std::mutex> hold(d.lock);
        d.reader_running = false;
        d.reader_finished = true;
    }
    d.changed.notify_all();
}

// May be called twice: a failed sk1_start_job stops the receiver itself, and run_job finishes the
// job again later. The joinable check makes the second call do nothing but log.
bool stop_receiver(PrinterDevice &d) {
    d.reader_stop = true;
    if (d.reader.joinable())
        d.reader.join();
    tul_log_debug(kTag, "Reader thread finished\n");
    return true;
}

// Sets a raw 8N1 line. Software flow control is off because image and status bytes can have the
// values of XON and XOFF.
bool configure_line(int fd) {
    termios tio{};
    if (tcgetattr(fd, &tio) != 0)
        return false;
    cfmakeraw(&tio);
    cfsetispeed(&tio, B115200);
    cfsetospeed(&tio, B115200);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &tio) != 0)
        return false;
    // Drops input received before this job, so old reports do not reach the parser.
    tcflush(fd, TCIFLUSH);
    const int fl = fcntl(fd, F_GETFL);
    // Without O_NONBLOCK a write could block for as long as the printer takes no bytes, and the
    // deadline in write_all would have no effect.
    return fl >= 0 && fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

bool sk1_set_defaults(PrinterDevice &d) { return send(d, {0x1B, 0x40}); }

// True says that the printer answered, not that it is free of faults: the answer goes through
// on_report into flags.fault, which the caller reads. No answer at all counts as a fault.
bool sk1_check_fault(PrinterDevice &d) {
    if (!ask_status(d, kStatusWait)) {
        tul_log_error(kTag, "Timed out while waiting for fault response\n");
        mark_faulty(d);
        return false;
    }
    return true;
}

// Unlike the fault check, a timeout here does not mark the printer faulty itself; sk1_start_job
// does that for it.
bool sk1_check_paper_low(PrinterDevice &d) {
    if (!ask_status(d, kStatusWait)) {
        tul_log_error(kTag, "Timed out while waiting for paper low response\n");
        return false;
    }
    return true;
}

// Sets up the line and starts the receiver before any command is sent, since the status checks
// depend on it to hear the answers. It can return true with the fault flag set by a report.
bool sk1_start_job(PrinterDevice &d) {
    if (!configure_line(d.fd)) {
        tul_log_error(kTag, "Could not set up the serial line of the printer (%d): %s\n", errno, std::strerror(errno));
        mark_faulty(d);
        return false;
    }
    d.reader_stop = false;
    {
        std::lock_guard<std::mutex> hold(d.lock);
        d.reader_running = true;
        d.reader_finished = false;
    }
    try {
        d.reader = std::thread(receive, &d);
    } catch (const std::system_error &) {
        tul_log_error(kTag, "Could not start reader thread for serial data from the printer\n");
        std::lock_guard<std::mutex> hold(d.lock);
        d.reader_running = false;
        mark_faulty(d);
        return false;
    }
    const int seconds = sanei_sk1_retract_seconds(d.record.retract_time);
    bool ok = send(d, {0x1D, 0x52, 0x03}) && sk1_set_defaults(d);
    if (ok) {
        tul_log_info(kTag, "Set retract time to %d seconds\n", seconds);
        ok = send(d, {0x1B, 0x72, 0x31, static_cast<std::uint8_t>(seconds)});
    }
    {
        std::lock_guard<std::mutex> hold(d.lock);
        // Cut and presenter flags must come from the ticket about to be printed; one left set
        // would end a wait in sk1_wait_for_presenter_ready too early.
        d.flags.paper_cut = false;
        d.flags.in_presenter = false;
        d.flags.presenter_free = false;
    }
    if (ok && !sk1_check_fault(d)) {
        tul_log_error(kTag, "Could not check the printer for faults\n");
        ok = false;
    } else if (ok && !sk1_check_paper_low(d)) {
        tul_log_error(kTag, "Could not check the printer for low paper\n");
        ok = false;
    }
    if (!ok) {
        // The receiver is stopped before returning, and the fault makes run_job look for a
        // fallback.
        stop_receiver(d);
        mark_faulty(d);
    }
    return ok;
}

bool sk1_finish_job(PrinterDevice &d) { return stop_receiver(d); }

bool sk1_set_justification(PrinterDevice &d, int j) {
    // Values other than 1 and 2 fall back to 0, so an unknown justification is never sent.
    return send(d, {0x1B, 0x61, static_cast<std::uint8_t>(j == 1 ? 1 : j == 2 ? 2 : 0)});
}

bool sk1_set_font(PrinterDevice &d, int font) {
    return send(d, {0x1B, 0x4D, static_cast<std::uint8_t>(font == 1 ? 1 : 0)});
}

bool sk1_set_underline(PrinterDevice &d, bool on, int thickness) {
    // Off is sent as 0, and a thickness outside 1 to 7 is brought to the nearest end: 9 becomes 7.
    const int n = !on ? 0 : thickness < 1 ? 1 : thickness > 7 ? 7 : thickness;
    return send(d, {0x1B, 0x2D, static_cast<std::uint8_t>(n)});
}

bool sk1_set_bold(PrinterDevice &d, int bold) { return send(d, {0x1B, 0x45, static_cast<std::uint8_t>(bold)}); }

bool sk1_set_font_size(PrinterDevice &d, int width, int height) {
    // Width goes in the high half of the byte and height in the low half: 2 by 2 gives 34, or
    // 0x22. Each must stay within 0 to 15, or one spills into the other.
    return send(d, {0x1D, 0x21, static_cast<std::uint8_t>(width * 16 + height)});
}

bool sk1_cmd_feed(PrinterDevice &d, int lines) { return send(d, {0x1B, 0x64, static_cast<std::uint8_t>(lines)}); }

bool sk1_cmd_cut(PrinterDevice &d, int partial) { return send(d, {0x1B, static_cast<std::uint8_t>(partial ? 0x6D : 0x69)}); }

bool sk1_write_text(PrinterDevice &d, const std::string &text) {
    return write_all(d, reinterpret_cast<const std::uint8_t *>(text.data()), text.size());
}

bool sk1_write_qr(PrinterDevice &d, const std::string &text, int error_level, int size) {
    static constexpr std::uint8_t kSizes[] = {1, 4, 6, 8, 10, 12, 14, 14};
    std::vector<std::uint8_t> out{0x1D, 0x53, 0x01, 0x1D, 0x51, 0x06};
    if (size >= 0 && size <= 7)
        out.push_back(kSizes[size]);
    if (error_level >= 0 && error_level <= 3)
        out.push_back(static_cast<std::uint8_t>(error_level + 1));
    const std::size_t length = text.size() > kMaxQrText ? kMaxQrText : text.size();
    // The length goes low byte first: 300 characters are sent as 0x2C, 0x01.
    out.push_back(static_cast<std::uint8_t>(length & 0xFF));
    out.push_back(static_cast<std::uint8_t>(length >> 8));
    out.insert(out.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(length));
    return send(d, out);
}

// Sends the image as bands of 24 dot rows, three bytes per column, enlarging each pixel to scale
// by scale dots. The column count is sent in two bytes, hence the limit of 0xFFFF.
bool sk1_write_bw_image(PrinterDevice &d, int width, int height, int scale, const std::uint8_t *pixels) {
    if (width <= 0 || height <= 0 || scale <= 0 || pixels == nullptr || width * scale > 0xFFFF)
        return false;
    const int columns = width * scale, rows = height * scale;
    std::vector<std::uint8_t> out{0x1B, 0x33, 0x10};
    // Rounds the number of bands up. An image of 29 pixels at scale 8 has 232 rows and (232 + 23)
    // / 24 = 10 bands; each takes 6 + 3 * 232 = 702 bytes, so 7025 in all with the frame.
    out.reserve(3 + static_cast<std::size_t>((rows + 23) / 24) * (6 + 3 * static_cast<std::size_t>(columns)) + 2);
    for (int band = 0; band < rows; band += 24) {
        out.insert(out.end(), {0x1B, 0x2A, 0x21, static_cast<std::uint8_t>(columns & 0xFF),
                               static_cast<std::uint8_t>(columns >> 8)});
        for (int x = 0; x < columns; ++x) {
            std::uint8_t column[3] = {0, 0, 0};
            for (int dot = 0; dot < 24; ++dot) {
                const int y = band + dot;
                // Below the image the paper stays white: a repeated bottom
                // row would join the symbol's last modules into a bar that
                // a scanner cannot read.
                if (y >= rows)
                    break;
                // The top dot is the highest bit of the first byte. Dot 10 lands in byte 1 with
                // mask 0x20; at scale 8, row 17 comes from pixel row 2.
                if (pixels[(y / scale) * width + x / scale] != 0)
                    column[dot / 8] |= static_cast<std::uint8_t>(0x80 >> (dot % 8));
            }
            out.insert(out.end(), column, column + 3);
        }
        out.push_back(0x0A);
    }
    // Puts back the default line spacing, which was changed at the start so that the bands join
    // up.
    out.insert(out.end(), {0x1B, 0x32});
    return send(d, out);
}

// Waits in three steps: for the cut, for the ticket to reach the presenter, and for it to leave.
// True means the outcome is known, and taken then tells a taken ticket from a retracted one; after
// false, taken is false too.
bool sk1_wait_for_presenter_ready(PrinterDevice &d, int timeout_ms, bool &taken) {
    taken = false;
    {
        std::unique_lock<std::mutex> hold(d.lock);
        // Nothing is requested here. The condition is tested before sleeping, so a cut reported
        // while the ticket was still being sent is not missed.
        if (!d.changed.wait_for(hold, kCutWait, [&] { return d.flags.paper_cut; })) {
            tul_log_error(kTag, "Timed out while waiting for the ticket to become ready\n");
            return false;
        }
    }
    const auto presenter_deadline = Clock::now() + kPresenterWait;
    for (;;) {
        {
            std::unique_lock<std::mutex> hold(d.lock);
            if (d.flags.in_presenter)
                break;
        }
        // Checked after the flag, so a report that arrives just at the deadline still counts.
        if (Clock::now() >= presenter_deadline) {
            tul_log_error(kTag, "Timed out while waiting for the ticket to be in the presenter\n");
            return false;
        }
        if (!request_status(d))
            return false;
        std::unique_lock<std::mutex> hold(d.lock);
        d.changed.wait_until(hold, presenter_deadline, [&] { return d.flags.in_presenter; });
    }
    const auto start = Clock::now();
    const auto deadline = start + milliseconds(timeout_ms);
    const int retract_ms = d.record.retract_time;
    Clock::time_point retract_at;
    {
        std::lock_guard<std::mutex> hold(d.lock);
        // A ticket lies in the presenter: a "free" heard before it came
        // there says nothing about it.
        d.flags.presenter_free = false;
        const int printer_ms = sanei_sk1_retract_seconds(retract_ms) * 1000;
        // Uses the shorter of the stored time and the whole seconds the printer was given. For
        // 3500 ms the printer got 3 seconds, so the limit is 3000 - 250 = 2750 ms after the ticket
        // came into the presenter.
        retract_at = d.in_presenter_since + milliseconds(retract_ms < printer_ms ? retract_ms : printer_ms) -
                     kRetractMargin;
    }
    for (;;) {
        if (Clock::now() > deadline) {
            tul_log_error(kTag, "Waiting for the presenter to become free timed out\n");
            return false;
        }
        if (!ask_status(d, milliseconds(timeout_ms))) {
            tul_log_error(kTag, "Timed out while waiting for the ticket to be taken/retracted\n");
            return false;
        }
        bool free = false;
        {
            std::lock_guard<std::mutex> hold(d.lock);
            free = d.flags.presenter_free;
        }
        // With a limit of 2750 ms, a presenter found free at 2600 ms means taken and at 2800 ms
        // means retracted. A retract time of 0 turns the limit off, and a free presenter then
        // always counts as taken.
        const bool past_retract = retract_ms > 0 && Clock::now() >= retract_at;
        if (free) {
            if (past_retract) {
                tul_log_info(kTag, "Retracted ticket from the presenter\n");
                event(d, PRINTER_EVENT_RETRACTED);
                return true;
            }
            taken = true;
            event(d, PRINTER_EVENT_TAKEN);
            return true;
        }
        // Covers a printer that never reports the presenter free. For a retract time of 3000 ms
        // this falls at 2750 + 250 + 500 = 3500 ms, before the 4000 ms timeout passed by
        // print_and_present.
        if (past_retract && Clock::now() >= retract_at + kRetractMargin + milliseconds(500)) {
            tul_log_warning(kTag, "Retract time expired, ticket swallowed into printer\n");
            event(d, PRINTER_EVENT_RETRACTED);
            return true;
        }
        std::this_thread::sleep_for(kPollPace);
    }
}

} // namespace

// Whole seconds for the retract command, and the same figure for the wait, so both sides agree.
// 3999 ms gives 3; 500 ms gives 0 and 70000 ms gives 70, and both of those become 61.
int sanei_sk1_retract_seconds(int retract_time_ms) {
    const int seconds = retract_time_ms / 1000;
    return seconds < 1 || seconds > 61 ? 61 : seconds;
}

bool sanei_sk1_init(PrinterDevice &device) {
    printer_driver &t = device.ops;
    // Cleared first so that no operation of another driver stays behind when the device is reused,
    // as it is for a fallback printer.
    t = printer_driver{};
    t.start_job = sk1_start_job;
    t.finish_job = sk1_finish_job;
    t.set_defaults = sk1_set_defaults;
    t.set_justification = sk1_set_justification;
    t.set_font = sk1_set_font;
    t.set_underline = sk1_set_underline;
    t.set_bold = sk1_set_bold;
    t.set_font_size = sk1_set_font_size;
    t.cmd_feed = sk1_cmd_feed;
    t.cmd_cut = sk1_cmd_cut;
    t.write_text = sk1_write_text;
    t.write_qr = sk1_write_qr;
    t.write_bw_image = sk1_write_bw_image;
    t.wait_for_presenter_ready = sk1_wait_for_presenter_ready;
    t.check_paper_low = sk1_check_paper_low;
    t.check_fault = sk1_check_fault;
    // The table is filled in either case; the result only tells whether the device has an open
    // descriptor.
    return device.fd >= 0;
}
