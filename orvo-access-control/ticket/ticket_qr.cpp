// QR symbols come from the qrcodegen library; this fixes its parameters
// and turns its bit matrix into one byte per module for the printers.
#include "ticket_qr.h"

#include <libtul/log.h>

#include <qrcodegen/qrcodegen.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace {

constexpr const char *kTag = "PRINTER";

qrcodegen_Ecc ecc_of(int ecc) {
    switch (ecc) {
    case TICKET_QR_ECC_LOW: return qrcodegen_Ecc_LOW;
    case TICKET_QR_ECC_QUARTILE: return qrcodegen_Ecc_QUARTILE;
    case TICKET_QR_ECC_HIGH: return qrcodegen_Ecc_HIGH;
    default: return qrcodegen_Ecc_MEDIUM;
    }
}

} // namespace

bool ticket_qr_encode(const std::string &text, int ecc, int &size, std::vector<std::uint8_t> &modules) {
    std::vector<std::uint8_t> work, symbol;
    try {
        work.resize(qrcodegen_BUFFER_LEN_MAX);
        symbol.resize(qrcodegen_BUFFER_LEN_MAX);
    } catch (const std::bad_alloc &) {
        tul_log_error(kTag, "Could not reserve buffer to generate the QR code (%d): %s\n", ENOMEM,
                      std::strerror(ENOMEM));
        return false;
    }
    // The library reads a C string: a text with a NUL inside would be cut.
    if (text.find('\0') != std::string::npos ||
        !qrcodegen_encodeText(text.c_str(), work.data(), symbol.data(), ecc_of(ecc), qrcodegen_VERSION_MIN,
                              qrcodegen_VERSION_MAX, qrcodegen_Mask_AUTO, true)) {
        tul_log_error(kTag, "Could not encode the text into QR code\n");
        return false;
    }
    const int n = qrcodegen_getSize(symbol.data());
    try {
        modules.assign(static_cast<std::size_t>(n) * static_cast<std::size_t>(n), 0);
    } catch (const std::bad_alloc &) {
        tul_log_error(kTag, "Could not reserve the result buffer (%d): %s\n", ENOMEM, std::strerror(ENOMEM));
        return false;
    }
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x)
            modules[static_cast<std::size_t>(y) * n + x] = qrcodegen_getModule(symbol.data(), x, y) ? 1 : 0;
    size = n;
    return true;
}
