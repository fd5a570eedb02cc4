// The long-range reader and the barcode scanners started by the framework:
// over the real board driver's user serial ports on pseudo-terminals, over
// a TCP listener of the test's own on a loopback address, and the USB
// scanner found under a device and sysfs tree of the test's own, unplugged
// and plugged back. What they send is read on the far ends, what they
// deliver is captured as the events the module eventing would publish.
#include "olep_capture.h"
#include "pty_board.h"

#include "olep/olep.h"
#include "readers/reader_drivers.h"
#include "readers/readers.h"

#include <libkvr-schedule/timer.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using board_test::bytes_of;
using board_test::Bytes;
using board_test::LogTail;
using board_test::Pty;

std::string text_of(const Bytes &bytes) { return std::string(bytes.begin(), bytes.end()); }

std::string badge(const std::string &epc) {
    const char length = "0123456789ABCDEF"[epc.size() / 2];
    return std::string("4001" "1223" "4444" "555") + length + epc + "\r\n";
}

class ReaderDevices : public board_test::BoardRoot {
  protected:
    void SetUp() override {
        BoardRoot::SetUp();
        ASSERT_TRUE(timer_loop_start());
        start_board();
        passage_test::capture_olep();
    }
    void TearDown() override {
        readers_deinit_all();
        olep_set_sender(nullptr);
        timer_loop_stop();
        BoardRoot::TearDown();
    }

    static ReaderRecord reader(int64_t id, int type, int connection, int port, const std::string &address = "") {
        ReaderRecord r;
        r.id = id;
        r.name = "r" + std::to_string(id);
        r.moduleid = board_test::kModuleId;
        r.zone = 700 + id;
        r.passage = 800 + id;
        r.type = type;
        r.connection = connection;
        r.port = port;
        r.address = address;
        r.baudrate = 9600;
        r.enable_buzzer = true;
        return r;
    }

    static std::string event(const char *kind, int64_t reader, int type, const std::string &code) {
        return std::string(kind) + " m=" + board_test::kModuleId + " r=" + std::to_string(reader) +
               " z=" + std::to_string(700 + reader) + " p=" + std::to_string(800 + reader) + " t=" +
               std::to_string(type) + " c=" + code;
    }

    static std::vector<std::string> events(size_t at_least, std::chrono::milliseconds wait = 3s) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (passage_test::captured().size() < at_least && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(150ms);
        return passage_test::take_captured();
    }

    // Writes the stream in pieces with pauses, so that the driver gets it
    // in several reads.
    static void write_split(const Pty &pty, const std::string &stream, std::size_t piece = 5) {
        for (std::size_t at = 0; at < stream.size(); at += piece) {
            pty.write(bytes_of(stream.substr(at, piece)));
            std::this_thread::sleep_for(15ms);
        }
    }

    LogTail log;
};

// The serial long-range reader.
TEST_F(ReaderDevices, NedapOnASerialPort) {
    const ReaderRecord r = reader(1, 1, 1, 1);
    ASSERT_TRUE(readers_start(r));
    // The idle light at start.
    EXPECT_EQ(text_of(serial1.read(8)), "020184\r\n");

    const std::string epc = "E20034120000000000001234";
    write_split(serial1, "S" + std::string(17, '.') + "T" + "arget v3.1\r\n" + badge(epc) + badge(epc));
    write_split(serial1, badge("00004E20190000150" "0000000"));
    EXPECT_EQ(events(2), (std::vector<std::string>{event("evt/accesscode", 1, 1, epc),
                                                    event("evt/accesscode", 1, 1, "000042")}));
    EXPECT_TRUE(log.contains("Same badge as last time, within rate limit, not sending event\n"));
    EXPECT_TRUE(log.contains("Received POWER UP event, version: 3.1\n"));

    // Granted lights bit 0, and a second later the idle light is back.
    const auto signalled = std::chrono::steady_clock::now();
    EXPECT_TRUE(readers_signal_access(r, true));
    EXPECT_EQ(text_of(serial1.read(8)), "020181\r\n");
    EXPECT_EQ(text_of(serial1.read(8, 3s)), "020184\r\n");
    EXPECT_GE(std::chrono::steady_clock::now() - signalled, 900ms);
    EXPECT_TRUE(readers_signal_access(r, false));
    EXPECT_EQ(text_of(serial1.read(8)), "020182\r\n");

    // Stopped with the LED timer running: nothing of the reader is left to
    // fire on (the sanitizer builds see a timer left behind).
    ASSERT_TRUE(readers_signal_access(r, true));
    EXPECT_EQ(text_of(serial1.read(8)), "020181\r\n");
    ASSERT_TRUE(readers_stop(1));
    std::this_thread::sleep_for(1300ms);
    EXPECT_TRUE(serial1.read_quiet().empty());
    serial1.write(bytes_of(badge("0A0B")));
    EXPECT_TRUE(events(1, 300ms).empty());
}

