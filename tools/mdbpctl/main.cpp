// mdbpctl: a command line on the database client library, for installers
// and tests.
#include "args.hpp"
#include "commands.hpp"

#include <cstdio>
#include <string_view>
#include <vector>

int main(int argc, char **argv) {
    std::vector<std::string_view> arguments(argv + 1, argv + argc);
    mdbpctl::Parsed parsed = mdbpctl::parse_arguments(arguments);
    if (!parsed.invocation) {
        std::fprintf(stderr, "mdbpctl: %s\n%s", parsed.error.c_str(), mdbpctl::kUsage);
        return 2;
    }
    if (parsed.invocation->help) {
        std::fputs(mdbpctl::kUsage, stdout);
        return 0;
    }
    return mdbpctl::run(*parsed.invocation);
}
