// Publications of the local clients: which are dropped, which close the
// connection, and what the members receive (checked by decrypting with the
// openssl command); and publications arriving from members.
#include "broker/grouptalk_publish.h"
#include "broker_fixture.h"
#include "crypto/namespace_cipher.h"
#include "mesh/mesh_packet.h"

namespace {

using Bytes = std::vector<uint8_t>;

class GrouptalkPublish : public BrokerFixture {
  protected:
    // True means that the client's connection stays open. It does not mean delivery, which the
    // tests read from `delivered` and `sent`.
    bool publish(const std::string &topic, const std::string &payload) {
        return grouptalk_publish(context, topic, bytes_of(payload));
    }

    // Decrypts with the openssl program, so that an error shared by the project's own encryption
    // and decryption cannot hide. Only the key derivation is the project's. The name "test" is
    // arbitrary: packets of different namespaces are opened with it, so the key text alone has to
    // decide the key.
    std::string openssl_decrypt(const char *key_text, std::span<const uint8_t> cipher) {
        NamespaceKey derived;
        EXPECT_TRUE(namespace_derive_key("test", key_text, derived));
        write_text(dir.file("cipher"), std::string(cipher.begin(), cipher.end()));
        run_command("openssl enc -d -aes-256-cbc -K " + hex(derived.key) + " -iv " + hex(derived.iv) + " -in " +
                    dir.file("cipher") + " -out " + dir.file("plain"));
        return read_text(dir.file("plain"));
    }
};

// Reads a big-endian number: bytes 00 00 00 26 give 38. The caller must make sure that `at + 3` is
// inside the packet.
uint32_t be32(const Bytes &bytes, size_t at) {
    return uint32_t{bytes[at]} << 24 | uint32_t{bytes[at + 1]} << 16 | uint32_t{bytes[at + 2]} << 8 | bytes[at + 3];
}

} // namespace

TEST_F(GrouptalkPublish, NamespaceIsTheFourCharactersAfterAnOptionalSlash) {
    EXPECT_EQ(grouptalk_namespace_of("/DBTK/sql"), "DBTK");
    EXPECT_EQ(grouptalk_namespace_of("OLEP/access"), "OLEP");
    EXPECT_EQ(grouptalk_namespace_of("abcde"), "abcd");
}

// provision() is not called here, so there is no default key to encrypt with.
TEST_F(GrouptalkPublish, DroppedUntilProvisioned) {
    EXPECT_TRUE(publish("/OLEP/access", "x")) << "the connection stays";
    EXPECT_TRUE(log.wrote("Dropping packet as crypto is not ready"));
    // Even a topic that would close the connection once provisioned.
    EXPECT_TRUE(publish("ab", "x"));
    EXPECT_TRUE(delivered.empty());
}

TEST_F(GrouptalkPublish, TopicLengthsAndTheHashPrefix) {
    provision();
    struct Case {
        const char *topic;
        bool stays;
        bool delivered;
    };
    // At least five characters are needed, not counting a leading slash: "abcde" passes, while
    // "/abcd" closes the connection although it has five with the slash. A long enough topic
    // starting with '#' is dropped quietly, but "#" alone still closes, so the length has to be
    // checked before the prefix.
    const Case cases[] = {
        {"", false, false},      {"abcd", false, false},   {"/abcd", false, false}, {"abcde", true, true},
        {"/abcde", true, true},  {"#abcd", true, false},   {"#", false, false},     {"/", false, false},
        {"$SYS/other", true, true},
    };
    for (const Case &c : cases) {
        delivered.clear();
        EXPECT_EQ(publish(c.topic, "p"), c.stays) << c.topic;
        EXPECT_EQ(delivered.size(), c.delivered ? 1u : 0u) << c.topic;
        if (!c.stays) {
            EXPECT_TRUE(log.wrote(std::string("Topic '") + c.topic + "' is not a valid grouptalk topic")) << c.topic;
        }
    }
}

