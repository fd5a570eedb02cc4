/*
 * Writes a square module matrix as plain-text PBM, each module becoming a block of scale by scale
 * pixels.
 */
#include "qr_pbm.h"

#include <fstream>

bool write_qr_pbm(const std::string &path, int size, const std::vector<std::uint8_t> &modules, int scale) {
    constexpr int kQuiet = 4; // modules of white around the symbol
    const int side = (size + 2 * kQuiet) * scale;
    std::ofstream out(path);
    out << "P1\n" << side << " " << side << "\n";
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            // With scale 4, x = 15 gives -1, still border, and x = 16 gives 0, the first module.
            const int mx = x / scale - kQuiet, my = y / scale - kQuiet;
            const bool dark = mx >= 0 && my >= 0 && mx < size && my < size &&
                              modules[static_cast<std::size_t>(my) * size + mx] != 0;
            out << (dark ? '1' : '0');
        }
        out << '\n';
    }
    return static_cast<bool>(out);
}
