// Outputs 1 to 4: steady and pulsing modes, and the state file that
// survives a daemon restart.
#include "outputs.h"

#include "board_paths.h"
#include "frames.h"

#include "hal/hal.h"

#include <libtul/handles.hpp>
#include <libtul/log.h>
#include <libtul/system.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace orvhw002 {

namespace {

constexpr const char *kTag = "HAL_ORVHW002";
// The coprocessor takes a 16-bit duration.
constexpr int kMaxDurationMs = 0xFFFF;

// A steady clock keeps pulse lengths right when the system time is changed.
int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool valid(int output) { return output >= 1 && output <= 4; }

void output_event(int output, bool state) {
    if (hal_get_hooks().output_event != nullptr)
        hal_get_hooks().output_event(output, state);
}

} // namespace

// The caller holds lock_. Bit 0 stands for output 1, so outputs 1 and 3 on give 0x05. Pulsing
// outputs are stored as off, which is why set_pulse, which leaves a steady_on output alone, need
// not write the file.
void Outputs::write_state_file() {
    uint8_t states = 0;
    for (int n = 0; n < 4; ++n)
        if (outputs_[n].mode == steady_on)
            states |= static_cast<uint8_t>(1u << n);
    // Replaced as a whole, so a crash while writing never leaves a wrong byte.
    if (!tul_system_write_file_atomic(board_path(kOutputStates).c_str(), &states, 1))
        tul_log_error(kTag, "Could not open output states file\n");
}

void Outputs::set_state(int output, bool state) {
    if (!valid(output))
        return;
    {
        std::lock_guard guard(lock_);
        outputs_[output - 1].mode = state ? steady_on : steady_off;
        write_state_file();
    }
    // The command has no steady form, so the opposite level is ordered for 1 ms and the output
    // then stays at the wanted one: on is sent as low for 1 ms, then high.
    const Bytes command = output_command(output, !state, 1);
    send_(command.data(), command.size());
    output_event(output, state);
}

void Outputs::set_pulse(int output, bool level, int duration_ms) {
    if (!valid(output))
        return;
    // The limit comes before the 16-bit cast, which would otherwise wrap: 70000 becomes 65535
    // rather than 4464, and a negative duration becomes 0.
    const int duration = duration_ms < 0 ? 0 : (duration_ms > kMaxDurationMs ? kMaxDurationMs : duration_ms);
    {
        std::lock_guard guard(lock_);
        Output &o = outputs_[output - 1];
        // A steadily on output ignores pulses: no command, no event.
        if (o.mode == steady_on)
            return;
        o.mode = level ? pulsing_on : pulsing_off;
        o.pulse_start_ms = now_ms();
        o.pulse_duration_ms = duration;
    }
    const Bytes command = output_command(output, level, static_cast<uint16_t>(duration));
    send_(command.data(), command.size());
    output_event(output, level);
    try {
        // The thread captures values and not this, so it may outlive the object. It only reports
        // the end of the pulse; the coprocessor switches the output back by itself.
        std::thread([output, level, duration] {
            std::this_thread::sleep_for(std::chrono::milliseconds(duration));
            output_event(output, !level);
        }).detach();
    } catch (const std::exception &) {
        tul_log_error(kTag, "Could not start the pulse end thread of output %d\n", output);
    }
}

bool Outputs::get_state(int output) {
    if (!valid(output))
        return false;
    std::lock_guard guard(lock_);
    const Output &o = outputs_[output - 1];
    // No code resets the mode when a pulse ends; the level is worked out from the time. A 500 ms
    // pulse begun at 1000 is within at 1499 and over at 1500, when pulsing_off reads true and
    // pulsing_on false.
    const bool within = now_ms() - o.pulse_start_ms < o.pulse_duration_ms;
    switch (o.mode) {
    case steady_off:
        return false;
    case steady_on:
        return true;
    case pulsing_off:
        return !within;
    default:
        return within;
    }
}

void Outputs::restore() {
    const tul::UniqueFd fd(::open(board_path(kOutputStates).c_str(), O_RDONLY));
    if (!fd)
        return;
    uint8_t states = 0;
    // A missing or empty file leaves the modes as they were and reports nothing.
    if (::read(fd.get(), &states, 1) != 1)
        return;
    const std::string module_id = hal_local_module_id();
    for (int n = 1; n <= 4; ++n) {
        const bool state = (states >> (n - 1)) & 1u;
        {
            // The lock is released before the hook runs, so a hook that calls get_state does not
            // deadlock.
            std::lock_guard guard(lock_);
            outputs_[n - 1].mode = state ? steady_on : steady_off;
        }
        if (hal_get_hooks().output_restored != nullptr)
            hal_get_hooks().output_restored(module_id.c_str(), n, state);
    }
}

} // namespace orvhw002