TEST_F(GrouptalkPublish, ConnectedMembersGetTheEncryptedPublication) {
    provision("default key");
    ASSERT_TRUE(namespaces.add("OLEP", "olep key"));
    for (const char *peer : {"mod-b", "mod-c", "mod-d"})
        ASSERT_TRUE(members.add(member_record(peer, 2002, 0, 1, "")));
    set_state("mod-b", kMemberConnected);
    set_state("mod-d", kMemberConnected);
    // This peer is stored but not connected, so two packets are expected for three peers.
    set_state("mod-c", kMemberConnecting);

    ASSERT_TRUE(publish("/OLEP/access", R"({"code":"1234"})"));
    EXPECT_EQ(delivered, (std::vector<Message>{{"/OLEP/access", R"({"code":"1234"})"}}));
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].first, "mod-b");
    EXPECT_EQ(sent[1].first, "mod-d");
    EXPECT_EQ(sent[0].second, sent[1].second);

    const Bytes &packet = sent[0].second;
    // The fixed part is 11 bytes: type 1, length 4, namespace 4, topic length 2. The length field
    // leaves out the first five bytes. Here the 12-byte topic and the 15-byte payload each encrypt
    // to 16 bytes, so the packet has 43 bytes and the field holds 38.
    ASSERT_GE(packet.size(), 11u);
    EXPECT_EQ(packet[0], kMeshPublish);
    EXPECT_EQ(be32(packet, 1), packet.size() - 5);
    EXPECT_EQ(std::string(packet.begin() + 5, packet.begin() + 9), "OLEP");
    const size_t topic_length = size_t{packet[9]} << 8 | packet[10];
    // Checked before the spans are built, since a span does not check its own bounds and the
    // payload size would wrap below zero.
    ASSERT_LE(11 + topic_length, packet.size());
    const std::span<const uint8_t> topic(packet.data() + 11, topic_length);
    const std::span<const uint8_t> payload(packet.data() + 11 + topic_length, packet.size() - 11 - topic_length);
    EXPECT_EQ(openssl_decrypt("olep key", topic), "/OLEP/access");
    EXPECT_EQ(openssl_decrypt("olep key", payload), R"({"code":"1234"})");

    // A namespace that is not stored travels under the default key.
    sent.clear();
    ASSERT_TRUE(publish("DBTK/sql", ""));
    ASSERT_EQ(sent.size(), 2u);
    const Bytes &other = sent[0].second;
    EXPECT_EQ(std::string(other.begin() + 5, other.begin() + 9), "DBTK");
    const size_t other_topic = size_t{other[9]} << 8 | other[10];
    EXPECT_EQ(openssl_decrypt("default key", std::span(other.data() + 11, other_topic)), "DBTK/sql");
    EXPECT_EQ(other.size(), 11 + other_topic + 16) << "an empty payload is one block of padding";
}

TEST_F(GrouptalkPublish, MemberPublicationsAreDecryptedAndDelivered) {
    provision("default key");
    // No key is stored for "OLEP", so the receiver has to fall back to the default key, and the
    // sender encrypts with that one.
    NamespaceCipher sender;
    ASSERT_TRUE(sender.init("****", "default key"));
    Bytes topic;
    Bytes payload;
    ASSERT_TRUE(sender.encrypt(bytes_of("/OLEP/passage"), topic));
    ASSERT_TRUE(sender.encrypt(bytes_of("open"), payload));

    ASSERT_TRUE(grouptalk_member_publish(context, "OLEP", topic, payload));
    EXPECT_EQ(delivered, (std::vector<Message>{{"/OLEP/passage", "open"}}));
    EXPECT_TRUE(sent.empty()) << "what comes from the group is not sent back";

    // One byte less leaves 15 of 16, which is not a whole AES block, so decryption has to fail.
    // The payload is cut separately, with a good topic, to reach the second error.
    Bytes cut(topic.begin(), topic.end() - 1);
    EXPECT_FALSE(grouptalk_member_publish(context, "OLEP", cut, payload));
    EXPECT_TRUE(log.wrote("Could not decrypt the topic"));
    Bytes wrong(payload.begin(), payload.end() - 1);
    EXPECT_FALSE(grouptalk_member_publish(context, "OLEP", topic, wrong));
    EXPECT_TRUE(log.wrote("Could not decrypt the payload"));
}
