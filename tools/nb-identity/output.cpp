/*
 * Writes a whole image with one libtul call, reducing the outcome to a bool.
 */
#include "output.h"

#include <libtul/system.h>

#include <cstdio>

namespace nbid {

bool write_image(const std::string &path, const std::vector<unsigned char> &bytes) {
    // For empty bytes the size is 0 and data() may be null.
    if (tul_system_write_file_atomic(path.c_str(), bytes.data(), bytes.size()))
        return true;
    std::fprintf(stderr, "nb-identity: could not write %s\n", path.c_str());
    return false;
}

} // namespace nbid
