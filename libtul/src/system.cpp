// Thin wrappers around the operating system: daemon start, threads and
// workers, clocks, and directory and file helpers.
#include <libtul/log.h>
#include <libtul/system.h>
#include <libtul/handles.hpp>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <new>
#include <optional>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Turns system calls into functions that report success as a bool, with many failures also logged.
// Workers are copied into detached threads that repeat their function until the interval tells
// them to stop after one run. The file functions share helpers that join paths and finish short
// writes, while Fd and File close descriptors on early returns; where the result of closing
// counts, release() comes first so that nothing is closed twice. Directory trees are emptied
// through open descriptors, one level at a time.
constexpr const char *kTag = "SYSTEM";

using Fd = tul::UniqueFd;
using File = tul::FilePtr;
using Dir = tul::DirPtr;

// Just one of the two functions is set, and run_worker takes function_i64 when function is null. A
// negative interval_ms means a single run, 0 means repeating without a pause, and a positive value
// is the pause after each run.
struct Worker {
    void (*function)(void *);
    void (*function_i64)(int64_t);
    void *arg;
    int64_t arg_i64;
    int64_t interval_ms;
};

// The pause starts when the function returns, so a 200 ms job with an interval of 1000 begins
// about every 1200 ms. The worker is passed by value because the thread outlives the caller's
// copy.
void run_worker(Worker worker) {
    for (;;) {
        if (worker.function != nullptr)
            worker.function(worker.arg);
        else
            worker.function_i64(worker.arg_i64);
        if (worker.interval_ms < 0)
            return;
        if (worker.interval_ms > 0)
            tul_system_sleep_ms(worker.interval_ms);
    }
}

bool start_worker(const Worker &worker) {
    try {
        // The std::thread constructor throws system_error when no thread can be made. Once
        // detached, a worker cannot be joined or stopped from here.
        std::thread(run_worker, worker).detach();
        return true;
    } catch (const std::system_error &) {
        return false;
    }
}

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Empties the directory open at fd; the entries are named relative to it so
// that a symbolic link swapped in during the walk is never followed.
bool remove_contents(int fd, const std::string &path) {
    std::vector<std::string> names;
    {
        // closedir also closes the descriptor it was given, while fd is still needed for the
        // removals below, so the walk runs on a duplicate.
        int walk = dup(fd);
        Dir dir(walk < 0 ? nullptr : fdopendir(walk));
        if (!dir) {
            int err = errno;
            if (walk >= 0)
                close(walk);
            tul_log_error(kTag, "Could not read directory '%s' (%d): %s\n", path.c_str(), err, strerror(err));
            return false;
        }
        // Names are gathered first: removing entries during readdir may skip others.
        while (dirent *entry = readdir(dir.get())) {
            if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
                names.emplace_back(entry->d_name);
        }
    }

    // A failed entry does not end the loop: the rest is still removed, and the failure shows in
    // the result.
    bool ok = true;
    for (const std::string &name : names) {
        const std::string child = path + (path.back() == '/' ? "" : "/") + name;
        struct stat st {};
        if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // ENOENT means that something else removed the entry since it was listed, which is the
            // wanted outcome and no failure.
            if (errno != ENOENT) {
                tul_log_error(kTag, "Could not remove '%s' (%d): %s\n", child.c_str(), errno, strerror(errno));
                ok = false;
            }
            continue;
        }
        int flags = 0;
        if (S_ISDIR(st.st_mode)) {
            Fd sub(openat(fd, name.c_str(), kDirFlags));
            if (sub.get() < 0) {
                tul_log_error(kTag, "Could not open directory '%s' (%d): %s\n", child.c_str(), errno,
                              strerror(errno));
                ok = false;
                continue;
            }
            // Children go before their parent, since a directory must be empty to be removed. If
            // something is left inside, the removal of this directory is not tried. One descriptor
            // stays open per level of depth.
            if (!remove_contents(sub.get(), child)) {
                ok = false;
                continue;
            }
            flags = AT_REMOVEDIR;
        }
        if (unlinkat(fd, name.c_str(), flags) != 0 && errno != ENOENT) {
            tul_log_error(kTag, "Could not remove '%s' (%d): %s\n", child.c_str(), errno, strerror(errno));
            ok = false;
        }
    }
    return ok;
}

