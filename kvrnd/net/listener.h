#pragma once

// The datagram socket on the discovery port and the thread that reads it.

#include <functional>
#include <string_view>

// One received datagram's text; called on the receive thread.
using DatagramHandler = std::function<void(std::string_view text)>;

// Start-up step: opens the socket and starts the (detached) receive
// thread; false with the log line when the socket cannot be set up.
bool listener_start(DatagramHandler handler);
