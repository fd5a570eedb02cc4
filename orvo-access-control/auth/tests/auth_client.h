#pragma once

// curl as the HTTP client of the authentication tests.
#include "child_process.h"

#include <libtul/handles.hpp>

#include <cstdint>
#include <string>
#include <vector>

// The child runner is the family tests' own.
using AuthChild = ChildResult;
inline AuthChild auth_run_child(const std::vector<std::string> &argv, int deadline_s) {
    return run_child(argv, deadline_s);
}

struct AuthAnswer {
    int status = 0;
    std::string body;
    std::string set_cookie; // the Set-Cookie header, empty when there is none
    tul::JsonPtr json; // null when the body is not JSON
};

// One request to 127.0.0.1:port; the body is sent when not null, the
// cookie header when not empty.
AuthAnswer auth_http(std::uint16_t port, const char *method, const std::string &path, const char *body = nullptr,
                     const std::string &cookie = "");
