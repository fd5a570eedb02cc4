// The optional settings of the daemon's configuration file, read after the
// required ones were loaded.
#include "core/startup.h"

#include "log_capture.h"

#include <libtul/config.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

struct BoundCase {
    const char *setting; // JSON member text, empty: absent
    int64_t bound;
    bool warned;
};

TEST(StartupSettings, DecisionBoundIsReadWithItsDefaultAndItsLimits) {
    const std::vector<BoundCase> cases = {
        {"", 2000, false},
        {R"("decision_bound_ms": 500,)", 500, false},
        {R"("decision_bound_ms": 60000,)", 60000, false},
        {R"("decision_bound_ms": 0,)", 2000, true},
        {R"("decision_bound_ms": -5,)", 2000, true},
        {R"("decision_bound_ms": 60001,)", 2000, true},
    };
    LogCapture log;
    // Kept for the life of the process: the store keeps the path by pointer.
    static std::string path = "/tmp/orvo-startup-settings-" + std::to_string(::getpid()) + ".json";
    for (const BoundCase &c : cases) {
        SCOPED_TRACE(c.setting);
        std::ofstream(path) << "{" << c.setting << R"( "listen_port": 80})";
        ASSERT_TRUE(tul_config_load(path.c_str()));
        (void)log.take();
        EXPECT_EQ(startup_decision_bound_ms(), c.bound);
        const std::vector<std::string> lines = log.take();
        if (c.warned) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].rfind("[WARN ][SYSTEM] Ignoring 'decision_bound_ms'", 0), 0u) << lines[0];
        } else {
            // An absent optional key is no error of the configuration.
            EXPECT_TRUE(lines.empty()) << (lines.empty() ? "" : lines[0]);
        }
    }
    std::remove(path.c_str());
}

} // namespace
