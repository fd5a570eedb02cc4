// The tar archive of a backup, written and read with libarchive: no program
// is run, and an uploaded archive can only ever fill in the four files.
#include "backup_archive.hpp"

#include <libtul/handles.hpp>

#include <archive.h>
#include <archive_entry.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <memory>
#include <set>

namespace mdbp {

namespace {

struct ReadFree {
    void operator()(archive *a) const { archive_read_free(a); }
};
struct WriteFree {
    void operator()(archive *a) const { archive_write_free(a); }
};
struct EntryFree {
    void operator()(archive_entry *e) const { archive_entry_free(e); }
};

// An entry must match one of these names byte for byte, so "./sql.bak" or "dir/sql.bak" is
// refused, and no name with a slash ever reaches unlinkat or openat below.
constexpr const char *kMembers[] = {"sql.bak", "metadata.json", "log.bak", "meta.bak"};
// A module's databases fit a small flash many times over.
constexpr int64_t kMaxMemberBytes = int64_t{2} << 30;

// Loops because write may take only part of the bytes: with 10000 asked and 4096 taken, the next
// round sends the remaining 5904. A return of zero counts as failure, or the loop might never end.
bool write_all(int fd, const char *bytes, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool add_file(archive *writer, const std::string &dir, const std::string &name) {
    tul::UniqueFd fd(::open((dir + "/" + name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    // fstat looks at the opened descriptor rather than the path, so the file checked here is the
    // one read below, even if the name is replaced meanwhile.
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
    if (!entry)
        return false;
    archive_entry_set_pathname(entry.get(), name.c_str());
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0644);
    archive_entry_set_size(entry.get(), st.st_size);
    archive_entry_set_mtime(entry.get(), st.st_mtime, 0);
    if (archive_write_header(writer, entry.get()) != ARCHIVE_OK)
        return false;
    char buffer[65536];
    int64_t left = st.st_size;
    while (left > 0) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero here means the file became shorter than the size already written in the header,
        // which fails the whole archive. A file of 100000 bytes typically takes reads of 65536 and
        // 34464, which bring left to 0.
        if (n <= 0)
            return false;
        if (archive_write_data(writer, buffer, static_cast<size_t>(n)) != n)
            return false;
        left -= n;
    }
    return archive_write_finish_entry(writer) == ARCHIVE_OK;
}

} // namespace

bool backup_archive_write(const std::string &dir, const std::vector<std::string> &names,
                          const std::string &archive_path) {
    std::unique_ptr<archive, WriteFree> writer(archive_write_new());
    if (!writer || archive_write_set_format_ustar(writer.get()) != ARCHIVE_OK ||
        archive_write_add_filter_none(writer.get()) != ARCHIVE_OK ||
        archive_write_open_filename(writer.get(), archive_path.c_str()) != ARCHIVE_OK)
        return false;
    for (const std::string &name : names)
        if (!add_file(writer.get(), dir, name))
            return false;
    // Closing writes the end of the archive, so its result decides success. After a false return a
    // partial file may remain at archive_path, as nothing here removes it.
    return archive_write_close(writer.get()) == ARCHIVE_OK;
}

bool backup_archive_extract(const std::string &archive_path, const std::string &dir) {
    tul::UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir_fd)
        return false;
    std::unique_ptr<archive, ReadFree> reader(archive_read_new());
    if (!reader || archive_read_support_format_tar(reader.get()) != ARCHIVE_OK ||
        archive_read_support_filter_gzip(reader.get()) < ARCHIVE_WARN ||
        archive_read_open_filename(reader.get(), archive_path.c_str(), 10240) != ARCHIVE_OK)
        return false;
    std::set<std::string> seen;
    for (;;) {
        archive_entry *entry = nullptr;
        const int rc = archive_read_next_header(reader.get(), &entry);
        if (rc == ARCHIVE_EOF)
            break;
        if (rc < ARCHIVE_WARN)
            return false;
        const char *raw = archive_entry_pathname(entry);
        // The entry belongs to the reader, which reuses it for the next header, so the name is
        // copied. A null name becomes empty and matches no member.
        const std::string name = raw ? raw : "";
        bool known = false;
        for (const char *member : kMembers)
            known = known || name == member;
        // A tar hard link can carry the regular file type, so links are asked for separately. The
        // insert comes after the name and type tests and fails for a second entry of the same
        // name. A size of exactly 2147483648 bytes still passes.
        if (!known || archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr ||
            archive_entry_symlink(entry) != nullptr || !seen.insert(name).second ||
            archive_entry_size(entry) > kMaxMemberBytes)
            return false;
        // A leftover of that name goes first, so the new file is created
        // exclusively and never written through a link someone put there.
        ::unlinkat(dir_fd.get(), name.c_str(), 0);
        tul::UniqueFd out(
            ::openat(dir_fd.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!out)
            return false;
        int64_t total = 0;
        for (;;) {
            const void *block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            const int data = archive_read_data_block(reader.get(), &block, &size, &offset);
            if (data == ARCHIVE_EOF)
                break;
            // Blocks must follow each other without a gap: after 10240 bytes the next offset has
            // to be 10240, so a sparse member with a hole is refused.
            if (data < ARCHIVE_OK || offset != total)
                return false;
            total += static_cast<int64_t>(size);
            if (total > kMaxMemberBytes || !write_all(out.get(), static_cast<const char *>(block), size))
                return false;
        }
        if (!out.close())
            return false;
    }
    // "log.bak" and "meta.bak" may be missing. Members already written stay in dir when this or an
    // earlier check fails, so the caller must not use them after a false return.
    return seen.count("sql.bak") == 1 && seen.count("metadata.json") == 1;
}

} // namespace mdbp