std::optional<std::string> file_path(const char *dir, const char *name) {
    if (dir == nullptr && name == nullptr) {
        tul_log_error(kTag, "Directory and name are NULL\n");
        return std::nullopt;
    }
    try {
        if (dir == nullptr)
            return std::string(name);
        std::string path(dir);
        if (name != nullptr) {
            if (path.empty() || path.back() != '/')
                path += '/';
            path += name;
        }
        return path;
    } catch (const std::bad_alloc &) {
        tul_log_error(kTag, "No memory for filepath (%d): %s\n", ENOMEM, strerror(ENOMEM));
        return std::nullopt;
    }
}

// write may take less than asked: if 4 of 10 bytes go out, the next round starts at byte 4 with 6
// left. On false, errno is still the one from write.
bool write_all(int fd, const char *bytes, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, bytes, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Gives "a" for "a/b.txt", "." for "b.txt" and "/" for "/b.txt", so the result can be opened as a
// directory in each case.
std::string directory_of(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

} // namespace

extern "C" {

// Returns in the child only; the parent leaves through _exit, which skips its exit handlers. fork
// copies just the calling thread, so call this before starting workers. A false result means that
// the pidfile was not written, while the process is already in the background.
bool tul_system_daemonize(const char *pidfile) {
    // Buffered output would otherwise be written twice, by parent and child.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        tul_log_error(kTag, "Could not fork\n");
        exit(1);
    }
    if (pid > 0)
        _exit(0);

    Fd null(open("/dev/null", O_WRONLY));
    if (null.get() < 0 || dup2(null.get(), STDIN_FILENO) < 0 || dup2(null.get(), STDOUT_FILENO) < 0 ||
        dup2(null.get(), STDERR_FILENO) < 0) {
        int err = errno;
        tul_log_error(kTag, "Could not redirect daemon TTY's to /dev/null (%d): %s\n", err, strerror(err));
        exit(1);
    }
    // If a standard descriptor was closed before, open may have returned that very number. Closing
    // it would undo the redirection, so it is given up without a close.
    if (null.get() <= STDERR_FILENO)
        null.release();
    return tul_system_write_pidfile(pidfile);
}

bool tul_system_write_pidfile(const char *path) {
    if (path == nullptr)
        return false;
    File file(fopen(path, "w+"));
    if (!file)
        return false;
    bool ok = fprintf(file.get(), "%ld", static_cast<long>(getpid())) > 0;
    // The number usually sits in the stdio buffer until fclose, so a full disk may show up only
    // here.
    return fclose(file.release()) == 0 && ok;
}

bool tul_system_start_detached_thread(void *(*function)(void *), void *arg) {
    if (function == nullptr)
        return false;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return false;
    pthread_t thread;
    bool ok = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0 &&
              pthread_create(&thread, &attr, function, arg) == 0;
    pthread_attr_destroy(&attr);
    return ok;
}

bool tul_system_start_worker(void (*function)(void *), void *arg, int64_t interval_ms) {
    if (function == nullptr)
        return false;
    return start_worker(Worker{function, nullptr, arg, 0, interval_ms});
}

bool tul_system_start_worker_i64(void (*function)(int64_t), int64_t arg, int64_t interval_ms) {
    if (function == nullptr)
        return false;
    return start_worker(Worker{nullptr, function, nullptr, arg, interval_ms});
}

void tul_system_sleep_ms(int64_t ms) {
    if (ms <= 0)
        return;
    timespec span{};
    // tv_nsec must stay below one second: 1500 ms becomes 1 s and 500000000 ns.
    span.tv_sec = static_cast<time_t>(ms / 1000);
    span.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    nanosleep(&span, nullptr);
}

// Wall-clock time, which can jump when the clock is set, so differences between two calls are not
// a dependable duration.
int64_t tul_system_time_now_ms(void) {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

int64_t tul_system_time_now_us(void) {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// Reads the local calendar fields as if they were UTC, which shifts the result by the zone offset:
// two hours east of UTC, the instant 1000 gives 8200. If the conversion fails, the unshifted time
// is returned.
int64_t tul_system_time_now_local_s(void) {
    time_t now = time(nullptr);
    struct tm local {};
    if (localtime_r(&now, &local) == nullptr)
        return static_cast<int64_t>(now);
    return static_cast<int64_t>(timegm(&local));
}

bool tul_system_mkdir(const char *path) {
    if (path == nullptr || path[0] == '\0')
        return false;
    constexpr mode_t kMode = 0774;
    std::string prefix(path);
    // Creates the parents one by one: "a/b/c" makes "a", then "a/b", and the last part follows
    // below. The search starts at 1 so that the leading slash of an absolute path does not yield
    // an empty prefix.
    for (size_t slash = prefix.find('/', 1); slash != std::string::npos; slash = prefix.find('/', slash + 1)) {
        std::string part = prefix.substr(0, slash);
        if (mkdir(part.c_str(), kMode) != 0 && errno != EEXIST)
            return false;
    }
    if (prefix.back() != '/' && mkdir(path, kMode) != 0 && errno != EEXIST)
        return false;
    // EEXIST also answers for a file of that name, which is no directory.
    struct stat st {};
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool tul_system_rmall(const char *dir) {
    if (dir == nullptr || dir[0] == '\0')
        return false;
    Fd fd(open(dir, kDirFlags));
    if (fd.get() < 0) {
        tul_log_error(kTag, "Could not open directory '%s' (%d): %s\n", dir, errno, strerror(errno));
        return false;
    }
    try {
        // Only the contents go; the directory named by dir stays in place.
        return remove_contents(fd.get(), dir);
    } catch (const std::bad_alloc &) {
        tul_log_error(kTag, "No memory for filepath (%d): %s\n", ENOMEM, strerror(ENOMEM));
        return false;
    }
}

bool tul_system_write_binfile(const char *dir, const char *name, const void *bytes, size_t size, bool overwrite) {
    if (bytes == nullptr && size > 0)
        return false;
    std::optional<std::string> path = file_path(dir, name);
    if (!path)
        return false;
    // Without overwrite the file is created exclusively, so that one made
    // between a check and the open is not clobbered either.
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (overwrite ? O_TRUNC : O_EXCL);
    Fd fd(open(path->c_str(), flags, 0666));
    if (fd.get() < 0) {
        if (errno == EEXIST && !overwrite)
            tul_log_error(kTag, "File '%s' exists\n", path->c_str());
        else
            tul_log_error(kTag, "Could not open '%s' (%d): %s\n", path->c_str(), errno, strerror(errno));
        return false;
    }
    bool ok = write_all(fd.get(), static_cast<const char *>(bytes), size);
    // Kept before close, which may overwrite errno, so that the log names the error of the failed
    // write.
    int err = errno;
    // A failed close can be the first report of lost data.
    if (close(fd.release()) != 0 && ok) {
        err = errno;
        ok = false;
    }
    if (!ok)
        tul_log_error(kTag, "Could not write data to '%s' (%d): %s\n", path->c_str(), err, strerror(err));
    return ok;
}

// remove also deletes an empty directory, not just a file.
bool tul_system_delete_file(const char *dir, const char *name) {
    std::optional<std::string> path = file_path(dir, name);
    return path && remove(path->c_str()) == 0;
}

bool tul_system_write_file_atomic(const char *path, const void *bytes, size_t size) {
    if (path == nullptr || (bytes == nullptr && size > 0))
        return false;
    const std::string target(path);
    // The temporary file lies next to the target because rename works only within one file system.
    std::string temp = target + ".XXXXXX";
    Fd fd(mkstemp(temp.data()));
    if (fd.get() < 0) {
        tul_log_error("SYSTEM", "Could not create a temporary file for '%s' (%d): %s\n", path, errno, strerror(errno));
        return false;
    }
    struct stat old {};
    mode_t mode = 0644;
    if (stat(path, &old) == 0)
        mode = old.st_mode & 07777;
    // mkstemp creates the file for its owner alone, so the mode of the old file, or 0644 for a new
    // one, is set explicitly. fsync comes before the rename; otherwise a crash could leave the new
    // name pointing at data that was not yet stored.
    bool ok = fchmod(fd.get(), mode) == 0 && write_all(fd.get(), static_cast<const char *>(bytes), size) &&
              fsync(fd.get()) == 0;
    int saved = errno;
    ok = close(fd.release()) == 0 && ok;
    if (ok && rename(temp.c_str(), path) != 0) {
        saved = errno;
        ok = false;
    }
    if (!ok) {
        tul_log_error("SYSTEM", "Could not replace '%s' (%d): %s\n", path, saved, strerror(saved));
        unlink(temp.c_str());
        return false;
    }
    // The rename is durable only once the directory entry is on disk.
    Fd dir(open(directory_of(target).c_str(), O_RDONLY | O_DIRECTORY));
    if (dir.get() >= 0)
        fsync(dir.get());
    return true;
}

} // extern "C"
