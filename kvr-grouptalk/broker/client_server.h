#pragma once

// TCP side of the local broker: listening on the loopback addresses,
// accepting the local daemons, reading their bytes into the session and
// writing the answers.

#include "broker/client_list.h"

#include <uv.h>

#include <cstdint>
#include <memory>
#include <string>

// Start-up step: listen on 127.0.0.1 and ::1 at `port`.
bool client_server_start(uv_loop_t *loop, uint16_t port);
// Stops listening and closes every client connection.
void client_server_close();

// Queues the bytes on the client's connection; false when it is closed.
bool client_send(Client &client, std::shared_ptr<const std::string> bytes);
void client_close(Client &client);
