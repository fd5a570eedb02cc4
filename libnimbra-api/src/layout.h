/*
 * Fixes the position and size of each stored field and checks at compile time that the buffer
 * sizes in the public header match.
 */
#pragma once

#include <libnimbra-api/device.h>

#include <cstddef>

// Where the identity lives in the two flash partitions.
namespace nb::layout {

struct Field {
    // Counted in bytes from the start of the partition; length leaves out the terminator that text
    // getters add.
    std::size_t offset;
    std::size_t length;
};

// The writable partition is rewritten as one image of this size.
inline constexpr std::size_t kWritableSize = 0x10000;

// The factory text fields follow each other without gaps: 0xC010 + 512 = 0xC210, and 1024 more is
// 0xC610.
inline constexpr Field kTypeId{0xC000, 8};
inline constexpr Field kDeviceId{0xC008, 8};
inline constexpr Field kDeviceKey{0xC010, 512};
inline constexpr Field kFirmwareKey{0xC210, 1024};
inline constexpr Field kOemData1{0xC610, 1024};
inline constexpr Field kOemData2{0xCA10, 1024};
inline constexpr Field kMac{0xE000, 6};

// Each key takes 4096 bytes, so the private key ends at 0x2000 where the public one starts.
inline constexpr Field kSshPrivateKey{0x1000, 4096};
inline constexpr Field kSshPublicKey{0x2000, 4096};
inline constexpr Field kNimbraActive{0x3000, 1};

inline constexpr std::size_t kSerialNumberMax = 15;

static_assert(NB_DEVICE_TYPE_ID_SIZE == kTypeId.length + 1);
static_assert(NB_DEVICE_ID_SIZE == kDeviceId.length + 1);
static_assert(NB_DEVICE_KEY_SIZE == kDeviceKey.length + 1);
static_assert(NB_DEVICE_FIRMWARE_KEY_SIZE == kFirmwareKey.length + 1);
static_assert(NB_DEVICE_OEM_DATA_SIZE == kOemData1.length + 1);
static_assert(NB_DEVICE_OEM_DATA_SIZE == kOemData2.length + 1);
static_assert(NB_DEVICE_SERIAL_NUMBER_SIZE == kSerialNumberMax + 1);
static_assert(NB_DEVICE_SSH_KEY_SIZE == kSshPrivateKey.length + 1);
static_assert(NB_DEVICE_SSH_KEY_SIZE == kSshPublicKey.length + 1);
// The flag lies highest of the writable fields, so this bound covers the keys below it too.
static_assert(kNimbraActive.offset + kNimbraActive.length <= kWritableSize);

} // namespace nb::layout
