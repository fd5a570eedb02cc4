#pragma once

// Standard base64 with padding, for images and replicated change sets.
#include <string>
#include <string_view>
#include <vector>

namespace distridb {

// False only when memory runs out.
bool base64_encode(const void *bytes, std::size_t size, std::string &out);
// False for anything but the standard alphabet with padding.
bool base64_decode(std::string_view text, std::vector<unsigned char> &bytes);

} // namespace distridb