TEST_F(ReaderDevices, NedapVetoesAndConnectionsItCannotUse) {
    readers_set_hooks({[](int64_t, const char *code) { return std::string(code) == "0102"; }});
    ASSERT_TRUE(readers_start(reader(1, 2, 1, 1)));
    serial1.write(bytes_of(badge("0102") + badge("0304")));
    EXPECT_EQ(events(1), (std::vector<std::string>{event("evt/accesscode", 1, 1, "0304")}));
    EXPECT_TRUE(log.contains("[ERROR][READER_NEDAP] Not processing code as a result of a scenario veto\n"));
    readers_set_hooks({});

    struct Case {
        int connection;
        const char *logged;
    };
    const Case cases[] = {
        {2, "Wiegand connection not implemented\n"},
        {4, "LoRa connection method not implemented\n"},
        {5, "ORVO badge/keypad connection is not possible for a Nedap reader\n"},
        {6, "CAN-bus connection is not possible for a Nedap reader\n"},
        {8, "HTTP connection is not possible for a Nedap reader\n"},
        {9, "USB connection is not possible for a Nedap reader\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.logged);
        LogTail mark;
        EXPECT_FALSE(readers_start(reader(9, 3, c.connection, 1)));
        EXPECT_TRUE(mark.contains(c.logged));
        readers_stop(9);
    }
}

// A listener on port 10001 of a loopback address of this test alone.
class ReaderListener {
  public:
    ReaderListener() {
        std::random_device random;
        for (int attempt = 0; attempt < 20 && fd_ < 0; ++attempt) {
            address_ = "127." + std::to_string(1 + random() % 250) + "." + std::to_string(random() % 250) + "." +
                       std::to_string(2 + random() % 250);
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in at{};
            at.sin_family = AF_INET;
            at.sin_port = htons(10001);
            inet_pton(AF_INET, address_.c_str(), &at.sin_addr);
            if (::bind(fd, reinterpret_cast<sockaddr *>(&at), sizeof at) == 0 && ::listen(fd, 4) == 0)
                fd_ = fd;
            else
                ::close(fd);
        }
    }
    ~ReaderListener() {
        if (peer_ >= 0)
            ::close(peer_);
        if (fd_ >= 0)
            ::close(fd_);
    }
    const std::string &address() const { return address_; }
    bool accept(std::chrono::milliseconds deadline = 3s) {
        pollfd in{fd_, POLLIN, 0};
        if (::poll(&in, 1, static_cast<int>(deadline.count())) != 1)
            return false;
        peer_ = ::accept(fd_, nullptr, nullptr);
        return peer_ >= 0;
    }
    void send(const std::string &text) const {
        for (std::size_t at = 0; at < text.size(); at += 7) {
            const std::string piece = text.substr(at, 7);
            ASSERT_EQ(::send(peer_, piece.data(), piece.size(), MSG_NOSIGNAL), static_cast<ssize_t>(piece.size()));
            std::this_thread::sleep_for(10ms);
        }
    }
    // Exactly count bytes, or what came before the deadline; "EOF" appended
    // when the reader closed the connection.
    std::string read(std::size_t count, std::chrono::milliseconds deadline = 2s) const {
        std::string got;
        const auto until = std::chrono::steady_clock::now() + deadline;
        while (got.size() < count && std::chrono::steady_clock::now() < until) {
            pollfd in{peer_, POLLIN, 0};
            if (::poll(&in, 1, 50) != 1)
                continue;
            char chunk[64];
            const ssize_t n = ::recv(peer_, chunk, std::min(sizeof chunk, count - got.size()), 0);
            if (n <= 0)
                return got + "EOF";
            got.append(chunk, static_cast<std::size_t>(n));
        }
        return got;
    }

  private:
    std::string address_;
    int fd_ = -1;
    int peer_ = -1;
};

TEST_F(ReaderDevices, NedapOverTcpAnswersOnItsConnection) {
    ReaderListener listener;
    ASSERT_FALSE(listener.address().empty());
    const ReaderRecord r = reader(2, 1, 3, 1, listener.address());
    ASSERT_TRUE(readers_start(r));
    ASSERT_TRUE(listener.accept());
    EXPECT_EQ(listener.read(8), "020184\r\n");

    listener.send("DONE\r\n" + badge("ABCDEF0123") + badge("ABCDEF0123"));
    EXPECT_EQ(events(1), (std::vector<std::string>{event("evt/accesscode", 2, 1, "ABCDEF0123")}));
    EXPECT_TRUE(log.contains("Received DONE\n"));

    // The decision's LEDs go to the reader's own connection, not to a
    // serial port of the board.
    EXPECT_TRUE(readers_signal_access(r, false));
    EXPECT_EQ(listener.read(8), "020182\r\n");
    EXPECT_TRUE(serial1.read_quiet().empty());

    // A stop does not wait for the reader to say something: the connection
    // is shut down and the thread gone when it returns.
    std::this_thread::sleep_for(200ms);
    const auto stopping = std::chrono::steady_clock::now();
    ASSERT_TRUE(readers_stop(2));
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 1s);
    EXPECT_EQ(listener.read(100), "EOF");
}

