// alias-proxy: camera streams by alias. A client asks for /<alias>; the
// controller's stream search names the camera URL and its login; the
// camera's answer is copied back as it arrives.
#include "core/options.h"
#include "net/server.h"
#include "upstream/lookup.h"

#include <libtul/log.h>

#include <curl/curl.h>

#include <csignal>

int main(int argc, char **argv) {
    std::signal(SIGPIPE, SIG_IGN);
    tul_log_setup("DEBUG", "stdout");
    aliasproxy::Options options;
    if (!aliasproxy::options_parse(argc, argv, options))
        return 1;
    curl_global_init(CURL_GLOBAL_DEFAULT);
    aliasproxy::lookup_set_url(options.lookup_url);
    return aliasproxy::server_run(options.port, options.max_clients) ? 0 : 1;
}
