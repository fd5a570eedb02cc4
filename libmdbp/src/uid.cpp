// Unique ids from the wall clock, the device id and a counter.
#include "uid.hpp"
#include "values.hpp"

#include <libmdbp/uid.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace mdbp {

// Packs seconds since kUidEpoch, 24 device bits and an 8-bit sequence into 64-bit ids, and
// converts ids to and from decimal text, JSON strings and UUID text. The C entry point for new ids
// goes through one process-wide UidGenerator, fed by the system clock and a network interface
// address. Its mutex guards the last timestamp and sequence, so ids keep rising when the clock
// stands still or steps back. The parsers return 0 for null or malformed input.
UidGenerator::UidGenerator(Clock clock, DeviceIdSource device_id)
    : clock_(std::move(clock)), device_id_source_(std::move(device_id)) {}

std::int64_t UidGenerator::generate() {
    std::lock_guard lock(mutex_);
    // Zero means not yet known: the source is asked again on each call until it yields a nonzero
    // id, which then stays fixed.
    if (device_id_ == 0)
        device_id_ = device_id_source_() & 0xFFFFFFu;
    std::int64_t now = clock_();
    std::int64_t timestamp = now > kUidEpoch - 1 ? now - kUidEpoch : 1;
    if (timestamp > previous_timestamp_) {
        sequence_ = 0;
    } else if (sequence_ == 255) {
        // The second is used up: borrow the next one.
        timestamp = previous_timestamp_ + 1;
        sequence_ = 0;
    } else {
        // Same second, or a clock that stepped back: staying on the last timestamp and counting up
        // avoids repeating an id.
        timestamp = previous_timestamp_;
        ++sequence_;
    }
    previous_timestamp_ = timestamp;
    // Timestamp 5, device 0x010203 and sequence 7 give 0x0000000501020307.
    std::uint64_t uid = (static_cast<std::uint64_t>(timestamp) << 32) | (static_cast<std::uint64_t>(device_id_) << 8) |
                        sequence_;
    return static_cast<std::int64_t>(uid);
}

std::uint32_t system_device_id() {
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) {
        std::perror("getifaddrs");
        return 0;
    }
    std::uint32_t id = 0;
    for (ifaddrs *entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_PACKET || std::strcmp(entry->ifa_name, "lo") == 0)
            continue;
        const auto *link = reinterpret_cast<const sockaddr_ll *>(entry->ifa_addr);
        if (link->sll_halen < 6)
            continue;
        id = (static_cast<std::uint32_t>(link->sll_addr[3]) << 16) | (static_cast<std::uint32_t>(link->sll_addr[4]) << 8) |
             link->sll_addr[5];
        // Leaves by break, not return, so that the list is still freed.
        break;
    }
    freeifaddrs(list);
    return id;
}

std::int64_t system_clock_seconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

namespace {

UidGenerator &process_generator() {
    static UidGenerator generator(system_clock_seconds, system_device_id);
    return generator;
}

} // namespace
} // namespace mdbp

extern "C" {

int64_t mdbp_uid_generate(void) { return mdbp::process_generator().generate(); }

int64_t mdbp_str_to_uid(const char *text) {
    if (!text)
        return 0;
    std::string_view view(text);
    std::int64_t uid = 0;
    auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), uid, 10);
    // The whole text must be consumed: "12x" stops at the x and gives 0, as do an empty string and
    // a value beyond 64 bits.
    if (error != std::errc() || end != view.data() + view.size())
        return 0;
    return uid;
}

json_object *mdbp_uid_to_json_obj(int64_t uid) {
    char text[24];
    std::snprintf(text, sizeof text, "%lli", static_cast<long long>(uid));
    return json_object_new_string(text);
}

int64_t mdbp_json_obj_to_uid(json_object *object) {
    if (!object)
        return 0;
    return mdbp_str_to_uid(json_object_get_string(object));
}

void mdbp_uid_to_uuid(char out[37], int64_t uid) {
    if (!out)
        return;
    auto u = static_cast<std::uint64_t>(uid);
    std::uint8_t bytes[16] = {};
    bytes[6] = 0x40;
    bytes[7] = static_cast<std::uint8_t>(u >> 56);
    bytes[8] = 0x80;
    // Byte 7 holds the top byte and bytes 9 to 15 the other seven, leaving bytes 6 and 8 to the
    // version and variant marks. 0x0000000501020307 becomes 00000000-0000-4000-8000-000501020307.
    for (int i = 0; i < 7; ++i)
        bytes[9 + i] = static_cast<std::uint8_t>(u >> (48 - 8 * i));
    static const char digits[] = "0123456789ABCDEF";
    char *p = out;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            *p++ = '-';
        *p++ = digits[bytes[i] >> 4];
        *p++ = digits[bytes[i] & 0x0F];
    }
    *p = '\0';
}

int64_t mdbp_uuid_to_uid(const char *uuid) {
    if (!uuid || std::strlen(uuid) != 36)
        return 0;
    std::uint8_t bytes[16] = {};
    int nibbles = 0;
    for (const char *p = uuid; *p; ++p) {
        if (*p == '-')
            continue;
        int digit = mdbp::hex_digit(*p);
        // The count check keeps a 33rd digit from being written past bytes[15].
        if (digit < 0 || nibbles == 32)
            return 0;
        bytes[nibbles / 2] = static_cast<std::uint8_t>((bytes[nibbles / 2] << 4) | digit);
        ++nibbles;
    }
    if (nibbles != 32 || (bytes[6] & 0xF0) != 0x40 || (bytes[8] & 0xC0) != 0x80)
        return 0;
    std::uint64_t uid = static_cast<std::uint64_t>(bytes[7]) << 56;
    for (int i = 0; i < 7; ++i)
        uid |= static_cast<std::uint64_t>(bytes[9 + i]) << (48 - 8 * i);
    return static_cast<std::int64_t>(uid);
}

}
