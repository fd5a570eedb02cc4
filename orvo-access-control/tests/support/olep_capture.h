#pragma once

// What the module eventing would have published, captured in place of the
// broker, and a board of the test's own behind the board front-ends.
#include <string>
#include <vector>

namespace passage_test {

// Starts capturing (and forgets what was captured before).
void capture_olep();
// Each message as "topic key=value ...", the topic without its prefix and
// the object ids left out, in publication order.
std::vector<std::string> captured();
// The same, emptying the capture.
std::vector<std::string> take_captured();

// The module id the test runs as, with a board whose outputs hold the
// given states (index = output number).
inline constexpr const char *kLocalModule = "0011223344556677";
inline constexpr const char *kOtherModule = "8899aabbccddeeff";
void install_board(const std::vector<bool> &outputs, const std::vector<bool> &inputs = {});

} // namespace passage_test
