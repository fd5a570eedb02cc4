// The "$SYS/" requests local clients publish to the broker: any topic of
// the six and any payload, against real stores that some requests change.
// The first byte picks the topic and whether the module is provisioned.
#include "broker/system_topics.h"

#include <libtul/log.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include <unistd.h>

namespace {

constexpr const char *kTopics[] = {"$SYS/members/state", "$SYS/member/this", "$SYS/member/add",
                                   "$SYS/member/del",    "$SYS/provisioned", "$SYS/broker/online"};

struct Broker {
    NamespaceStore namespaces;
    MemberStore members;
    Identity self{"mod-a", "QVX0000001", "192.0.2.1"};
    BrokerContext context{namespaces, members, self, [](std::string_view, std::span<const std::uint8_t>) {},
                          [](const std::string &, std::span<const std::uint8_t>) { return true; }};
};

Broker *broker = nullptr;

void provision(Broker &b) {
    tul::JsonPtr array(json_tokener_parse(R"([{"name": "****", "key": "group key"}, {"name": "OLEP", "key": "o"}])"));
    if (!b.namespaces.replace(array.get()) || !b.members.add(member_record("mod-a", 2002, 0, 0, "192.0.2.1")) ||
        !b.members.add(member_record("mod-b", 2002, 0, 1, "")))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    tul_log_setup("NONE", "/dev/null");
    char pattern[] = "/dev/shm/systopics-fuzz-XXXXXX";
    if (!mkdtemp(pattern))
        std::abort();
    const std::string dir = pattern;
    broker = new Broker;
    if (!broker->namespaces.load(dir + "/namespaces.json") || !broker->members.load(dir + "/members.json", "mod-a"))
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 1 || size > 65536)
        return 0;
    Broker &b = *broker;
    b.namespaces.replace(nullptr);
    b.members.reset(std::nullopt);
    if (data[0] & 0x80)
        provision(b);
    const char *topic = kTopics[(data[0] & 0x7f) % std::size(kTopics)];
    try {
        system_request(b.context, topic, {data + 1, size - 1},
                       [](std::string_view, std::span<const std::uint8_t>) { return true; });
    } catch (const std::bad_alloc &) {
    }
    return 0;
}
