#pragma once

// The module matrix of a QR code (Model 2) for a ticket: one byte a module,
// row after row, 1 dark and 0 light.
#include <cstdint>
#include <string>
#include <vector>

enum ticket_qr_ecc : int { TICKET_QR_ECC_LOW = 0, TICKET_QR_ECC_MEDIUM = 1, TICKET_QR_ECC_QUARTILE = 2, TICKET_QR_ECC_HIGH = 3 };

// Printed tickets: every module becomes 7 x 7 printer dots.
inline constexpr int kTicketQrScale = 7;

// The smallest version that holds the text, the error correction raised
// while it fits that version, the mask of least penalty. False (logged)
// when the text does not fit version 40.
bool ticket_qr_encode(const std::string &text, int ecc, int &size, std::vector<std::uint8_t> &modules);
