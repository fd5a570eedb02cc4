#include "tunnel/signals.h"

#include <signal.h>

#include <cerrno>
#include <ctime>

namespace connector {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2, SIGCHLD, SIGALRM};

void wake(int) {}

sigset_t watched() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : kSignals)
        sigaddset(&set, s);
    return set;
}

} // namespace

void signals_install() {
    ::signal(SIGPIPE, SIG_IGN);
    struct sigaction action {};
    action.sa_handler = wake;
    sigemptyset(&action.sa_mask);
    for (int s : kSignals)
        ::sigaction(s, &action, nullptr);
    const sigset_t set = watched();
    ::sigprocmask(SIG_BLOCK, &set, nullptr);
}

int signals_wait(int64_t ms) {
    const sigset_t set = watched();
    timespec deadline {};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(ms / 1000);
    deadline.tv_nsec += static_cast<long>((ms % 1000) * 1000000);
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    for (;;) {
        timespec now {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        timespec left {deadline.tv_sec - now.tv_sec, deadline.tv_nsec - now.tv_nsec};
        if (left.tv_nsec < 0) {
            left.tv_sec -= 1;
            left.tv_nsec += 1000000000L;
        }
        if (left.tv_sec < 0)
            return 0;
        const int got = ::sigtimedwait(&set, nullptr, &left);
        if (got > 0)
            return got;
        if (errno == EAGAIN)
            return 0;
    }
}

void signals_reset_in_child() {
    for (int s : kSignals)
        ::signal(s, SIG_DFL);
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

} // namespace connector