TEST_F(ReaderDevices, NedapOverTcpWithNobodyListening) {
    std::string address;
    {
        ReaderListener gone; // an address of this test alone, closed again
        address = gone.address();
    }
    ASSERT_TRUE(readers_start(reader(3, 1, 3, 1, address)));
    EXPECT_TRUE(log.wait_for("Could not connect to the Nedap reader on " + address + ":10001"));
    ASSERT_TRUE(readers_stop(3));
    ASSERT_TRUE(readers_start(reader(4, 1, 3, 1, "not-an-address")));
    EXPECT_TRUE(log.wait_for("Could not connect to the Nedap reader on not-an-address:10001 (22)"));
}

// The serial barcode scanner.
TEST_F(ReaderDevices, ParkareScansArmsAndDisarms) {
    ReaderRecord r = reader(5, 11, 1, 2);
    r.disarm_after_scan = true;
    ASSERT_TRUE(readers_start(r));
    EXPECT_EQ(text_of(serial2.read(10)), "\x16M\rPAPSPN.");
    ASSERT_TRUE(readers_set_armed(r, true));
    EXPECT_EQ(text_of(serial2.read(11)), "\x16M\rSCNLED1.");
    write_split(serial2, "\x02sTICKET-0042\r\x02" "eEAN13\r");
    EXPECT_EQ(events(2), (std::vector<std::string>{event("evt/barcode", 5, 1, "TICKET-0042"),
                                                    event("evt/barcode", 5, 0, "EAN13")}));
    // Each code disarmed the scanner.
    EXPECT_EQ(text_of(serial2.read(22)), "\x16M\rSCNLED0.\x16M\rSCNLED0.");
    // Feedback has no effect on this scanner.
    EXPECT_TRUE(readers_signal_access(r, true));
    EXPECT_TRUE(serial2.read_quiet().empty());

    LogTail mark;
    EXPECT_FALSE(readers_start(reader(6, 11, 9, 2)));
    EXPECT_TRUE(mark.contains("The Parkare barcode scanner must be connected through the serial port\n"));
}

// The USB scanner under the test's device and sysfs tree.
class UsbScanner {
  public:
    UsbScanner(const std::string &root, const std::string &name, const std::string &serial)
        : root_(root), name_(name) {
        namespace fs = std::filesystem;
        // As in sysfs: the tty's device is the USB interface, whose parent
        // (device/..) is the USB device that holds the serial number.
        const std::string usb = root + "/sys/devices/usb1/1-" + name;
        fs::create_directories(usb + "/1-0:1.0/tty/" + name);
        fs::create_directories(root + "/sys/class/tty/" + name);
        fs::create_directory_symlink(usb + "/1-0:1.0", root + "/sys/class/tty/" + name + "/device");
        std::FILE *f = std::fopen((usb + "/serial").c_str(), "w");
        std::fprintf(f, "%s\n", serial.c_str());
        std::fclose(f);
        plug();
    }
    void plug() {
        pty_ = std::make_unique<Pty>();
        pty_->open_raw();
        std::filesystem::create_symlink(pty_->slave_path, root_ + "/dev/" + name_);
    }
    // The device node goes and the line hangs up.
    void unplug() {
        std::filesystem::remove(root_ + "/dev/" + name_);
        pty_.reset();
    }
    Pty &pty() { return *pty_; }
    // The command frames that arrive until the line is quiet.
    std::vector<std::string> commands() const {
        std::vector<std::string> out;
        const std::string text = text_of(pty_->read_quiet(300ms));
        std::size_t at = 0;
        while ((at = text.find('#', at)) != std::string::npos) {
            const std::size_t end = text.find(";\x03", at);
            if (end == std::string::npos)
                break;
            out.push_back(text.substr(at + 1, end - at - 1));
            at = end;
        }
        return out;
    }

