// The database daemon's topic dispatch: any topic and any data, as the
// group messaging daemon hands them over, parsed and routed through the
// daemon's own topic table to the real handlers. The input is the topic,
// a line feed, then the data; without a line feed the message has no data.
#include "core/topics.hpp"
#include "dbtalk_daemon.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace {

std::vector<distridb::Connection::Topic> *topics = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    dbtalk_fuzz::Daemon *d = dbtalk_fuzz::start_daemon();
    topics = new std::vector<distridb::Connection::Topic>(
        distridb::dbtalk_topics(*d->replication, *d->full_sync, *d->log_traffic, *d->members));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string input(reinterpret_cast<const char *>(data), size);
    const std::size_t line = input.find('\n');
    if (line == std::string::npos) {
        distridb::Connection::dispatch(*topics, input, nullptr);
        return 0;
    }
    const std::string payload = input.substr(line + 1);
    distridb::Connection::dispatch(*topics, input.substr(0, line), &payload);
    return 0;
}
