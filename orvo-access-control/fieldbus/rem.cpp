// The remote I/O modules of this controller: heartbeats, online state,
// inputs, relays with their feedback, and reader codes.
#include "rem.h"
#include "rem_db.h"
#include "trb.h"

#include <libtul/log.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace {

constexpr const char *kTag = "REM";
constexpr int64_t kBusAliveMs = 61000;
constexpr int64_t kOfflineAfterMs = 62000;
constexpr int64_t kFeedbackTimeoutMs = 1000;
constexpr auto kCheckInterval = std::chrono::milliseconds(10000);
constexpr std::size_t kMaxCodeText = 127;

int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::atomic<rem_clock_fn> clock_fn{steady_ms};
std::atomic<int64_t> bus_heartbeat_ms{INT64_MIN};

std::mutex hooks_lock;
rem_hooks hooks{};

rem_hooks current_hooks() {
    std::lock_guard guard(hooks_lock);
    return hooks;
}

int64_t now_ms() { return clock_fn.load()(); }

struct ReaderEntry {
    int type;
    uint32_t serial;
    int reader;
    hal_code_handler handler;
    void *context;
};
std::mutex readers_lock;
std::vector<ReaderEntry> reader_table;

struct Worker {
    std::mutex lock;
    std::condition_variable wake;
    bool stop = false;
    std::thread thread;
};
Worker worker;

std::string local_id() { return hal_local_module_id(); }

bool init_one(const RemRecord &rem) {
    if (rem.moduleid != local_id()) {
        tul_log_info(kTag, "Initializing REM '%s' on other module\n", rem.name.c_str());
        return true;
    }
    if (!db_rem_state_init(rem.serial, now_ms() / 1000)) {
        tul_log_error(kTag, "Could not initialize heartbeat of REM\n");
        return false;
    }
    tul_log_info(kTag, "Initialized REM '%s' (%06X) on this module\n", rem.name.c_str(), rem.serial);
    return true;
}

bool init_all_local() {
    std::vector<RemRecord> rems;
    if (!db_rem_list_of_module(local_id(), db_collect(rems)))
        return false;
    bool all = true;
    for (const RemRecord &rem : rems)
        all = init_one(rem) && all;
    return all;
}

bool send_relay(uint32_t serial, int relay, int command, uint32_t time_ms) {
    if (!rem_bus_alive()) {
        tul_log_warning(kTag, "Not switching REM relay %06X:%d: no REM is alive on the bus\n", serial, relay);
        return false;
    }
    const uint8_t data[6] = {static_cast<uint8_t>(relay),
                             static_cast<uint8_t>(command),
                             static_cast<uint8_t>(time_ms >> 24),
                             static_cast<uint8_t>(time_ms >> 16),
                             static_cast<uint8_t>(time_ms >> 8),
                             static_cast<uint8_t>(time_ms)};
    return trb_send_rem(serial, 1, data, sizeof data);
}

const char *io_column(bool output, int n) {
    if (output)
        return n == 1 ? "out1" : "out2";
    return n == 1 ? "in1" : "in2";
}

void input_change(const RemRecord &rem, int input, bool state) {
    if (!db_rem_state_set(rem.serial, io_column(false, input), state))
        tul_log_error(kTag, "Could not store the state of REM input %06X:%d\n", rem.serial, input);
    const rem_hooks h = current_hooks();
    const int port = rem_port(rem.serial, input);
    if (h.input_event)
        h.input_event(port, state);
    if (h.input_scenarios)
        h.input_scenarios(local_id().c_str(), port, state);
}

void relay_change(const RemRecord &rem, int relay, bool state) {
    if (!db_rem_state_set(rem.serial, io_column(true, relay), state))
        tul_log_error(kTag, "Could not store the state of REM relay %06X:%d\n", rem.serial, relay);
    const rem_hooks h = current_hooks();
    if (h.output_event)
        h.output_event(rem_port(rem.serial, relay), state);
}

