#pragma once

#include <string>
#include <vector>

namespace nbid {

// Replaces path with bytes through a synced temporary file beside it, so
// that a reader never sees half an image. Says so on failure.
bool write_image(const std::string &path, const std::vector<unsigned char> &bytes);

} // namespace nbid
