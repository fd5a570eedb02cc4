// The exported identity getters and setters over the two flash partitions;
// nothing the standard library throws escapes to C callers.
#include <libnimbra-api/device.h>

#include "error_state.h"
#include "flash.h"
#include "layout.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

namespace {

using nb::layout::Field;

// The exported functions catch here what the standard library may throw
// (only allocations), so that nothing escapes into C callers.
template <typename Body> bool guarded(Body body) {
    try {
        // The body sets the error state itself, so its result passes through unchanged.
        return body();
    } catch (const std::bad_alloc &) {
        return nb::fail(NB_ERROR_NO_MEMORY, "No memory for device flash access");
    }
}

// A failed read leaves an empty text rather than a partial field without
// its terminator.
bool read_text(const std::string &path, const Field &field, char *destination) {
    if (!nb::flash::read(path, field.offset, destination, field.length)) {
        destination[0] = '\0';
        destination[field.length] = '\0';
        return false;
    }
    // The destination needs field.length + 1 bytes: the 8 characters of a type id put the
    // terminator at index 8 of a 9-byte buffer.
    destination[field.length] = '\0';
    return true;
}

bool get_factory_text(const Field &field, char *destination) {
    // The path is built inside the guarded body because copying a string may allocate.
    return guarded([&] { return read_text(nb::flash::factory_path(), field, destination) && nb::succeed(); });
}

bool get_writable_text(const Field &field, char *destination) {
    return guarded([&] { return read_text(nb::flash::writable_path(), field, destination) && nb::succeed(); });
}

bool get_oem_data(const Field &field, char *destination) {
    // Cleared before anything can fail, so the caller has an empty text even when memory runs out
    // before the read starts.
    std::memset(destination, 0, field.length + 1);
    return get_factory_text(field, destination);
}

bool key_fits(const Field &field, const char *key, const char *format) {
    const std::size_t length = std::strlen(key);
    // The limit leaves out the terminator, which is not stored: an SSH key of 4096 characters
    // still fits, one of 4097 is refused.
    if (length > field.length) {
        return nb::fail(NB_ERROR_TOO_LONG, format, static_cast<int>(length), static_cast<int>(field.length));
    }
    return true;
}

// Both formats take two int arguments, the actual length first and then the limit; key_fits casts
// its sizes to match.
constexpr const char *kPrivateTooLong = "The private key length (%d) is larger than the maximum length (%d)";
constexpr const char *kPublicTooLong = "The public key length (%d) is larger than the maximum length (%d)";

// The caller has checked the length. Zero padding drops whatever was left
// of a longer key stored before.
bool store_key(const Field &field, const char *key) {
    // A key of 400 characters is followed by 3696 zero bytes, and the getter's text ends at the
    // first of them.
    std::vector<unsigned char> block(field.length, 0);
    std::memcpy(block.data(), key, std::strlen(key));
    return nb::flash::rewrite(nb::flash::writable_path(), field.offset, block);
}

// The search runs to the first zero byte, so the text must be terminated; read_text sees to that.
const char *find_serial_marker(const char *text) { return std::strstr(text, "QVX"); }

// These are the whitespace characters of the C locale plus the terminator, listed so that the
// result does not depend on the locale of the calling program.
bool ends_serial_number(char c) {
    return c == '\0' || c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

} // namespace

bool nb_device_get_type_id(char *type_id) { return get_factory_text(nb::layout::kTypeId, type_id); }

bool nb_device_get_device_id(char *device_id) { return get_factory_text(nb::layout::kDeviceId, device_id); }

bool nb_device_get_device_key(char *device_key) { return get_factory_text(nb::layout::kDeviceKey, device_key); }

bool nb_device_get_firmware_key(char *firmware_key) { return get_factory_text(nb::layout::kFirmwareKey, firmware_key); }

bool nb_device_get_oem_data1(char *oem_data) { return get_oem_data(nb::layout::kOemData1, oem_data); }

bool nb_device_get_oem_data2(char *oem_data) { return get_oem_data(nb::layout::kOemData2, oem_data); }

bool nb_device_get_mac(char *mac) {
    return guarded([&] {
        // The address is stored as six raw bytes, not as text, so read_text does not apply here.
        unsigned char bytes[nb::layout::kMac.length];
        if (!nb::flash::read(nb::flash::factory_path(), nb::layout::kMac.offset, bytes, sizeof bytes)) {
            mac[0] = '\0';
            return false;
        }
        // Six pairs of digits and five colons make 17 characters, which with the terminator fill
        // NB_DEVICE_MAC_SIZE exactly.
        std::snprintf(mac, NB_DEVICE_MAC_SIZE, "%02x:%02x:%02x:%02x:%02x:%02x", bytes[0], bytes[1], bytes[2], bytes[3],
                      bytes[4], bytes[5]);
        return nb::succeed();
    });
}

bool nb_device_get_serial_number(char *serial_number) {
    // Besides leaving an empty text on failure, this supplies the terminator: at most 15 of the 16
    // bytes are overwritten below.
    std::memset(serial_number, 0, NB_DEVICE_SERIAL_NUMBER_SIZE);
    std::vector<char> oem;
    try {
        // One buffer serves both OEM fields in turn, as each is 1024 bytes plus a terminator.
        oem.resize(NB_DEVICE_OEM_DATA_SIZE);
    } catch (const std::bad_alloc &) {
        return nb::fail(NB_ERROR_NO_MEMORY, "No memory for OEM data buffer");
    }
    return guarded([&] {
        // Taken once, so that both reads use the same partition even if the paths are changed in
        // between.
        const std::string path = nb::flash::factory_path();
        if (!read_text(path, nb::layout::kOemData1, oem.data())) {
            return false;
        }
        const char *marker = find_serial_marker(oem.data());
        if (marker == nullptr) {
            // The second field is read only when the first has no marker, so a serial number in
            // the first one wins. The buffer can be reused because no pointer into it is held at
            // this point.
            if (!read_text(path, nb::layout::kOemData2, oem.data())) {
                return false;
            }
            marker = find_serial_marker(oem.data());
        }
        if (marker == nullptr) {
            return nb::fail(NB_ERROR_NOT_FOUND, "No serial number in flash memory");
        }
        std::size_t length = 0;
        // The marker itself is part of the serial number: "QVX1234 rest" gives "QVX1234", length
        // 7. A longer run is cut at 15 characters.
        while (length < nb::layout::kSerialNumberMax && !ends_serial_number(marker[length])) {
            ++length;
        }
        std::memcpy(serial_number, marker, length);
        return nb::succeed();
    });
}

bool nb_device_get_ssh_private_key(char *key) { return get_writable_text(nb::layout::kSshPrivateKey, key); }

bool nb_device_get_ssh_public_key(char *key) { return get_writable_text(nb::layout::kSshPublicKey, key); }

bool nb_device_get_nimbra_active(void) {
    return guarded([] {
        unsigned char flag = 0;
        if (!nb::flash::read(nb::flash::writable_path(), nb::layout::kNimbraActive.offset, &flag, sizeof flag)) {
            return false;
        }
        // Called for its effect only, since false is also a valid answer here. A caller tells "not
        // active" from a failed read by nb_error_code.
        nb::succeed();
        // Any non-zero byte counts as active, including the 0xFF of erased flash.
        return flag != 0x00;
    });
}

bool nb_device_set_ssh_private_key(const char *key) {
    return guarded([&] {
        return key_fits(nb::layout::kSshPrivateKey, key, kPrivateTooLong) &&
               store_key(nb::layout::kSshPrivateKey, key) && nb::succeed();
    });
}

bool nb_device_set_ssh_public_key(const char *key) {
    return guarded([&] {
        return key_fits(nb::layout::kSshPublicKey, key, kPublicTooLong) && store_key(nb::layout::kSshPublicKey, key) &&
               nb::succeed();
    });
}

bool nb_device_set_ssh_keypair(const char *private_key, const char *public_key) {
    // Both checked before either is stored, so a refused pair never leaves
    // a new private key beside the old public one.
    return guarded([&] {
        return key_fits(nb::layout::kSshPrivateKey, private_key, kPrivateTooLong) &&
               key_fits(nb::layout::kSshPublicKey, public_key, kPublicTooLong) &&
               store_key(nb::layout::kSshPrivateKey, private_key) && store_key(nb::layout::kSshPublicKey, public_key) &&
               nb::succeed();
    });
}

bool nb_device_set_nimbra_active(bool active) {
    return guarded([&] {
        // The flag takes a whole byte, and rewrite expects a span, hence the array of one.
        const unsigned char flag[1] = {static_cast<unsigned char>(active ? 0xFF : 0x00)};
        return nb::flash::rewrite(nb::flash::writable_path(), nb::layout::kNimbraActive.offset, flag) && nb::succeed();
    });
}

bool nb_device_set_flash_paths(const char *writable, const char *factory) {
    // Guarded because set_paths copies the paths into strings, which may allocate.
    return guarded([&] {
        nb::flash::set_paths(writable, factory);
        return nb::succeed();
    });
}
