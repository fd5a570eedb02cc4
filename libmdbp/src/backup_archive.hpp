#pragma once

// The tar archive of a backup: a few regular files without any directory.
#include <string>
#include <vector>

namespace mdbp {

// Packs the named files of dir, in this order, into archive_path.
bool backup_archive_write(const std::string &dir, const std::vector<std::string> &names,
                          const std::string &archive_path);

// Extracts the archive into dir. Only "sql.bak", "metadata.json",
// "log.bak" and "meta.bak" are taken, each once and as a regular file, and
// written only as files of dir itself (never through a symbolic link);
// "sql.bak" and "metadata.json" must be there. Any other entry fails it.
bool backup_archive_extract(const std::string &archive_path, const std::string &dir);

} // namespace mdbp
