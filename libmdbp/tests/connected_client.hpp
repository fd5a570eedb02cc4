#pragma once

// A test whose client library is connected to a scripted daemon, with calls
// run on a thread of their own so the test can answer them.
#include "client.hpp"
#include "responder.hpp"

#include <libmdbp/status.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

namespace mdbp_test {

class ConnectedClient : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(mdbp::client_start("127.0.0.1", daemon_.port())) << mdbp_status_msg();
        ASSERT_TRUE(daemon_.accept());
    }
    void TearDown() override {
        mdbp::client_set_response_timeout(std::chrono::milliseconds(0));
        mdbp::client_set_timeout_divisor(1);
        EXPECT_TRUE(mdbp::client_stop());
    }

    // A call's result with the status record of the thread that made it.
    struct Answer {
        int ok;
        std::int32_t status;
        std::string msg;
    };
    template <typename Call> static std::future<Answer> call(Call fn) {
        return std::async(std::launch::async, [fn] {
            int ok = fn();
            return Answer{ok, mdbp_status(), mdbp_status_msg()};
        });
    }

    Responder daemon_;
};

} // namespace mdbp_test
