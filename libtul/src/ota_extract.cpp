// Extraction of update packages and their payloads. Every entry is checked
// before it is written, and written under the destination by its full path
// so that no thread of the process ever changes directory.
#include "ota_extract.h"

#include <libtul/log.h>

#include <archive.h>
#include <archive_entry.h>

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string_view>

namespace tul::ota {

namespace {

// Unpacks a tar stream from a descriptor to disk through libarchive, one entry at a time: read the
// header, let place_entry check it and move its name under the destination, then write header and
// data. A set of the file names seen so far runs through the whole loop; it catches duplicates in
// a package and decides which hard links a payload may hold. Limits on bytes and entries are
// counted over the whole archive. The first failure ends the run and leaves what was already
// written, so callers have to empty the directory.
constexpr const char *kTag = "OTA";
constexpr size_t kBlockSize = 10240;
// A payload is a flash image's worth of files at most.
constexpr int64_t kMaxBytes = int64_t{1} << 30;
// Entries for the archive's own top count towards this too.
constexpr int64_t kMaxEntries = 100000;

struct ReadFree {
    void operator()(archive *a) const { archive_read_free(a); }
};
struct WriteFree {
    void operator()(archive *a) const { archive_write_free(a); }
};
using Reader = std::unique_ptr<archive, ReadFree>;
using Writer = std::unique_ptr<archive, WriteFree>;

// The entry's name relative to the destination: "./" and "." components
// dropped, doubled slashes merged. Nothing for an absolute name or one
// with a ".." component; an empty text for the archive's own top.
std::optional<std::string> relative_name(const char *raw) {
    // The pieces between slashes are looked at one by one: "./a//b/" becomes "a/b", "./" becomes
    // an empty text, and "a/../b" is refused even though it would stay inside. Equal places thus
    // get equal names, which the lookups in the set of files depend on.
    if (raw == nullptr || raw[0] == '/')
        return std::nullopt;
    std::string out;
    std::string_view rest(raw);
    while (!rest.empty()) {
        const size_t slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (part.empty() || part == ".")
            continue;
        if (part == "..")
            return std::nullopt;
        if (!out.empty())
            out += '/';
        out += part;
    }
    return out;
}

// Returns false in every case, so that a check can log and fail in one statement. A null name is
// logged as an empty text.
bool refuse(const char *what, const char *name) {
    tul_log_error(kTag, "Refusing archive entry '%s': %s\n", name ? name : "", what);
    return false;
}

// Checks the entry and points it at its place under dir.
bool place_entry(archive_entry *entry, const std::string &dir, Contents contents, std::set<std::string> &files,
                 bool &skip) {
    // A true result with skip set means the entry is fine but has nothing to write.
    skip = false;
    // raw points into the entry itself, so the entry's name may be replaced only at the very end,
    // after the last message that shows raw.
    const char *raw = archive_entry_pathname(entry);
    const std::optional<std::string> name = relative_name(raw);
    if (!name)
        return refuse("absolute or with a '..' component", raw);
    const mode_t type = archive_entry_filetype(entry);
    const char *hardlink = archive_entry_hardlink(entry);
    if (name->empty()) {
        // The top of the archive ("./") is the destination itself.
        if (type != AE_IFDIR || hardlink != nullptr)
            return refuse("not a directory", raw);
        skip = true;
        return true;
    }
    if (contents == Contents::package) {
        // The hard link test comes first in each branch, because a hard link is marked by its link
        // field and not reliably by the file type.
        if (hardlink != nullptr || type != AE_IFREG || (*name != "payload.tar" && *name != "signature"))
            return refuse("a package holds only the files 'payload.tar' and 'signature'", raw);
        // insert reports whether the name was new. As only two names get this far, a set of two at
        // the end proves that both files were there.
        if (!files.insert(*name).second)
            return refuse("named twice", raw);
    } else if (hardlink != nullptr) {
        const std::optional<std::string> target = relative_name(hardlink);
        // The target must be a file entry seen earlier, under its normalised name. The link's own
        // name is not added, so a link to "b" is refused when "b" was itself only a hard link to
        // "a".
        if (!target || files.count(*target) == 0)
            return refuse("a hard link to no file of this archive", raw);
        // libarchive would look up a relative link target in the process's working directory, so
        // the target gets the destination in front just as the name does.
        archive_entry_copy_hardlink(entry, (dir + "/" + *target).c_str());
    } else if (type == AE_IFREG) {
        files.insert(*name);
    } else if (type == AE_IFDIR || type == AE_IFLNK) {
        // The name may have been a file earlier in the archive and is replaced now; a later hard
        // link to it would no longer reach a file from this archive.
        files.erase(*name);
    } else {
        return refuse("neither file, directory nor link", raw);
    }
    archive_entry_copy_pathname(entry, (dir + "/" + *name).c_str());
    return true;
}

// Copies the data of the current entry. total belongs to the whole archive, so many small files
// reach the limit just as one large file does.
bool copy_data(archive *reader, archive *writer, int64_t &total) {
    for (;;) {
        const void *block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        const int rc = archive_read_data_block(reader, &block, &size, &offset);
        if (rc == ARCHIVE_EOF)
            return true;
        // Warnings are negative in libarchive, so here even a warning fails the extraction, while
        // a warning on a header is tolerated.
        if (rc < ARCHIVE_OK) {
            tul_log_error(kTag, "Could not read datablock from archive: %s\n", archive_error_string(reader));
            return false;
        }
        // Counted before the block is written, so the block that crosses the limit does not reach
        // the disk.
        total += static_cast<int64_t>(size);
        if (total > kMaxBytes) {
            tul_log_error(kTag, "The archive unpacks to more than %lld bytes\n", static_cast<long long>(kMaxBytes));
            return false;
        }
        // The offset is passed on because blocks need not be adjacent: a sparse file leaves gaps
        // between them.
        if (archive_write_data_block(writer, block, size, offset) < ARCHIVE_OK) {
            tul_log_error(kTag, "Could not write datablock to archive: %s\n", archive_error_string(writer));
            return false;
        }
    }
}

} // namespace

// Reading starts at the current offset of fd, and fd stays open and owned by the caller.
bool extract(int fd, const std::string &dir, Contents contents) {
    Reader reader(archive_read_new());
    if (!reader) {
        tul_log_error(kTag, "No memory to create a new OTA archive\n");
        return false;
    }
    // Tar is the only format enabled, so other archive types fail at the first header. For gzip a
    // warning is accepted: libarchive returns it when it uses an external gzip program instead of
    // its built-in support.
    if (archive_read_support_format_tar(reader.get()) != ARCHIVE_OK ||
        archive_read_support_filter_gzip(reader.get()) < ARCHIVE_WARN) {
        tul_log_error(kTag, "Could not load tar and/or gzip support\n");
        return false;
    }
    Writer writer(archive_write_disk_new());
    if (!writer) {
        tul_log_error(kTag, "No memory to create destination archive\n");
        return false;
    }
    // Names are made absolute under dir above, so the absolute-path guard
    // is ours; the library still refuses ".." and writing through links.
    const int flags = ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_ACL | ARCHIVE_EXTRACT_FFLAGS |
                      ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT;
    // Ownership is not among the flags, so the stored owner is not restored and the files belong
    // to the extracting user.
    if (archive_write_disk_set_options(writer.get(), flags) != ARCHIVE_OK) {
        tul_log_error(kTag, "Could not set-up restore flags\n");
        return false;
    }
    // Lets libarchive turn the user and group names stored in the archive into ids of this system.
    if (archive_write_disk_set_standard_lookup(writer.get()) != ARCHIVE_OK) {
        tul_log_error(kTag, "Could not set standard lookup functions\n");
        return false;
    }
    if (archive_read_open_fd(reader.get(), fd, kBlockSize) != ARCHIVE_OK) {
        tul_log_error(kTag, "%s\n", archive_error_string(reader.get()));
        return false;
    }
    std::set<std::string> files;
    int64_t total = 0;
    for (int64_t count = 0;; ++count) {
        // Tested before the next header is read: with exactly 100000 entries the loop still comes
        // round once more to meet the end of the archive, while one more entry fails.
        if (count > kMaxEntries) {
            tul_log_error(kTag, "The archive holds more than %lld entries\n", static_cast<long long>(kMaxEntries));
            return false;
        }
        archive_entry *entry = nullptr;
        int rc = archive_read_next_header(reader.get(), &entry);
        // ARCHIVE_RETRY means the operation failed but may be repeated; three further attempts
        // keep a persistent error from looping forever.
        for (int retries = 0; rc == ARCHIVE_RETRY && retries < 3; ++retries) {
            tul_log_warning(kTag, "Retrying to unpack archive (%d): %s\n", rc, archive_error_string(reader.get()));
            rc = archive_read_next_header(reader.get(), &entry);
        }
        if (rc == ARCHIVE_EOF)
            break;
        if (rc < ARCHIVE_WARN) {
            tul_log_error(kTag, "Could not read archive header (%d): %s\n", rc, archive_error_string(reader.get()));
            return false;
        }
        bool skip = false;
        if (!place_entry(entry, dir, contents, files, skip))
            return false;
        if (skip)
            continue;
        // From here on the entry carries its full path under dir, set by place_entry.
        if (archive_write_header(writer.get(), entry) < ARCHIVE_OK) {
            tul_log_error(kTag, "Could not write archive header: %s\n", archive_error_string(writer.get()));
            return false;
        }
        if (archive_entry_size(entry) > 0 && !copy_data(reader.get(), writer.get(), total))
            return false;
        if (archive_write_finish_entry(writer.get()) < ARCHIVE_OK) {
            tul_log_error(kTag, "Could not finish archive entry: %s\n", archive_error_string(writer.get()));
            return false;
        }
    }
    // libarchive puts off the modes and times of directories until the close, so errors can still
    // turn up here. Leaving the close to the deleter would lose them.
    if (archive_write_close(writer.get()) != ARCHIVE_OK) {
        tul_log_error(kTag, "Could not finish archive entry: %s\n", archive_error_string(writer.get()));
        return false;
    }
    if (contents == Contents::package && files.size() != 2) {
        tul_log_error(kTag, "The package lacks 'payload.tar' or 'signature'\n");
        return false;
    }
    return true;
}

} // namespace tul::ota
