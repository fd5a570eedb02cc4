#pragma once

// Extraction of update packages and their payloads into a directory.
#include <string>

namespace tul::ota {

enum class Contents {
    // Exactly the regular files "payload.tar" and "signature".
    package,
    // Files, directories, symbolic links and hard links to files of the same
    // archive.
    payload,
};

// Extracts the tar archive (optionally gzip compressed) read from fd into
// dir, which must be a canonical path (no symbolic link in it). Entries with
// an absolute name, a ".." component, a path through a symbolic link, a hard
// link to anything but a file extracted before, or of another kind than
// contents allows fail the extraction. The caller's working directory is
// never changed.
bool extract(int fd, const std::string &dir, Contents contents);

} // namespace tul::ota