// A report of a REM this module drives; false for unknown serials and
// REMs of other modules.
bool own_rem(uint32_t serial, RemRecord &rem) {
    if (!db_rem_get_by_serial(serial, rem)) {
        tul_log_error(kTag, "Could not retrieve REM from serialno\n");
        return false;
    }
    return rem.id != 0 && rem.moduleid == local_id();
}

void on_heartbeat(uint32_t node, int value, bool in1, bool in2, bool out1, bool out2) {
    RemRecord rem;
    if (!own_rem(node, rem))
        return;
    const int64_t now = now_ms();
    bus_heartbeat_ms.store(now);
    if (!db_rem_state_heartbeat(rem.serial, now / 1000, value))
        tul_log_error(kTag, "Could not update REM heartbeat state\n");
    if (!rem.online) {
        if (!db_rem_set_online(rem.id, true))
            tul_log_error(kTag, "Could not set REM online\n");
        const rem_hooks h = current_hooks();
        if (h.state_event)
            h.state_event(true, rem.name, rem.serial);
    }
    std::vector<int> relays;
    if (db_rem_activated_relays(rem.moduleid, rem.serial, relays))
        for (int relay : relays)
            rem_set_relay(rem.serial, relay, true);
    if (in1 != rem.in1)
        input_change(rem, 1, in1);
    if (in2 != rem.in2)
        input_change(rem, 2, in2);
    if (out1 != rem.out1)
        relay_change(rem, 1, out1);
    if (out2 != rem.out2)
        relay_change(rem, 2, out2);
}

void on_relay_state(uint32_t node, int relay, bool active, uint32_t) {
    RemRecord rem;
    if (relay < 1 || relay > 2 || !own_rem(node, rem))
        return;
    relay_change(rem, relay, active);
    std::optional<RemPendingFeedback> pending;
    if (!db_rem_take_pending(rem.serial, relay, pending)) {
        tul_log_warning(kTag, "Could not process relay feedback\n");
        return;
    }
    if (!pending)
        return;
    if (now_ms() - pending->time_ms > kFeedbackTimeoutMs) {
        tul_log_warning(kTag, "Received relay feedback after cmd timeout\n");
        return;
    }
    const rem_hooks h = current_hooks();
    if (h.owner_done && (pending->object_type == 1 || pending->object_type == 2))
        h.owner_done(pending->object_type, pending->object_id, pending->action, pending->module_id.c_str(),
                     pending->object_type == 2 ? pending->aux_port : rem_port(rem.serial, relay),
                     pending->object_type == 2 ? pending->state : active);
}

void on_input_state(uint32_t node, int input, bool active) {
    RemRecord rem;
    if (input < 1 || input > 2 || !own_rem(node, rem))
        return;
    input_change(rem, input, active);
}

void reader_code(int type, uint32_t node, int reader, const uint8_t *values, std::size_t count) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    hal_reader_code code;
    code.code_type = 0;
    const std::size_t n = std::min(count, kMaxCodeText);
    for (std::size_t i = 0; i < n; ++i)
        code.text_code[i] = type == HAL_READER_PROXIMITY ? kHex[values[i] & 0x0F] : static_cast<char>(values[i] + '0');
    code.text_code[n] = '\0';
    std::lock_guard guard(readers_lock);
    for (const ReaderEntry &e : reader_table)
        if (e.type == type && e.serial == node && e.reader == reader && e.handler != nullptr)
            e.handler(rem_port(node, reader), 0, &code, e.context);
}

void on_badge(uint32_t node, int reader, const uint8_t *nibbles, std::size_t count) {
    reader_code(HAL_READER_PROXIMITY, node, reader, nibbles, count);
}

void on_pin(uint32_t node, int reader, const uint8_t *digits, std::size_t count) {
    reader_code(HAL_READER_KEYPAD, node, reader, digits, count);
}

