#pragma once

// curl as the HTTP client of the family tests, and the child process
// runner it shares with the WebSocket client script.
#include "child_process.h"

#include <json-c/json.h>
#include <libtul/handles.hpp>

#include <cstdint>
#include <string>
#include <vector>

// The port of the server under test, started once per process; each test
// program provides it.
uint16_t family_server_port();

struct HttpAnswer {
    int status = 0;
    std::string body;
    tul::JsonPtr json; // null when the body is not JSON
};

// One request to the family server; a body is sent when not null.
HttpAnswer http(const char *method, const std::string &path, const char *body = nullptr);
