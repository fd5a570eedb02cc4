// The Sanei SK1 without a printer: its status reports and what each does,
// the bytes of every command as the printer must see them, and how USB
// printers are found by their number.
#include "printer/printer_device.h"
#include "printer/sk1_status.h"

#include "log_capture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Feeds the text byte by byte to a new parser, so nothing half-read carries over from one case to
// the next, and gathers the reports in the order they were completed.
std::vector<Sk1Report> reports(const std::string &text) {
    Sk1StatusParser parser;
    std::vector<Sk1Report> out;
    for (unsigned char c : text) {
        Sk1Report r;
        if (parser.feed(c, r))
            out.push_back(r);
    }
    return out;
}

TEST(Sk1Status, ReportsAreFoundAmongOtherBytes) {
    // The literal with \x01 is split in two because a hex escape takes in every hex digit that
    // follows, the 7 included. In E9R100 the 9 is skipped while a digit is awaited, then R starts
    // over and gives R1. In C0000 the last zero arrives after the report is complete and is
    // ignored.
    struct Case {
        const char *stream;
        std::string found; // letter and digit of each report
    } cases[] = {
        {"E700", "E7"},
        {"E100R000", "E1R0"},
        {"xxE\x01" "7 0-0", "E7"},   // noise in between is skipped
        {"E9R100", "R1"},            // 9 is no status digit
        {"E1R000", "R0"},            // a new letter starts over
        {"E70", ""},                 // incomplete
        {"C0000", "C0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.stream);
        std::string found;
        for (const Sk1Report &r : reports(c.stream))
            found += std::string{r.letter, r.digit};
        EXPECT_EQ(found, c.found);
    }
}

TEST(Sk1Status, EachReportChangesTheFlagsItNames) {
    LogCapture log;
    // The expected values stand in another order than the fields of Sk1Flags: in_presenter and
    // presenter_free come before paper_cut, and event is the return value. Cases that expect a
    // flag to be cleared start with it set, as a default start would prove nothing.
    struct Case {
        const char *report;
        Sk1Flags before;
        bool paper_low, fault, in_presenter, presenter_free, paper_cut, event;
    } cases[] = {
        {"E000", {.paper_low = true, .fault = true}, false, false, false, false, false, false},
        {"E100", {}, true, false, false, false, false, false},
        {"E700", {}, false, false, true, false, false, true},
        // Noted already: no second event.
        {"E700", {.in_presenter = true}, false, false, true, false, false, false},
        {"E300", {}, false, true, false, false, false, false},
        {"R000", {.paper_low = true, .fault = true}, false, false, false, true, false, false},
        {"R100", {}, true, false, false, true, false, false},
        {"B000", {.presenter_free = true}, false, false, false, false, false, false},
        {"B700", {.presenter_free = true}, false, false, false, false, false, false},
        {"R300", {.presenter_free = true}, false, true, false, false, false, false},
        {"C000", {}, false, false, false, false, true, false},
        {"P000", {.presenter_free = true}, false, false, false, false, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.report);
        Sk1Flags flags = c.before;
        const std::vector<Sk1Report> r = reports(c.report);
        // Must be an ASSERT, since r[0] is read next.
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(sk1_status_apply(flags, r[0]), c.event);
        EXPECT_EQ(flags.paper_low, c.paper_low);
        EXPECT_EQ(flags.fault, c.fault);
        EXPECT_EQ(flags.in_presenter, c.in_presenter);
        EXPECT_EQ(flags.presenter_free, c.presenter_free);
        EXPECT_EQ(flags.paper_cut, c.paper_cut);
        EXPECT_TRUE(flags.status_received);
    }
}

// The driver writing into one end of a socket pair; the test reads the other.
class Sk1Bytes : public ::testing::Test {
  protected:
    // The descriptor is set before the driver's init, which fills in the ops the tests call. The
    // pair is a byte stream, so several writes for one command read back as one run of bytes.
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
        device_.fd = fds_[0];
        ASSERT_TRUE(sanei_sk1_init(device_));
    }
    // device_ lives on until the fixture is destroyed, so it must stop naming a descriptor that is
    // closed here.
    void TearDown() override {
        device_.fd = -1;
        close(fds_[0]);
        close(fds_[1]);
    }
    // Takes everything written so far and leaves the socket empty, so the next call sees only the
    // bytes of its own command.
    Bytes sent() {
        Bytes out;
        // Without this, read would block once the socket is empty, as the writing end stays open.
        fcntl(fds_[1], F_SETFL, O_NONBLOCK);
        std::uint8_t buffer[65536];
        for (;;) {
            const ssize_t n = read(fds_[1], buffer, sizeof buffer);
            if (n <= 0)
                break;
            out.insert(out.end(), buffer, buffer + n);
        }
        return out;
    }
    PrinterDevice device_;
    int fds_[2] = {-1, -1};
};

