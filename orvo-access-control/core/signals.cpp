// The thread that takes stop signals and writes out the buffered log lines
// before the process ends.
#include "signals.h"

#include "scenario/scenario.h"

#include <libtul/log.h>
#include <libtul/system.h>

#include <csignal>
#include <pthread.h>
#include <unistd.h>

namespace {

sigset_t g_stop;

constexpr int kScenarioStopDeadlineMs = 2000;

void *wait_for_stop(void *) {
    int signal = 0;
    sigwait(&g_stop, &signal);
    tul_log_info("SYSTEM", "Stopping on signal %d\n", signal);
    // Runs waiting between commands end now; a run still going after the
    // deadline is logged and left to the exit.
    scenario_engine_stop(kScenarioStopDeadlineMs);
    tul_log_flush();
    // The other threads never stop on their own; exit handlers would run
    // under their feet.
    _exit(0);
}

} // namespace

bool signals_start() {
    sigemptyset(&g_stop);
    sigaddset(&g_stop, SIGINT);
    sigaddset(&g_stop, SIGTERM);
    if (pthread_sigmask(SIG_BLOCK, &g_stop, nullptr) != 0)
        return false;
    return tul_system_start_detached_thread(wait_for_stop, nullptr);
}
