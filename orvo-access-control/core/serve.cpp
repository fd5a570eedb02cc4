#include "serve.h"

#include <libtul/log.h>

#include <csignal>
#include <pthread.h>

// Until the HTTP server is built the daemon holds the port's place: it stays
// up until it is told to stop, so that a supervisor sees a running daemon.
bool serve(uint16_t port) {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    tul_log_info("SYSTEM", "HTTP server not built yet; port %u stays closed until the daemon is stopped\n",
                 static_cast<unsigned>(port));
    int signal = 0;
    sigwait(&stop, &signal);
    tul_log_info("SYSTEM", "Stopping on signal %d\n", signal);
    return true;
}
