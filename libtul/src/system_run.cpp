// Programs run from an argument vector with their input on a pipe, waited
// for up to a deadline and killed past it.
#include <libtul/system.h>

#include <libtul/handles.hpp>
#include <libtul/log.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

extern char **environ;

namespace {

constexpr const char *kTag = "SYSTEM";
using Clock = std::chrono::steady_clock;

struct FileActions {
    posix_spawn_file_actions_t actions;
    bool ready = posix_spawn_file_actions_init(&actions) == 0;
    ~FileActions() {
        if (ready)
            posix_spawn_file_actions_destroy(&actions);
    }
};

// Waits for the child until the deadline; kills it past that.
bool reap(pid_t pid, Clock::time_point deadline, int &status) {
    for (;;) {
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return true;
        if (done < 0 && errno != EINTR)
            return false;
        if (Clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return false;
        }
        ::usleep(2000);
    }
}

} // namespace

namespace {

// Feeds input to the child and, when out is given, takes its standard
// output (the first out_size bytes kept, the rest read and dropped so the
// child never blocks on a full pipe), all within the deadline.
bool run_child(const char *const *argv, const char *dir, const void *input, size_t input_len, int64_t timeout_ms,
               int *exit_status, char *out, size_t out_size, size_t *out_len) {
    if (exit_status)
        *exit_status = -1;
    if (out_len)
        *out_len = 0;
    if (!argv || !argv[0])
        return false;
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        tul_log_error(kTag, "Could not create the input pipe for '%s' (%d): %s\n", argv[0], errno, strerror(errno));
        return false;
    }
    tul::UniqueFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
    tul::UniqueFd output_read, output_write;
    if (out != nullptr) {
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
            tul_log_error(kTag, "Could not create the output pipe for '%s' (%d): %s\n", argv[0], errno,
                          strerror(errno));
            return false;
        }
        output_read.reset(pipe_fds[0]);
        output_write.reset(pipe_fds[1]);
        ::fcntl(output_read.get(), F_SETFL, ::fcntl(output_read.get(), F_GETFL) | O_NONBLOCK);
    }
    // Writes never block past the deadline: they go as far as the pipe
    // takes them and poll waits for room.
    ::fcntl(write_end.get(), F_SETFL, ::fcntl(write_end.get(), F_GETFL) | O_NONBLOCK);
    FileActions files;
    if (!files.ready || posix_spawn_file_actions_adddup2(&files.actions, read_end.get(), STDIN_FILENO) != 0 ||
        (out != nullptr &&
         posix_spawn_file_actions_adddup2(&files.actions, output_write.get(), STDOUT_FILENO) != 0)) {
        tul_log_error(kTag, "Could not prepare running '%s'\n", argv[0]);
        return false;
    }
    // Only the child changes directory: the caller's threads keep theirs.
    if (dir != nullptr && posix_spawn_file_actions_addchdir_np(&files.actions, dir) != 0) {
        tul_log_error(kTag, "Could not prepare running '%s' in '%s'\n", argv[0], dir);
        return false;
    }
    pid_t pid = -1;
    // The program is looked up on PATH; argv goes to it as it is, no shell.
    int rc = posix_spawnp(&pid, argv[0], &files.actions, nullptr, const_cast<char *const *>(argv), environ);
    if (rc != 0) {
        tul_log_error(kTag, "Could not run '%s' (%d): %s\n", argv[0], rc, strerror(rc));
        return false;
    }
    read_end.reset();
    output_write.reset();
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 0);
    // The program may exit without reading. The broken pipe's signal is
    // held back in this thread only and taken away below, so neither the
    // process nor its other threads see it.
    sigset_t pipe_signal, previous;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
    const auto *bytes = static_cast<const unsigned char *>(input);
    size_t written = 0;
    size_t kept = 0;
    if (input_len == 0)
        write_end.reset();
    while (write_end || output_read) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            break;
        pollfd ready[2];
        nfds_t count = 0;
        if (write_end)
            ready[count++] = {write_end.get(), POLLOUT, 0};
        if (output_read)
            ready[count++] = {output_read.get(), POLLIN, 0};
        if (::poll(ready, count, static_cast<int>(left)) <= 0)
            continue;
        for (nfds_t i = 0; i < count; ++i) {
            if (ready[i].revents == 0)
                continue;
            if (write_end && ready[i].fd == write_end.get()) {
                ssize_t n = ::write(write_end.get(), bytes + written, input_len - written);
                if (n < 0 && errno != EINTR && errno != EAGAIN) {
                    write_end.reset();
                    continue;
                }
                if (n > 0)
                    written += static_cast<size_t>(n);
                if (written >= input_len)
                    write_end.reset();
            } else if (output_read && ready[i].fd == output_read.get()) {
                char chunk[4096];
                ssize_t n = ::read(output_read.get(), chunk, sizeof chunk);
                if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
                    output_read.reset();
                    continue;
                }
                if (n > 0 && kept < out_size) {
                    const size_t take = std::min(out_size - kept, static_cast<size_t>(n));
                    std::memcpy(out + kept, chunk, take);
                    kept += take;
                }
            }
        }
    }
    write_end.reset();
    output_read.reset();
    const timespec no_wait{0, 0};
    while (sigtimedwait(&pipe_signal, nullptr, &no_wait) == SIGPIPE) {
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (out_len)
        *out_len = kept;
    int status = 0;
    if (!reap(pid, deadline, status)) {
        tul_log_error(kTag, "'%s' did not finish within %lld ms\n", argv[0], static_cast<long long>(timeout_ms));
        return false;
    }
    if (exit_status)
        *exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

extern "C" bool tul_system_run(const char *const *argv, const void *input, size_t input_len, int64_t timeout_ms,
                               int *exit_status) {
    return run_child(argv, nullptr, input, input_len, timeout_ms, exit_status, nullptr, 0, nullptr);
}

extern "C" bool tul_system_run_in(const char *const *argv, const char *dir, const void *input, size_t input_len,
                                  int64_t timeout_ms, int *exit_status) {
    return run_child(argv, dir, input, input_len, timeout_ms, exit_status, nullptr, 0, nullptr);
}

extern "C" bool tul_system_run_output(const char *const *argv, int64_t timeout_ms, char *out, size_t out_size,
                                      size_t *out_len, int *exit_status) {
    if (out == nullptr)
        return false;
    return run_child(argv, nullptr, nullptr, 0, timeout_ms, exit_status, out, out_size, out_len);
}
