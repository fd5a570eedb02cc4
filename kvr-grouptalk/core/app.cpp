// The daemon's frame: command line, logging, the event loop and the
// signals that end it.
#include "core/app.h"

#include "broker/client_server.h"
#include "core/config.h"
#include "crypto/namespace_store.h"
#include "identity/identity.h"
#include "members/member_store.h"
#include "mesh/member_mesh.h"
#include "relay/broker_link.h"
#include "relay/kvrnd_lookup.h"

#include <libtul/log.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

namespace {

// Owns the event loop and the three signal handles and takes them from start to end. The loop has
// to be created before signals are installed or app_run is called. Any of the signals leads to
// shutdown_daemon, which closes the subsystems and the signal handles; once no active handle is
// left, uv_run returns and app_run cleans up and frees the loop.
constexpr const char *kTag = "APP";

// Frees the memory only. Closing the loop is left to app_run, because a loop whose uv_loop_init
// failed must be freed without uv_loop_close.
struct LoopDelete {
    void operator()(uv_loop_t *loop) const { delete loop; }
};

std::unique_ptr<uv_loop_t, LoopDelete> g_loop;
uv_signal_t g_interrupt{};
uv_signal_t g_hangup{};
// The service supervisors stop a daemon with SIGTERM: the same clean stop.
uv_signal_t g_terminate{};

const char *signal_name(int signum) {
    return signum == SIGINT ? "SIGINT" : signum == SIGHUP ? "SIGHUP" : signum == SIGTERM ? "SIGTERM" : "?";
}

// libuv calls this from the loop, not from within the signal context, so it may log, take locks
// and free memory.
void shutdown_daemon(uv_signal_t *, int signum) {
    tul_log_info(kTag, "Received '%s' signal, now quitting\n", signal_name(signum));
    kvrnd_cancel_all_lookups();
    client_server_close();
    member_server_close();
    broker_link_close();
    member_store().clear();
    namespace_store().clear();
    // The signal handles are active handles of the loop themselves; left open, they would keep
    // uv_run from returning.
    for (uv_signal_t *handle : {&g_interrupt, &g_hangup, &g_terminate}) {
        uv_signal_stop(handle);
        uv_close(reinterpret_cast<uv_handle_t *>(handle), nullptr);
    }
}

// The loop keeps a pointer to the handle until its close has finished, so the handle must be a
// static, not a local.
bool watch(uv_loop_t *loop, uv_signal_t &handle, int signum) {
    int rc = uv_signal_init(loop, &handle);
    if (rc != 0) {
        tul_log_error(kTag, "Could not initialize the interrupt signal handler (%d): %s\n", -rc, uv_strerror(rc));
        return false;
    }
    rc = uv_signal_start(&handle, shutdown_daemon, signum);
    if (rc != 0) {
        tul_log_error(kTag, "Could not set up the interrupt signal (%d): %s\n", -rc, uv_strerror(rc));
        return false;
    }
    return true;
}

} // namespace

bool app_check_arguments(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "Usage: %s <configfile>\n", argv[0]);
        return false;
    }
    // With SIGPIPE ignored, writing to a connection the peer has closed fails with EPIPE instead
    // of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}

bool app_load_configuration(const char *path) {
    if (config_load(path))
        return true;
    tul_log_error("CONFIG", "Configuration could not be loaded, exiting application\n");
    return false;
}

void app_setup_logging() {
    const std::string level = config_get_string("loglevel");
    const std::string target = config_get_string("logfile");
    tul_log_setup(level.c_str(), target.c_str());
    std::srand(static_cast<unsigned>(std::time(nullptr)));
}

void app_setup_identity() {
    identity_set_sources({config_get_string("localname-source"), config_get_string("localname-value"),
                          config_get_string("localserialno-source"), config_get_string("localserialno-value")});
}

uv_loop_t *app_loop_create() {
    // Without nothrow a failed allocation would throw and never reach the null check below.
    g_loop.reset(new (std::nothrow) uv_loop_t);
    if (!g_loop) {
        tul_log_error(kTag, "Could not allocate memory for the main application loop (%d): %s\n", ENOMEM,
                      strerror(ENOMEM));
        return nullptr;
    }
    const int rc = uv_loop_init(g_loop.get());
    if (rc != 0) {
        tul_log_error(kTag, "Could not initialize the main event loop (%d): %s\n", -rc, uv_strerror(rc));
        g_loop.reset();
        return nullptr;
    }
    return g_loop.get();
}

bool app_signals_install(uv_loop_t *loop) {
    return watch(loop, g_interrupt, SIGINT) && watch(loop, g_hangup, SIGHUP) && watch(loop, g_terminate, SIGTERM);
}

int app_run(uv_loop_t *loop) {
    const int rc = uv_run(loop, UV_RUN_DEFAULT);
    if (rc < 0) {
        tul_log_error(kTag, "Main loop error (%d): %s\n", -rc, uv_strerror(rc));
        return 1;
    }
    // Whatever is still open is closed before the loop goes.
    uv_walk(
        loop,
        [](uv_handle_t *handle, void *) {
            // Closing a handle twice is an error in libuv, and some may already be closing when
            // the walk reaches them.
            if (!uv_is_closing(handle))
                uv_close(handle, nullptr);
        },
        nullptr);
    // uv_close finishes only in a later loop iteration. Without this second run uv_loop_close
    // would report the loop busy, and its memory would be freed with handles still attached.
    uv_run(loop, UV_RUN_DEFAULT);
    uv_loop_close(loop);
    g_loop.reset();
    return 0;
}

int app_fail(const char *tag, const char *message) {
    // The message is passed as an argument, not as the format, so a percent sign in it stays
    // literal.
    tul_log_error(tag, "%s", message);
    return 1;
}
