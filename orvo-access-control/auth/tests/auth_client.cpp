// curl as the HTTP client of the authentication tests.
#include "auth_client.h"

#include <libtul/types.h>

#include <cstdlib>

// Runs curl as a child process for one request and splits its output into body, status and cookie.
// The write-out format puts the last two on lines of their own after the body, so the split works
// from the end and the body may itself hold line feeds. A failed run gives the default answer,
// with status 0.
AuthAnswer auth_http(std::uint16_t port, const char *method, const std::string &path, const char *body,
                     const std::string &cookie) {
    // --path-as-is: the guard is to see the path exactly as written here.
    std::vector<std::string> argv = {"curl", "-s", "-S", "--path-as-is", "--max-time", "10", "-X", method,
                                     "-o", "-", "-w", "\n%{http_code}\n%header{set-cookie}"};
    if (body != nullptr)
        argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    if (!cookie.empty())
        argv.insert(argv.end(), {"-H", "Cookie: " + cookie});
    argv.push_back("http://127.0.0.1:" + std::to_string(port) + path);
    AuthChild child = auth_run_child(argv, 20);
    AuthAnswer answer;
    const size_t last = child.output.rfind('\n');
    // For "{}\n200\n" last is 6 and code is 2: body "{}", status 200, no cookie.
    const size_t code = last == std::string::npos || last == 0 ? std::string::npos : child.output.rfind('\n', last - 1);
    if (child.status != 0 || code == std::string::npos)
        return answer;
    answer.status = std::atoi(child.output.c_str() + code + 1);
    answer.set_cookie = child.output.substr(last + 1);
    answer.body = child.output.substr(0, code);
    answer.json.reset(tul_type_json_parse(answer.body.c_str(), static_cast<int32_t>(answer.body.size())));
    return answer;
}
