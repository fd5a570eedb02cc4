// What other members send inside mesh packets: the provisioning JSON of a
// CONPROV packet, taken into this module's stores, and the encrypted topic
// and payload of a member's PUBLISH, decrypted with the namespace it names.
#include "broker/broker_context.h"
#include "broker/grouptalk_publish.h"
#include "mesh/mesh_link.h"

#include <libtul/log.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

const Identity kSelf{"mod-a", "QVX0000001", "192.0.2.1"};
BrokerContext context{namespace_store(), member_store(), kSelf, [](std::string_view, std::span<const std::uint8_t>) {},
                      [](const std::string &, std::span<const std::uint8_t>) { return true; }};

void keys() {
    tul::JsonPtr array(json_tokener_parse(R"([{"name": "****", "key": "group key"}, {"name": "OLEP", "key": "o"}])"));
    if (!namespace_store().replace(array.get()))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    tul_log_setup("NONE", "/dev/null");
    char pattern[] = "/dev/shm/mesh-payloads-fuzz-XXXXXX";
    if (!mkdtemp(pattern))
        std::abort();
    const std::string dir = pattern;
    if (!namespace_store().load(dir + "/namespaces.json") || !member_store().load(dir + "/members.json", "mod-a"))
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 1 || size > 65536)
        return 0;
    try {
        if (data[0] % 2 == 0) {
            namespace_store().replace(nullptr);
            member_store().reset(std::nullopt);
            mesh_take_provisioning(std::string(reinterpret_cast<const char *>(data) + 1, size - 1));
            return 0;
        }
        // Namespace, topic length, topic, payload: as a member's PUBLISH
        // carries them once its header is decoded.
        if (size < 6)
            return 0;
        keys();
        const std::string name(reinterpret_cast<const char *>(data) + 1, 4);
        const std::size_t topic_length = std::min<std::size_t>(data[5], size - 6);
        const std::span<const std::uint8_t> topic(data + 6, topic_length);
        const std::span<const std::uint8_t> payload(data + 6 + topic_length, size - 6 - topic_length);
        // Bit 1: sealed here first, so that what a member sends decrypts.
        if (data[0] & 2) {
            std::vector<std::uint8_t> sealed_topic, sealed_payload;
            if (!namespace_store().encrypt(name, topic, sealed_topic) ||
                !namespace_store().encrypt(name, payload, sealed_payload))
                std::abort();
            grouptalk_member_publish(context, name, sealed_topic, sealed_payload);
        } else {
            grouptalk_member_publish(context, name, topic, payload);
        }
    } catch (const std::bad_alloc &) {
    }
    return 0;
}
