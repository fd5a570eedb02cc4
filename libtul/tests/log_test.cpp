#include <libtul/log.h>
#include <gtest/gtest.h>
TEST(Log, Placeholder) { EXPECT_EQ(tul_log_get_level(), 4u); }
