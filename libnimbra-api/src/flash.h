#pragma once

#include <cstddef>
#include <span>
#include <string>

// Raw access to the MTD partitions. A path that is not an MTD character
// device is taken as an image file of the partition, which is how the
// library runs off the board.
namespace nb::flash {

std::string writable_path();
std::string factory_path();
// nullptr: back to the environment or the device default.
void set_paths(const char *writable, const char *factory);

// Read exactly length bytes at offset into destination. On failure the
// error state is set and false returned; success leaves it to the caller.
bool read(const std::string &path, std::size_t offset, void *destination, std::size_t length);

// Rewrite the writable partition with block placed at offset, keeping the
// rest of the partition as it was. Same error contract as read().
bool rewrite(const std::string &path, std::size_t offset, std::span<const unsigned char> block);

} // namespace nb::flash
