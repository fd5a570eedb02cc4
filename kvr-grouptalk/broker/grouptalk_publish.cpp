// Publications between the local clients and the group, both ways.
#include "broker/grouptalk_publish.h"

#include "mesh/member_mesh.h"
#include "mesh/mesh_packet.h"

#include <libtul/log.h>

#include <string>
#include <vector>

namespace {

constexpr const char *kTag = "CLIENT-SERVER";
constexpr size_t kMinTopic = 5;

std::span<const uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const uint8_t *>(text.data()), text.size()};
}

// A topic needs its four namespace characters and at least one more, not counting a leading "/".
// So "abcd/" and "/abcd/" pass, while "abcd" and "/abcd" fail.
bool valid_topic(std::string_view topic) {
    const size_t least = topic.starts_with('/') ? kMinTopic + 1 : kMinTopic;
    return topic.size() >= least;
}

void forward(BrokerContext &context, std::string_view topic, std::span<const uint8_t> payload) {
    std::vector<std::string> connected;
    // Hostnames are collected first, so that encryption and sending happen after the walk over the
    // store has ended.
    context.members.iterate([&](MemberRecord &record) {
        if (!context.members.is_own(record.hostname) && record.state == kMemberConnected)
            connected.push_back(record.hostname);
    });
    // Encrypting for nobody would cost the cipher's time on every message.
    if (connected.empty())
        return;
    const std::string_view name = grouptalk_namespace_of(topic);
    std::vector<uint8_t> topic_cipher;
    if (!context.namespaces.encrypt(name, bytes_of(topic), topic_cipher)) {
        tul_log_error(kTag, "Could not encrypt the topic\n");
        return;
    }
    std::vector<uint8_t> payload_cipher;
    if (!context.namespaces.encrypt(name, payload, payload_cipher)) {
        tul_log_error(kTag, "Could not encrypt the payload\n");
        return;
    }
    std::vector<uint8_t> packet;
    // The namespace name travels beside the two ciphertexts, as the receiver needs it to choose
    // the key for decrypting them.
    if (!mesh_encode_publish(packet, name, topic_cipher, payload_cipher)) {
        tul_log_error(kTag, "Topic '%.*s' is too long to forward to the group\n", static_cast<int>(topic.size()),
                      topic.data());
        return;
    }
    // The same packet serves each member, and a failed send does not keep the others from getting
    // theirs.
    for (const std::string &hostname : connected)
        context.send_to_member(hostname, packet);
}

} // namespace

std::string_view grouptalk_namespace_of(std::string_view topic) {
    // Both "/abcd/x" and "abcd/x" give "abcd". The result is a view into the topic and must not
    // outlive it.
    return topic.substr(topic.starts_with('/') ? 1 : 0, 4);
}

bool grouptalk_publish(BrokerContext &context, std::string_view topic, std::span<const uint8_t> payload) {
    if (!context.namespaces.provisioned()) {
        tul_log_warning(kTag, "Dropping packet as crypto is not ready\n");
        return true;
    }
    if (!valid_topic(topic)) {
        tul_log_error(kTag, "Topic '%.*s' is not a valid grouptalk topic\n", static_cast<int>(topic.size()),
                      topic.data());
        return false;
    }
    if (topic.starts_with('#'))
        return true;
    if (topic == kMeshMemberListTopic) {
        // Only the mesh speaks for the member list.
        tul_log_warning(kTag, "Dropping a client publish on the member list topic\n");
        return true;
    }
    context.deliver(topic, payload);
    forward(context, topic, payload);
    return true;
}

bool grouptalk_member_publish(BrokerContext &context, std::string_view name, std::span<const uint8_t> topic,
                              std::span<const uint8_t> payload) {
    // Topic and payload must both decrypt before anything is delivered, so subscribers never see
    // half a message.
    std::vector<uint8_t> topic_plain;
    if (!context.namespaces.decrypt(name, topic, topic_plain)) {
        tul_log_error(kTag, "Could not decrypt the topic\n");
        return false;
    }
    std::vector<uint8_t> payload_plain;
    if (!context.namespaces.decrypt(name, payload, payload_plain)) {
        tul_log_error(kTag, "Could not decrypt the payload\n");
        return false;
    }
    context.deliver(std::string_view(reinterpret_cast<const char *>(topic_plain.data()), topic_plain.size()),
                    payload_plain);
    return true;
}
