#pragma once

// The checks and formatting of codes from the built-in reader ports: what
// each driver delivers, or nothing (with the reason logged).
#include "hal/hal.h"

#include <optional>
#include <string>

std::optional<std::string> readers_m40_code(int reader_type, const hal_reader_code &code);
std::optional<std::string> readers_m50_code(const hal_reader_code &code);
std::optional<std::string> readers_wiegand_code(int bits, const hal_reader_code &code);
