// The configuration files of the daemons and the settings files of the
// system store, as any bytes on disk: each reader refuses or loads them,
// and every value it serves can be read and written back.
#include "core/config.h"     // kvr-grouptalk
#include "core/config.hpp"   // kvr-distridb
#include "core/startup.h"    // orvo-access-control
#include <libtul/uci_store.h>

#include <libtul/config.h>
#include <libtul/log.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

namespace {

std::string dir;

// Failing to open the file aborts, while a short write is merely reported; the callers here ignore
// that and load whatever reached the disk.
bool write(const std::string &path, const std::uint8_t *data, std::size_t size) {
    FILE *file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        std::abort();
    const bool ok = std::fwrite(data, 1, size, file) == size;
    std::fclose(file);
    return ok;
}

constexpr const char *kOrvoKeys[] = {"listen_port",     "log_level",        "log_file",
                                     "distridb_sql_dir", "distridb_log_dir", "ota_ipc_file",
                                     "ota_version_file", "ota_state_file",   "log_sdcard_helper_enable"};
constexpr const char *kGrouptalkKeys[] = {
    "loglevel",         "logfile",           "member-port",          "member-server-cert", "member-server-key",
    "client-port",      "member-db",         "namespace-db",         "member-ping-timeout", "broker-address",
    "broker-port",      "localname-source",  "localname-value",      "localserialno-source",
    "localserialno-value"};

// Sections as the system commands name them, and some that are not names.
constexpr const char *kSections[] = {"@system[0]", "@system[-1]", "@system[1]", "main", "@x[99999999999999999999]",
                                     "@system[-9223372036854775808]", "", "@[0]", "a.b"};
constexpr const char *kOptions[] = {"timezone", "zonename", "hostname", "", "a b", "x'y"};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    tul_log_setup("NONE", "/dev/null");
    char pattern[] = "/dev/shm/config-fuzz-XXXXXX";
    if (!mkdtemp(pattern))
        std::abort();
    dir = pattern;
    // Points the store at the directory where the last branch below writes its file named system,
    // and must be set before that branch runs.
    setenv("ORVO_UCI_ROOT", dir.c_str(), 1);
    // The daemon declares its required keys once, at its first load.
    const std::string path = dir + "/orvo.json";
    // The array also holds a terminating zero, hence the explicit length of 2 in the write.
    const std::uint8_t empty[] = "{}";
    write(path, empty, 2);
    startup_load_configuration(path.c_str());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 1 || size > 65536)
        return 0;
    // This one byte steers everything besides the file content: the low two bits choose the
    // reader, and higher bits choose the section, the option or the extra write.
    const std::uint8_t selector = data[0];
    ++data;
    --size;
    switch (selector % 4) {
    case 0: {
        // Static inside the function, so the path is built at first use, after the initializer has
        // filled dir; at namespace scope it would be built while dir was still empty.
        static const std::string path = dir + "/orvo.json";
        write(path, data, size);
        tul_config_load(path.c_str());
        // The load result is ignored on purpose of coverage: each key is read through all four
        // getters, whatever its stored type and even after a refused load.
        for (const char *key : kOrvoKeys) {
            tul_config_get_string(key);
            tul_config_get_int(key);
            tul_config_get_bool(key);
            tul_config_get_double(key);
        }
        // Half of the selectors for this branch also change a value after the load, for example
        // 0x80 but not 0x04.
        if (selector & 0x80)
            tul_config_set_int("listen_port", 8080);
        break;
    }
    case 1: {
        static const std::string path = dir + "/distridb.json";
        write(path, data, size);
        distridb::Config config;
        distridb::config_load(path.c_str(), config);
        break;
    }
    case 2: {
        static const std::string path = dir + "/grouptalk.json";
        write(path, data, size);
        if (config_load(path.c_str()))
            for (const char *key : kGrouptalkKeys) {
                config_get_string(key);
                config_get_int(key);
                config_get_bool(key);
            }
        // Runs after a refused load too, so that no values carry over into the next input.
        config_clear();
        break;
    }
    default: {
        static const std::string path = dir + "/system";
        write(path, data, size);
        // Selector 43 lands in this branch since 43 % 4 is 3; 43 >> 2 is 10, and 10 % 9 picks
        // @system[-1], while 43 >> 5 is 1 and picks zonename.
        const char *section = kSections[(selector >> 2) % std::size(kSections)];
        const char *option = kOptions[(selector >> 5) % std::size(kOptions)];
        std::string value;
        // The 64 is the longest value the caller accepts, so a successful read must not return
        // more.
        if (uci_store_get("system", section, option, 64, &value) && value.size() > 64)
            std::abort();
        // The value carries a space, quotes and a trailing backslash, which a quoted file format
        // must escape. The store may refuse to set it, but once accepted it must read back
        // unchanged; at 18 characters it fits the limit.
        if (uci_store_set("system", section, option, "Europe/Berlin 'x'\\") &&
            (!uci_store_get("system", section, option, 64, &value) || value != "Europe/Berlin 'x'\\"))
            std::abort();
        break;
    }
    }
    return 0;
}