void worker_loop() {
    std::unique_lock lock(worker.lock);
    while (!worker.stop) {
        lock.unlock();
        rem_offline_check();
        lock.lock();
        worker.wake.wait_for(lock, kCheckInterval, [] { return worker.stop; });
    }
}

} // namespace

bool rem_init_local() {
    bool ok = init_all_local();
    if (!trb_init(0, 1)) {
        tul_log_error(kTag, "Could not initialize the TRB protocol stack\n");
        return false;
    }
    trb_set_rem_handlers({on_heartbeat, on_relay_state, on_input_state, on_pin, on_badge});
    std::lock_guard guard(worker.lock);
    if (!worker.thread.joinable()) {
        worker.stop = false;
        try {
            worker.thread = std::thread(worker_loop);
        } catch (const std::exception &) {
            tul_log_error(kTag, "Could not start the REM offline check\n");
            return false;
        }
    }
    return ok;
}

bool rem_reinit() { return init_all_local(); }

bool rem_init(int64_t id) {
    RemRecord rem;
    if (!db_rem_get(id, rem) || rem.id == 0)
        return false;
    return init_one(rem);
}

bool rem_bus_alive() {
    const int64_t last = bus_heartbeat_ms.load();
    return last != INT64_MIN && now_ms() - last <= kBusAliveMs;
}

bool rem_set_relay(uint32_t serial, int relay, bool on) {
    tul_log_info(kTag, "Setting REM relay %06X:%d %s\n", serial, relay, on ? "ON" : "OFF");
    return send_relay(serial, relay, on ? 1 : 2, 0);
}

bool rem_toggle_relay(uint32_t serial, int relay) {
    tul_log_info(kTag, "Toggling REM relay %06X:%d\n", serial, relay);
    return send_relay(serial, relay, 5, 0);
}

bool rem_pulse_relay(uint32_t serial, int relay, bool level, int time_ms) {
    tul_log_info(kTag, "Pulsing REM %06X:%d\n", serial, relay);
    return send_relay(serial, relay, level ? 3 : 4, time_ms < 0 ? 0u : static_cast<uint32_t>(time_ms));
}

bool rem_switch_output(int port, int action, bool state, int64_t time_ms) {
    uint32_t serial = 0;
    int relay = 0;
    if (!rem_split_port(port, &serial, &relay))
        return false;
    switch (action) {
    case 1:
        return rem_set_relay(serial, relay, state);
    case 2:
        return rem_pulse_relay(serial, relay, state,
                               time_ms > INT32_MAX ? INT32_MAX : static_cast<int>(time_ms < 0 ? 0 : time_ms));
    case 3:
        return rem_toggle_relay(serial, relay);
    default:
        return false;
    }
}

bool rem_output_reachable(const char *module_id, int port) {
    uint32_t serial = 0;
    int relay = 0;
    if (module_id == nullptr || !rem_split_port(port, &serial, &relay) || relay < 1 || relay > 2)
        return false;
    RemRecord rem;
    if (!db_rem_get_by_serial(serial, rem) || rem.id == 0 || rem.moduleid != module_id || !rem.online)
        return false;
    return rem.moduleid != local_id() || rem_bus_alive();
}

bool rem_store_pending_feedback(uint32_t serial, int relay, int kind, int64_t owner, int action,
                                const char *module_id, int aux_port, bool state) {
    RemPendingFeedback p;
    p.time_ms = now_ms();
    p.object_type = kind;
    p.object_id = owner;
    p.action = action;
    p.module_id = module_id != nullptr ? module_id : "";
    p.aux_port = kind == 2 ? aux_port : 0;
    p.state = kind == 2 && state;
    if (!db_rem_store_pending(serial, relay, p)) {
        tul_log_error(kTag, "Could not store the pending feedback of REM relay %06X:%d\n", serial, relay);
        return false;
    }
    return true;
}

void rem_drop_pending_feedback(uint32_t serial, int relay) {
    std::optional<RemPendingFeedback> gone;
    db_rem_take_pending(serial, relay, gone);
}

