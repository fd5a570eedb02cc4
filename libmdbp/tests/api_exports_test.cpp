// The log and members calls through the shared library's exported
// interface, where no daemon and no database is there to answer.
#include <libmdbp/mdbp.h>

#include <gtest/gtest.h>

#include <functional>

namespace {

// Neither handler is expected to run; they only have to be non-null, so that the calls get past
// the handler check.
int no_member(const mdbp_member *, void *) { return 1; }
void no_entry(const mdbp_log *, void *) {}

// Nothing here connects or opens a database, so each call in the table must return 0 and leave its
// own reason in the status: 10 for the connection, 1 for a missing database or handler.
TEST(Exports, CallsReportWhatIsMissing) {
    constexpr const char *kNoConnection = "The connection to the server is not open";
    // The order of checks is part of the expectation: with a null handler the calls report the
    // handler, not the closed connection or database. Null data and empty lists do not change the
    // connection message.
    struct {
        const char *what;
        std::function<int()> fn;
        std::int32_t status;
        const char *msg;
    } cases[] = {
        {"insert", [] { return mdbp_log_insert(1, 1, 1, nullptr); }, 10, kNoConnection},
        {"delete", [] { return mdbp_log_delete_by_id(1, 1); }, 10, kNoConnection},
        {"delete several", [] { return mdbp_log_delete_multiple_by_id(nullptr, 0); }, 10, kNoConnection},
        {"delete window", [] { return mdbp_log_delete_in_timewindow(0, 1); }, 10, kNoConnection},
        {"delete all", [] { return mdbp_log_delete_all(); }, 10, kNoConnection},
        {"read all", [] { return mdbp_log_get_all(no_entry, nullptr); }, 1, "The database is not yet opened"},
        {"read window", [] { return mdbp_log_get_in_timewindow(0, 1, no_entry, nullptr); }, 1,
         "The database is not yet opened"},
        {"read page", [] { return mdbp_log_get_paged_and_filtered(nullptr, nullptr, nullptr, nullptr); }, 1,
         "no log handler is set"},
        {"members", [] { return mdbp_meta_get_member_status(no_member, nullptr); }, 10, kNoConnection},
        {"members without handler", [] { return mdbp_meta_get_member_status(nullptr, nullptr); }, 1,
         "no member handler is set"},
        {"add", [] { return mdbp_meta_add_member_auto_namespace("n", "k", "h", 1, 0, 0, nullptr); }, 10,
         kNoConnection},
        {"add all", [] { return mdbp_meta_add_member_all_namespaces("n", nullptr, 0, "h", 1, 0, 0, nullptr); }, 10,
         kNoConnection},
        {"rename", [] { return mdbp_meta_update_member("h", "n"); }, 10, kNoConnection},
        {"remove", [] { return mdbp_meta_delete_member("h"); }, 10, kNoConnection},
    };
    for (const auto &c : cases) {
        // The call comes first, since status and message describe the latest call on this thread.
        EXPECT_EQ(c.fn(), 0) << c.what;
        EXPECT_EQ(mdbp_status(), c.status) << c.what;
        EXPECT_STREQ(mdbp_status_msg(), c.msg) << c.what;
    }
    // The name conversions need no connection; a successful one from text returns 1 and writes the
    // code.
    EXPECT_STREQ(mdbp_member_connection_method_to_string(1), "BROKER");
    EXPECT_STREQ(mdbp_member_resolve_mechanism_to_string(3), "KVR-NETWORK-DISCOVERY");
    std::int32_t code = 0;
    EXPECT_EQ(mdbp_member_string_to_resolve_mechanism("DNS", &code), 1);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(mdbp_member_string_to_connection_method("BROKER", &code), 1);
    EXPECT_EQ(code, 1);
}

} // namespace
