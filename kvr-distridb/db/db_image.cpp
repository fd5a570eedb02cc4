// Whole-database images as base64 text, for the full synchronisation.
#include "db/db_image.hpp"
#include "db/base64.hpp"

#include <libtul/handles.hpp>
#include <libtul/log.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace distridb {

namespace {

// Turns a live database into base64 text and back, each way through a temporary file. db_image_out
// lets SQLite write a copy to the file and encodes its bytes; db_image_in decodes the text into
// the file, opens that as a database of its own, checks it and copies it over the live one. The
// live database is written only in that last step, so a failure before it changes nothing there.
constexpr const char *kTag = "HELPER";

// Unique to this call and removed by its own name, so that two daemons
// (or two databases of one process) never take each other's files.
class TempFile {
  public:
    // mkstemp fills in the X's in place, then creates and opens the file. The path is kept only on
    // success, so the destructor removes nothing but a file this object created.
    TempFile(const std::string &dir, const char *prefix) {
        std::string pattern = dir + "/" + prefix + "XXXXXX";
        fd_.reset(::mkstemp(pattern.data()));
        if (fd_)
            path_ = std::move(pattern);
    }
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
    ~TempFile() {
        if (!path_.empty())
            ::unlink(path_.c_str());
    }
    explicit operator bool() const { return static_cast<bool>(fd_); }
    int fd() const { return fd_.get(); }
    const std::string &path() const { return path_; }

  private:
    tul::UniqueFd fd_;
    std::string path_;
};

bool read_all(int fd, const std::string &path, std::vector<unsigned char> &bytes) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
        tul_log_error(kTag, "Could not open temporary file %s (%d): %s\n", path.c_str(), errno, std::strerror(errno));
        return false;
    }
    try {
        bytes.resize(static_cast<std::size_t>(info.st_size));
    } catch (const std::bad_alloc &) {
        tul_log_error(kTag, "Could not reserve memory for the database file buffer (%d): %s\n", ENOMEM,
                      std::strerror(ENOMEM));
        return false;
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A read may return less than asked, so the next one goes on from done: 10000 bytes may
        // come as 4096, 4096 and 1808.
        ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // Zero bytes here means the file ended before the size fstat gave. errno is not set
            // then, so EIO stands in for it.
            int error = n < 0 ? errno : EIO;
            tul_log_error(kTag, "Could not read from file (%d): %s\n", error, std::strerror(error));
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool write_all(int fd, const unsigned char *bytes, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, bytes + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            int error = n < 0 ? errno : EIO;
            tul_log_error(kTag, "Could not write to the output file (%d): %s\n", error, std::strerror(error));
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

struct FinishBackup {
    void operator()(sqlite3_backup *backup) const { sqlite3_backup_finish(backup); }
};

bool image_passes_check(sqlite3 *image) {
    sqlite3_stmt *raw = nullptr;
    if (sqlite3_prepare_v2(image, "PRAGMA quick_check", -1, &raw, nullptr) != SQLITE_OK)
        return false;
    StatementPtr statement(raw);
    if (sqlite3_step(statement.get()) != SQLITE_ROW)
        return false;
    const unsigned char *verdict = sqlite3_column_text(statement.get(), 0);
    // A sound image gives exactly one row, "ok"; a damaged one gives its problems instead. The
    // second step makes sure that nothing follows.
    return verdict && std::strcmp(reinterpret_cast<const char *>(verdict), "ok") == 0 &&
           sqlite3_step(statement.get()) == SQLITE_DONE;
}

} // namespace

bool db_image_out(sqlite3 *db, const std::string &temp_dir, std::string &base64) {
    TempFile file(temp_dir, "distridb-db-in-");
    if (!file) {
        tul_log_error(kTag, "Could not create temporary buffer file (%d): %s\n", errno, std::strerror(errno));
        return false;
    }
    // VACUUM INTO accepts an existing file only if it is empty, as this fresh one is. It cannot
    // run inside a transaction, so the connection must have none open. %Q quotes the path as an
    // SQL string.
    SqliteText query(sqlite3_mprintf("VACUUM INTO %Q", file.path().c_str()));
    if (!query) {
        tul_log_error(kTag, "Could not reserve memory for the backup query (%d): %s", ENOMEM, std::strerror(ENOMEM));
        return false;
    }
    if (!db_query_retry(db, query.get()))
        return false;
    std::vector<unsigned char> bytes;
    // SQLite wrote through a handle of its own; file.fd() refers to the same file and so sees the
    // copy.
    if (!read_all(file.fd(), file.path(), bytes))
        return false;
    if (!base64_encode(bytes.data(), bytes.size(), base64)) {
        tul_log_error(kTag, "Could not reserve memory for the base64 output buffer (%d): %s\n", ENOMEM,
                      std::strerror(ENOMEM));
        return false;
    }
    return true;
}

bool db_image_in(sqlite3 *db, const std::string &temp_dir, std::string_view base64) {
    std::vector<unsigned char> bytes;
    try {
        if (!base64_decode(base64, bytes)) {
            tul_log_error(kTag, "The database image is not valid base64\n");
            return false;
        }
    } catch (const std::bad_alloc &) {
        tul_log_error(kTag, "No memory for the decoded database image (%d): %s\n", ENOMEM, std::strerror(ENOMEM));
        return false;
    }
    TempFile file(temp_dir, "distridb-db-out-");
    if (!file) {
        tul_log_error(kTag, "Could not create temporary database output file (%d): %s\n", errno,
                      std::strerror(errno));
        return false;
    }
    if (!write_all(file.fd(), bytes.data(), bytes.size()))
        return false;
    tul_log_info(kTag, "Unpacked to %s\n", file.path().c_str());

    sqlite3 *raw = nullptr;
    int rc = sqlite3_open_v2(file.path().c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    DbPtr image(raw);
    if (rc != SQLITE_OK) {
        tul_log_error(kTag, "Could not open database to read backup from (%s)\n", file.path().c_str());
        return false;
    }
    // The copy replaces every page of the live database: check first.
    if (!image_passes_check(image.get())) {
        tul_log_error(kTag, "The database image failed its integrity check (%s)\n", file.path().c_str());
        return false;
    }
    // Null, for one, when the live connection has a transaction open on "main". The handle is
    // declared after image, so on an early return the backup is finished before its source is
    // closed.
    std::unique_ptr<sqlite3_backup, FinishBackup> backup(sqlite3_backup_init(db, "main", image.get(), "main"));
    if (!backup) {
        tul_log_error(kTag, "Could not create the backup handle to copy database from (%s)\n", file.path().c_str());
        return false;
    }
    // -1 copies all remaining pages in one call. A busy or locked database counts as a failure
    // here; the early return then finishes the backup, which rolls back what was copied.
    rc = sqlite3_backup_step(backup.get(), -1);
    if (rc != SQLITE_DONE) {
        tul_log_error(kTag, "Could not copy data from (%s), error %d\n", file.path().c_str(), rc);
        return false;
    }
    // release() gives up ownership first, so the deleter does not finish the backup a second time.
    rc = sqlite3_backup_finish(backup.release());
    if (rc != SQLITE_OK) {
        tul_log_error(kTag, "Could not finish datacopy from (%s), error %d\n", file.path().c_str(), rc);
        return false;
    }
    return true;
}

} // namespace distridb