TEST_F(Sk1Bytes, CommandsAreSentByteForByte) {
    // The lambdas capture nothing and so convert to plain function pointers. The underline cases
    // show the limits: thickness 9 is sent as 7, 0 as 1, and switched off it is 0 whatever the
    // thickness. In the QR cases the text length comes low byte first, 2, 0 for "AB"; the two
    // bytes ahead of it are missing when size and level are out of range.
    struct Case {
        const char *what;
        bool (*call)(PrinterDevice &);
        Bytes bytes;
    } cases[] = {
        {"defaults", [](PrinterDevice &d) { return d.ops.set_defaults(d); }, {0x1B, 0x40}},
        {"centre", [](PrinterDevice &d) { return d.ops.set_justification(d, 1); }, {0x1B, 0x61, 1}},
        {"right", [](PrinterDevice &d) { return d.ops.set_justification(d, 2); }, {0x1B, 0x61, 2}},
        {"left for others", [](PrinterDevice &d) { return d.ops.set_justification(d, 7); }, {0x1B, 0x61, 0}},
        {"font 1", [](PrinterDevice &d) { return d.ops.set_font(d, 1); }, {0x1B, 0x4D, 1}},
        {"font other", [](PrinterDevice &d) { return d.ops.set_font(d, 3); }, {0x1B, 0x4D, 0}},
        {"underline off", [](PrinterDevice &d) { return d.ops.set_underline(d, false, 5); }, {0x1B, 0x2D, 0}},
        {"underline thick", [](PrinterDevice &d) { return d.ops.set_underline(d, true, 9); }, {0x1B, 0x2D, 7}},
        {"underline thin", [](PrinterDevice &d) { return d.ops.set_underline(d, true, 0); }, {0x1B, 0x2D, 1}},
        {"bold", [](PrinterDevice &d) { return d.ops.set_bold(d, 1); }, {0x1B, 0x45, 1}},
        {"size 2x2", [](PrinterDevice &d) { return d.ops.set_font_size(d, 2, 2); }, {0x1D, 0x21, 0x22}},
        {"feed 4", [](PrinterDevice &d) { return d.ops.cmd_feed(d, 4); }, {0x1B, 0x64, 4}},
        {"full cut", [](PrinterDevice &d) { return d.ops.cmd_cut(d, 0); }, {0x1B, 0x69}},
        {"partial cut", [](PrinterDevice &d) { return d.ops.cmd_cut(d, 1); }, {0x1B, 0x6D}},
        {"text", [](PrinterDevice &d) { return d.ops.write_text(d, "Hi\n"); }, {'H', 'i', '\n'}},
        {"qr size 3 level M",
         [](PrinterDevice &d) { return d.ops.write_qr(d, "AB", 1, 3); },
         {0x1D, 0x53, 0x01, 0x1D, 0x51, 0x06, 8, 2, 2, 0, 'A', 'B'}},
        {"qr size and level out of range omitted",
         [](PrinterDevice &d) { return d.ops.write_qr(d, "A", 4, 8); },
         {0x1D, 0x53, 0x01, 0x1D, 0x51, 0x06, 1, 0, 'A'}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(c.call(device_));
        EXPECT_EQ(sent(), c.bytes);
    }
    // These two entries stay null for this printer, so they can't be called without a check such
    // as the one in printer_call.
    EXPECT_EQ(device_.ops.set_presenter_retract_timeout, nullptr);
    EXPECT_EQ(device_.ops.cmd_open_drawer, nullptr);
}

TEST_F(Sk1Bytes, QrTextIsCutAt448Bytes) {
    ASSERT_TRUE(device_.ops.write_qr(device_, std::string(500, 'x'), 0, 0));
    const Bytes b = sent();
    // Ten bytes come before the text: six of command, two for level and size, as 0 is in range for
    // both, and two of length.
    ASSERT_EQ(b.size(), 10u + 448u);
    // The length sent is that of the cut text, not 500: 448 is 1 * 256 + 192, so the bytes are
    // 0xC0 and 0x01.
    EXPECT_EQ(b[8], 448 & 0xFF);
    EXPECT_EQ(b[9], 448 >> 8);
}

TEST_F(Sk1Bytes, ImagesGoInBandsOf24DotsAndThePaperBelowStaysWhite) {
    // 2 x 2 pixels scaled by 13: 26 dot rows, two bands; the second band
    // holds two rows of the image and 22 of white paper.
    const std::uint8_t pixels[] = {1, 0, 0, 1};
    ASSERT_TRUE(device_.ops.write_bw_image(device_, 2, 2, 13, pixels));
    const Bytes b = sent();
    // Five bytes of band header, three bytes for each of the 26 dot columns, one line feed: 84.
    // With 3 bytes before the bands and 2 after them the image takes 173.
    const std::size_t band = 5 + 3 * 26 + 1;
    ASSERT_EQ(b.size(), 3 + 2 * band + 2);
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 3), (Bytes{0x1B, 0x33, 0x10}));
    EXPECT_EQ(Bytes(b.begin() + 3, b.begin() + 8), (Bytes{0x1B, 0x2A, 0x21, 26, 0}));
    // Gives the three bytes of one dot column, the top dot in the highest bit of the first byte.
    // Column 13 of band 1 starts at 3 + 84 + 5 + 39 = 131.
    auto column = [&](int band_index, int x) {
        const std::size_t at = 3 + static_cast<std::size_t>(band_index) * band + 5 + 3 * static_cast<std::size_t>(x);
        return Bytes(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at) + 3);
    };
    // Band 0: rows 0-12 of pixel row 0, rows 13-23 of pixel row 1.
    EXPECT_EQ(column(0, 0), (Bytes{0xFF, 0xF8, 0x00}));
    // Dot column 13 is the first of pixel column 1, which is white in row 0 and black in row 1: 13
    // clear bits, then 11 set ones, make 00 07 FF.
    EXPECT_EQ(column(0, 13), (Bytes{0x00, 0x07, 0xFF}));
    // Band 1: rows 24 and 25 of pixel row 1, then white.
    EXPECT_EQ(column(1, 0), (Bytes{0x00, 0x00, 0x00}));
    // Only rows 24 and 25 are left of the image, the two highest bits of the first byte, hence
    // 0xC0.
    EXPECT_EQ(column(1, 13), (Bytes{0xC0, 0x00, 0x00}));
    EXPECT_EQ(b[3 + band - 1], 0x0A);
    EXPECT_EQ(Bytes(b.end() - 2, b.end()), (Bytes{0x1B, 0x32}));
}

