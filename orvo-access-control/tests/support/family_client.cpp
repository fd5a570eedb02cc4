// curl as the HTTP client of the entity family tests, and the server port
// they share.
#include "family_client.h"

#include <libtul/types.h>

#include <cstdlib>


// Sends one request by running curl as a child and splits its output into status, body and parsed
// JSON. When curl fails, the default answer with status 0 is returned.
HttpAnswer http(const char *method, const std::string &path, const char *body) {
    std::vector<std::string> argv = {"curl", "-s", "-S", "--max-time", "10", "-X", method, "-o", "-", "-w",
                                     "\n%{http_code}"};
    if (body != nullptr) {
        argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    }
    argv.push_back("http://127.0.0.1:" + std::to_string(family_server_port()) + path);
    ChildResult child = run_child(argv, 20);
    HttpAnswer answer;
    // The code follows the last newline, so newlines within the body do no harm: "a\nb\n200" gives
    // body "a\nb" and status 200.
    const size_t cut = child.output.rfind('\n');
    if (child.status != 0 || cut == std::string::npos)
        return answer;
    answer.status = std::atoi(child.output.c_str() + cut + 1);
    answer.body = child.output.substr(0, cut);
    answer.json.reset(tul_type_json_parse(answer.body.c_str(), static_cast<int32_t>(answer.body.size())));
    return answer;
}