bool rem_reader_feedback(int board_type, uint32_t serial, int reader, bool granted) {
    tul_log_info(kTag, "Sending feedback to REM %06X:%d\n", serial, reader);
    if (!rem_bus_alive()) {
        tul_log_warning(kTag, "Not sending feedback to REM %06X:%d: no REM is alive on the bus\n", serial, reader);
        return false;
    }
    const uint8_t data[7] = {static_cast<uint8_t>(board_type == HAL_READER_KEYPAD ? 2 : 1),
                             static_cast<uint8_t>(reader),
                             static_cast<uint8_t>(granted ? 1 : 2),
                             0,
                             0,
                             0,
                             0};
    return trb_send_rem(serial, 6, data, sizeof data);
}

bool rem_input_state(uint32_t serial, int input) {
    RemRecord rem;
    if ((input != 1 && input != 2) || !db_rem_get_by_serial(serial, rem) || rem.id == 0)
        return false;
    return input == 1 ? rem.in1 : rem.in2;
}

bool rem_relay_state(uint32_t serial, int relay) {
    RemRecord rem;
    if ((relay != 1 && relay != 2) || !db_rem_get_by_serial(serial, rem) || rem.id == 0)
        return false;
    return relay == 1 ? rem.out1 : rem.out2;
}

bool rem_register_reader_handler(int board_type, uint32_t serial, int reader, hal_code_handler handler,
                                 void *context) {
    std::lock_guard guard(readers_lock);
    for (ReaderEntry &e : reader_table) {
        if (e.type == board_type && e.serial == serial && e.reader == reader) {
            e.handler = handler;
            e.context = context;
            return true;
        }
    }
    try {
        reader_table.push_back({board_type, serial, reader, handler, context});
    } catch (const std::bad_alloc &) {
        tul_log_error(kTag, "No memory to add new reader handler\n");
        return false;
    }
    return true;
}

void rem_clear_reader_handler(int board_type, uint32_t serial, int reader) {
    std::lock_guard guard(readers_lock);
    for (ReaderEntry &e : reader_table) {
        if (e.type == board_type && e.serial == serial && e.reader == reader) {
            e.handler = nullptr;
            e.context = nullptr;
        }
    }
}

bool rem_split_port(int port, uint32_t *serial, int *number) {
    if (port < kRemFirstPort)
        return false;
    *serial = (static_cast<uint32_t>(port) >> 4) & 0xFFFFFFu;
    *number = port & 0x0F;
    return true;
}

void rem_set_hooks(const rem_hooks &h) {
    std::lock_guard guard(hooks_lock);
    hooks = h;
}

void rem_set_clock(rem_clock_fn now) { clock_fn.store(now != nullptr ? now : steady_ms); }

void rem_offline_check() {
    std::vector<RemRecord> rems;
    if (!db_rem_list_of_module(local_id(), db_collect(rems)))
        return;
    const int64_t now_s = now_ms() / 1000;
    for (const RemRecord &rem : rems) {
        if (!rem.online || now_s * 1000 - rem.last_heartbeat_time * 1000 <= kOfflineAfterMs)
            continue;
        if (!db_rem_set_online(rem.id, false)) {
            tul_log_error(kTag, "Could not set REM offline\n");
            continue;
        }
        tul_log_warning(kTag, "REM '%s' went offline, last heartbeat: %lli\n", rem.name.c_str(),
                        static_cast<long long>(rem.last_heartbeat_time));
        const rem_hooks h = current_hooks();
        if (h.state_event)
            h.state_event(false, rem.name, rem.serial);
    }
}

void rem_stop() {
    {
        std::lock_guard guard(worker.lock);
        worker.stop = true;
    }
    worker.wake.notify_all();
    if (worker.thread.joinable())
        worker.thread.join();
    bus_heartbeat_ms.store(INT64_MIN);
    std::lock_guard guard(readers_lock);
    reader_table.clear();
}