  private:
    std::string root_, name_;
    std::unique_ptr<Pty> pty_;
};

TEST_F(ReaderDevices, NewlandIsFoundBySerialAndSurvivesAReplug) {
    readers_newland_set_retry(200, 100);
    UsbScanner other(root, "ttyACM0", "SOMEONE-ELSE");
    UsbScanner scanner(root, "ttyACM1", "NL-0042");
    ReaderRecord r = reader(7, 16, 9, 0, "NL-0042");
    ASSERT_TRUE(readers_start(r));
    EXPECT_EQ(scanner.commands(), (std::vector<std::string>{"LEDONI3C3000D", "SCNMOD2", "SCNENA1"}));
    EXPECT_TRUE(log.contains("Found matching ttyACM device '/dev/ttyACM1' with serial 'NL-0042'\n"));
    EXPECT_TRUE(other.pty().read_quiet().empty());

    write_split(scanner.pty(), "\\000026ACSQR-1\r\n");
    EXPECT_EQ(events(1), (std::vector<std::string>{event("evt/barcode", 7, 1, "ACSQR-1")}));
    // The framework's default feedback: LED and buzzer.
    EXPECT_TRUE(readers_signal_access(r, true));
    EXPECT_EQ(scanner.commands(), (std::vector<std::string>{"LEDONI2C500D", "BEEPON2800F100T20V"}));

    // Unplugged: the hang-up is seen, the scanner looked for until it is
    // back, and it is set up again.
    scanner.unplug();
    EXPECT_TRUE(log.wait_for("Could not read from serial port, got EOF"));
    EXPECT_TRUE(log.wait_for("No USB-CDC scanner found with serial 'NL-0042'\n"));
    LogTail sent;
    EXPECT_FALSE(readers_set_led(r, 4, 500, 1)); // nowhere to send it
    EXPECT_TRUE(sent.contains("Cannot send command to fd '-1'\n"));
    scanner.plug();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(scanner.commands(), (std::vector<std::string>{"LEDONI3C3000D", "SCNMOD2", "SCNENA1"}));
    scanner.pty().write(bytes_of("AFTER-REPLUG\r\n"));
    EXPECT_EQ(events(1), (std::vector<std::string>{event("evt/barcode", 7, 1, "AFTER-REPLUG")}));
}

TEST_F(ReaderDevices, NewlandArmedByAnInputAndDisarmedAfterEachCode) {
    readers_newland_set_retry(200, 100);
    UsbScanner scanner(root, "ttyACM2", "NL-7");
    ReaderRecord r = reader(8, 16, 9, 0, "NL-7");
    r.arm_input = 4242;
    r.disarm_after_scan = true;
    ASSERT_TRUE(readers_start(r));
    // It starts disarmed.
    EXPECT_EQ(scanner.commands(), (std::vector<std::string>{"LEDONI3C3000D", "SCNMOD3"}));
    ASSERT_TRUE(readers_set_armed(r, true));
    EXPECT_EQ(scanner.commands(), (std::vector<std::string>{"SCNENA1"}));
    scanner.pty().write(bytes_of("\x02\x01" "0000#SCNENA1\x06;\x03" "CODE-1\r\n"));
    EXPECT_EQ(events(1), (std::vector<std::string>{event("evt/barcode", 8, 1, "CODE-1")}));
    EXPECT_EQ(scanner.commands(), (std::vector<std::string>{"SCNENA0"}));
}

TEST_F(ReaderDevices, NewlandStopsAtOnceWhileItWaitsForTheScanner) {
    // The long wait between looks for a missing scanner does not hold up
    // a stop.
    readers_newland_set_retry(10000, 1000);
    ASSERT_TRUE(readers_start(reader(9, 16, 9, 0, "MISSING")));
    EXPECT_TRUE(log.wait_for("No USB-CDC scanner found with serial 'MISSING'\n"));
    const auto stopping = std::chrono::steady_clock::now();
    ASSERT_TRUE(readers_stop(9));
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 1s);

    LogTail mark;
    EXPECT_FALSE(readers_start(reader(10, 16, 1, 0, "X")));
    EXPECT_TRUE(mark.contains("The Newland FM3080 scanner must be connected through the USB port\n"));
}

} // namespace