TEST(Sk1RetractTime, SecondsAreLimitedTo1To61) {
    // Milliseconds are cut down to whole seconds, so 1999 gives 1. Zero and negative times give
    // the longest time, 61, not the shortest.
    const std::pair<int, int> cases[] = {{3000, 3}, {1000, 1}, {1999, 1}, {61000, 61}, {90000, 61}, {0, 61}, {-5, 61}};
    for (const auto &[ms, s] : cases)
        EXPECT_EQ(sanei_sk1_retract_seconds(ms), s) << ms;
}

TEST(UsbPrinters, ArePickedByTheirNumberInNameOrder) {
    LogCapture log;
    char pattern[] = "/tmp/orvo-usb-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    // Created out of order on purpose of the check below: addresses count from 1 in numeric order,
    // lp0, lp2, lp10, where plain text order would put lp10 second. hiddev0 must not count, or
    // address 4 would find a device.
    for (const char *name : {"lp10", "lp0", "lp2", "hiddev0"})
        std::fclose(std::fopen((dir + "/" + name).c_str(), "w"));
    printer_set_device_dir(dir);
    struct Case {
        const char *address;
        int driver;
        bool opens;
        std::string line;
    } cases[] = {
        {"2", PRINTER_DRIVER_SANEI_SK1, true, "Found USB printer '" + dir + "/lp2', address 2"},
        {"3", PRINTER_DRIVER_SANEI_SK1, true, "Found USB printer '" + dir + "/lp10', address 3"},
        {"x", PRINTER_DRIVER_SANEI_SK1, true, "USB address 'x' invalid, using address 1"},
        {"4", PRINTER_DRIVER_SANEI_SK1, false, "No printer found on address 4"},
        {"1", PRINTER_DRIVER_EPSON_ESCPOS, false, "Driver Epson ESCPOS for printer 'p' is not yet implemented"},
        {"1", PRINTER_DRIVER_ZEBRA_ZPL, false, "Driver Zebra ZPL for printer 'p' is not yet implemented"},
        {"1", 9, false, "Printer 'p' has unknown driver"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.address);
        // Drops what earlier cases logged, so a line can't be found on their account.
        log.take();
        PrinterDevice d;
        d.record.name = "p";
        d.record.address = c.address;
        d.record.driver = c.driver;
        EXPECT_EQ(printer_open(d), c.opens);
        EXPECT_EQ(d.fd >= 0, c.opens);
        std::string all;
        for (const std::string &l : log.take())
            all += l + "\n";
        EXPECT_NE(all.find(c.line), std::string::npos) << all;
    }
    PrinterDevice serial;
    serial.record.connection_type = 1;
    EXPECT_FALSE(printer_open(serial));
    // A directory that doesn't exist, for the case where no USB printer has ever been plugged in.
    printer_set_device_dir(dir + "/none");
    PrinterDevice missing;
    EXPECT_FALSE(printer_open(missing));
    std::string all;
    for (const std::string &l : log.take())
        all += l + "\n";
    EXPECT_NE(all.find("Connection method 1 is not yet supported"), std::string::npos);
    EXPECT_NE(all.find("No USB device directory found"), std::string::npos);
    // No driver was set up for this device, so its cmd_cut is missing. The wrapper has to log that
    // and return false instead of calling through it.
    PrinterDevice empty;
    EXPECT_FALSE(printer_call::cmd_cut(empty, 0));
    EXPECT_NE(log.take().back().find("Driver not initialized or 'cmd_cut' function is not supported"),
              std::string::npos);
    // The directory is a setting outside the test and would otherwise still point at the files
    // removed next.
    printer_set_device_dir("");
    std::system(("rm -r " + dir).c_str());
}

} // namespace
