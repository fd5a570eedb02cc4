// The database daemon's port: 23456 unless the environment names another.
#include "dblink/db_link.h"
#include "log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Checks which values of the environment variable are taken as the port and which are refused.
// When it is unset, the default applies without a log line; 1 and 65535 are the ends of the
// accepted range. Values such as 0, 65536, -5, one with a leading space or one with trailing
// letters give 23456 and a single warning that quotes them. The variable belongs to the whole
// process, so it is removed at the end.
TEST(DbLinkPort, DefaultAndOverride) {
    LogCapture log;
    struct Case {
        const char *env; // null: unset
        uint16_t port;
        bool warned;
    };
    const Case cases[] = {
        {nullptr, 23456, false}, {"", 23456, false},      {"23999", 23999, false}, {"1", 1, false},
        {"65535", 65535, false}, {"0", 23456, true},      {"65536", 23456, true},  {"-5", 23456, true},
        {"12x", 23456, true},    {" 2000", 23456, true},  {"99999999999", 23456, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.env != nullptr ? c.env : "(unset)");
        if (c.env != nullptr)
            setenv("ORVO_DISTRIDB_PORT", c.env, 1);
        else
            unsetenv("ORVO_DISTRIDB_PORT");
        EXPECT_EQ(db_link_port(), c.port);
        if (c.warned)
            EXPECT_THAT(log.take(), ElementsAre(std::string("[WARN ][DB] Ignoring ORVO_DISTRIDB_PORT '") + c.env +
                                                "', using port 23456"));
        else
            EXPECT_THAT(log.take(), IsEmpty());
    }
    unsetenv("ORVO_DISTRIDB_PORT");
}

} // namespace
