#pragma once

// UTC seconds of "YYYY-MM-DD HH:MM:SS" texts, computed by Python's calendar
// module so that the library is never checked against its own arithmetic.
#include <cstdint>
#include <string>
#include <vector>

std::vector<int64_t> utc_seconds(const std::vector<std::string> &texts);
int64_t utc_second(const std::string &text);
