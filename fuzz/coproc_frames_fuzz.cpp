// Bytes from the two coprocessor lines: the frame parser and the reader
// line parser with the reader ports behind it.
#include "hal/orvhw002/coproc1_parser.h"
#include "hal/orvhw002/coproc2_parser.h"
#include "hal/orvhw002/reader_ports.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

struct Frames : orvhw002::Coproc1Sink {
    void can_frame(bool, uint32_t, const uint8_t *data, int length) override {
        if (length < 1 || length > 8)
            __builtin_trap();
        // Reads the last byte the parser claims to hand over, so that too long a length shows
        // under a memory checker. The volatile sink keeps the compiler from dropping the read.
        volatile uint8_t sink = data[length - 1];
        (void)sink;
    }
    void input_change(int input, bool) override {
        if (input < 1 || input > 6)
            __builtin_trap();
    }
    void input_status(uint8_t) override {}
};

void check_code(int port, int bits, const hal_reader_code *code, void *) {
    // strnlen gives 128 when there is no terminator in the first 128 bytes, so this also demands
    // that the text is terminated.
    if ((port != 1 && port != 2) || bits < 0 || bits > 255 || strnlen(code->text_code, 128) > 127)
        __builtin_trap();
}

struct Readers : orvhw002::Coproc2Sink {
    orvhw002::ReaderPorts ports;
    int64_t now = 0;
    Readers() {
        for (int type = 1; type <= 3; ++type)
            for (int port = 1; port <= 2; ++port)
                ports.init(type, port, check_code, nullptr);
    }
    // Keys get the time divided by 1000, badges and Wiegand codes get it undivided. At 400 a byte,
    // the value for keys first moves on the third byte (1200 / 1000 = 1).
    void key(int port, char key) override { ports.key(port, key, now / 1000); }
    void badge(int port, std::string_view text) override { ports.badge(HAL_READER_PROXIMITY, port, 0, text, now); }
    void wiegand(int port, int bits, std::string_view text) override {
        ports.badge(HAL_READER_WIEGAND, port, bits, text, now);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Frames frames;
    orvhw002::Coproc1Parser parser1(frames);
    Readers readers;
    orvhw002::Coproc2Parser parser2(readers);
    parser2.reset();
    for (size_t i = 0; i < size; ++i) {
        parser1.feed(data[i]);
        // The clock moves before the reader byte is fed, because the callbacks read now while feed
        // runs.
        readers.now += 400;
        parser2.feed(data[i]);
    }
    return 0;
}
