#pragma once

// A shell command line of a test's own making (an oracle such as openssl,
// sqldiff, tar or zbarimg), run to its end with its standard output
// collected. Only for text the test itself wrote: nothing from outside.
#include <cstdio>
#include <string>

namespace test_support {

struct ShellResult {
    int status = -1; // as pclose returns it
    std::string out;
};

inline ShellResult shell(const std::string &command) {
    ShellResult result;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return result;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        result.out.append(buffer, n);
    result.status = pclose(pipe);
    return result;
}

} // namespace test_support
