#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// The byte layout of the two identity partitions, as the factory writes
// them. Kept apart from the library on purpose: the tests read images made
// here with the library, so a wrong offset on either side shows.
namespace nbid {

inline constexpr std::size_t kImageSize = 0x10000;

inline constexpr std::size_t kTypeIdLength = 8;
inline constexpr std::size_t kDeviceIdLength = 8;
inline constexpr std::size_t kDeviceKeyLength = 512;
inline constexpr std::size_t kFirmwareKeyLength = 1024;
inline constexpr std::size_t kOemDataLength = 1024;
inline constexpr std::size_t kSshKeyLength = 4096;
inline constexpr std::size_t kSerialNumberMax = 15;

struct FactoryIdentity {
    std::string type_id;
    std::string device_id;
    std::string device_key;
    std::string firmware_key;
    std::string oem_data1;
    std::string oem_data2;
    std::array<unsigned char, 6> mac{};
};

struct WritableContents {
    std::optional<std::string> ssh_private_key;
    std::optional<std::string> ssh_public_key;
    std::optional<bool> nimbra_active;
};

// Both expect texts that fit their fields (checked by the command line).
std::vector<unsigned char> factory_image(const FactoryIdentity &identity);
std::vector<unsigned char> writable_image(const WritableContents &contents);

} // namespace nbid
