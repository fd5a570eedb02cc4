#pragma once

// A QR module matrix as a plain PBM picture with a quiet zone, for zbarimg.
#include <cstdint>
#include <string>
#include <vector>

bool write_qr_pbm(const std::string &path, int size, const std::vector<std::uint8_t> &modules, int scale);
