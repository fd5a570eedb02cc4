// The writable partition's getters and setters on images the nb-identity
// program wrote.
#include "identity_tool.h"

#include <libnimbra-api/device.h>
#include <libnimbra-api/error.h>

#include <gtest/gtest.h>

#include <temp_dir.hpp>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

using nbtest::Bytes;

constexpr std::size_t kPartition = 0x10000;
constexpr std::size_t kPrivateOffset = 0x1000;
constexpr std::size_t kPublicOffset = 0x2000;
constexpr std::size_t kFlagOffset = 0x3000;
constexpr std::size_t kKeyField = 4096;

const std::string kPrivateKey = "-----BEGIN OPENSSH PRIVATE KEY-----\n" + nbtest::filler(70, 'b') + "\n" +
                                nbtest::filler(70, 'c') + "\n" + nbtest::filler(30, 'd') +
                                "\n-----END OPENSSH PRIVATE KEY-----\n";
const std::string kPublicKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGx0ZXN0a2V5Zm9ydGhlY29ubmVjdG9y connector@orvo";

// Reads a key through a buffer with room to spare, checking the spare part
// stays untouched.
std::string get_key(bool (*get)(char *), bool *ok = nullptr) {
    std::vector<char> buffer(NB_DEVICE_SSH_KEY_SIZE + 32, '#');
    bool got = get(buffer.data());
    if (ok != nullptr) {
        *ok = got;
    }
    for (std::size_t i = NB_DEVICE_SSH_KEY_SIZE; i < buffer.size(); ++i) {
        EXPECT_EQ(buffer[i], '#') << "wrote past the key buffer at " << i;
    }
    EXPECT_EQ(buffer[NB_DEVICE_SSH_KEY_SIZE - 1], '\0');
    return buffer.data();
}

Bytes with_field(Bytes image, std::size_t offset, const Bytes &field) {
    std::copy(field.begin(), field.end(), image.begin() + static_cast<std::ptrdiff_t>(offset));
    return image;
}

Bytes key_block(const std::string &key) {
    Bytes block(kKeyField, 0);
    std::copy(key.begin(), key.end(), block.begin());
    return block;
}

void expect_success() {
    EXPECT_EQ(nb_error_code, 0);
    EXPECT_STREQ(nb_error_message, "");
}

void expect_error(int32_t code, const char *message) {
    EXPECT_EQ(nb_error_code, code);
    EXPECT_STREQ(nb_error_message, message);
}

class WritablePartition : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(scratch_.ok());
        image_ = scratch_.file("mtd1.img");
        nb_device_set_flash_paths(image_.c_str(), scratch_.file("mtd2.img").c_str());
    }
    void TearDown() override { nb_device_set_flash_paths(nullptr, nullptr); }

    void write_image(std::vector<std::string> options = {}) {
        std::vector<std::string> arguments{"writable", "--out", image_};
        arguments.insert(arguments.end(), options.begin(), options.end());
        auto run = nbtest::run_nb_identity(arguments, scratch_.str());
        ASSERT_EQ(run.status, 0) << run.error_output;
    }

    void write_image_with_keys() {
        nbtest::write_text(scratch_.file("id"), kPrivateKey);
        nbtest::write_text(scratch_.file("id.pub"), kPublicKey);
        write_image({"--ssh-private-key-file", scratch_.file("id"), "--ssh-public-key-file", scratch_.file("id.pub")});
    }

    Bytes image() const { return nbtest::read_bytes(image_); }

    test_support::TempDir scratch_{"nb-identity"};
    std::string image_;
};

TEST_F(WritablePartition, ErasedFlagReadsEnabledAndToolFlagsAgree) {
    write_image();
    nb_error_code = 99;
    EXPECT_TRUE(nb_device_get_nimbra_active());
    expect_success();

    write_image({"--nimbra-active", "off"});
    EXPECT_FALSE(nb_device_get_nimbra_active());
    expect_success();
    write_image({"--nimbra-active", "on"});
    EXPECT_TRUE(nb_device_get_nimbra_active());
}

TEST_F(WritablePartition, KeysWrittenByTheToolReadBack) {
    write_image_with_keys();
    bool ok = false;
    EXPECT_EQ(get_key(nb_device_get_ssh_private_key, &ok), kPrivateKey);
    EXPECT_TRUE(ok);
    expect_success();
    EXPECT_EQ(get_key(nb_device_get_ssh_public_key, &ok), kPublicKey);
    EXPECT_TRUE(ok);
    expect_success();
}

TEST_F(WritablePartition, FlagRoundTripKeepsTheKeysAndEveryOtherByte) {
    write_image_with_keys();
    const Bytes before = image();
    for (bool active : {false, true, false}) {
        SCOPED_TRACE(active);
        EXPECT_TRUE(nb_device_set_nimbra_active(active)) << nb_error_message;
        expect_success();
        EXPECT_EQ(nb_device_get_nimbra_active(), active);
        EXPECT_EQ(get_key(nb_device_get_ssh_private_key), kPrivateKey);
        EXPECT_EQ(get_key(nb_device_get_ssh_public_key), kPublicKey);
        // Enabled is stored as 0xFF, the value of erased flash.
        EXPECT_EQ(image(), with_field(before, kFlagOffset, {static_cast<unsigned char>(active ? 0xFF : 0x00)}));
    }
}

// On a partition full of data, each write changes its field and nothing else.
TEST_F(WritablePartition, EachWriteChangesOnlyItsField) {
    const std::string short_key = "ssh-rsa AAAAB3 short";
    struct Case {
        const char *what;
        std::function<bool()> write;
        std::size_t offset;
        Bytes field;
    };
    const Case cases[] = {
        {"flag off", [] { return nb_device_set_nimbra_active(false); }, kFlagOffset, {0x00}},
        {"flag on", [] { return nb_device_set_nimbra_active(true); }, kFlagOffset, {0xFF}},
        {"private key", [] { return nb_device_set_ssh_private_key(kPrivateKey.c_str()); }, kPrivateOffset,
         key_block(kPrivateKey)},
        {"public key", [] { return nb_device_set_ssh_public_key(kPublicKey.c_str()); }, kPublicOffset,
         key_block(kPublicKey)},
        {"empty public key", [] { return nb_device_set_ssh_public_key(""); }, kPublicOffset, key_block("")},
        {"short key over data", [&] { return nb_device_set_ssh_private_key(short_key.c_str()); }, kPrivateOffset,
         key_block(short_key)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes before = nbtest::pattern(kPartition);
        nbtest::write_bytes(image_, before);
        EXPECT_TRUE(c.write()) << nb_error_message;
        expect_success();
        EXPECT_EQ(image(), with_field(before, c.offset, c.field));
    }
}

// Only the 64 KiB that are read are erased and written back.
TEST_F(WritablePartition, BytesBeyondThePartitionImageSurvive) {
    const Bytes before = nbtest::pattern(2 * kPartition);
    nbtest::write_bytes(image_, before);
    ASSERT_TRUE(nb_device_set_nimbra_active(false)) << nb_error_message;
    EXPECT_EQ(image(), with_field(before, kFlagOffset, {0x00}));
}

TEST_F(WritablePartition, KeyLengthLimit) {
    struct Case {
        const char *what;
        bool (*set)(const char *);
        bool (*get)(char *);
        const char *too_long;
    };
    const Case cases[] = {
        {"private", nb_device_set_ssh_private_key, nb_device_get_ssh_private_key,
         "The private key length (4097) is larger than the maximum length (4096)"},
        {"public", nb_device_set_ssh_public_key, nb_device_get_ssh_public_key,
         "The public key length (4097) is larger than the maximum length (4096)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        write_image_with_keys();
        const std::string longest = nbtest::filler(4096, 'L');
        EXPECT_TRUE(c.set(longest.c_str())) << nb_error_message;
        expect_success();
        EXPECT_EQ(get_key(c.get), longest);

        const Bytes stored = image();
        const std::string too_long = nbtest::filler(4097, 'M');
        EXPECT_FALSE(c.set(too_long.c_str()));
        expect_error(4, c.too_long);
        EXPECT_EQ(image(), stored);
    }
}

TEST_F(WritablePartition, KeypairStoresBothOrNeither) {
    write_image({"--nimbra-active", "off"});
    ASSERT_TRUE(nb_device_set_ssh_keypair(kPrivateKey.c_str(), kPublicKey.c_str())) << nb_error_message;
    expect_success();
    EXPECT_EQ(get_key(nb_device_get_ssh_private_key), kPrivateKey);
    EXPECT_EQ(get_key(nb_device_get_ssh_public_key), kPublicKey);
    EXPECT_FALSE(nb_device_get_nimbra_active());

    const Bytes stored = image();
    const std::string too_long = nbtest::filler(5000, 'N');
    EXPECT_FALSE(nb_device_set_ssh_keypair("new private", too_long.c_str()));
    expect_error(4, "The public key length (5000) is larger than the maximum length (4096)");
    EXPECT_EQ(image(), stored);
    EXPECT_FALSE(nb_device_set_ssh_keypair(too_long.c_str(), "new public"));
    expect_error(4, "The private key length (5000) is larger than the maximum length (4096)");
    EXPECT_EQ(image(), stored);
}

TEST_F(WritablePartition, MissingImageFailsReadsAndWrites) {
    nb_error_code = 0;
    EXPECT_FALSE(nb_device_get_nimbra_active());
    expect_error(3, "Could not open the device flash for reading");
    bool ok = true;
    EXPECT_EQ(get_key(nb_device_get_ssh_public_key, &ok), "");
    EXPECT_FALSE(ok);
    expect_error(3, "Could not open the device flash for reading");

    const std::function<bool()> writes[] = {
        [] { return nb_device_set_nimbra_active(true); },
        [] { return nb_device_set_ssh_private_key("k"); },
        [] { return nb_device_set_ssh_public_key("k"); },
        [] { return nb_device_set_ssh_keypair("k", "k"); },
    };
    for (const auto &write : writes) {
        nb_error_code = 0;
        EXPECT_FALSE(write());
        expect_error(3, "Could not open the device flash for writing");
    }
    EXPECT_FALSE(nbtest::file_exists(image_));
}

TEST_F(WritablePartition, TruncatedImageIsNeitherReadPastNorRewritten) {
    write_image_with_keys();
    std::filesystem::resize_file(image_, kFlagOffset + 1);
    const Bytes truncated = image();

    EXPECT_TRUE(nb_device_get_nimbra_active());
    EXPECT_EQ(get_key(nb_device_get_ssh_public_key), kPublicKey);
    EXPECT_FALSE(nb_device_set_nimbra_active(false));
    expect_error(3, "Could not read the MTD flash partition into the buffer");
    EXPECT_FALSE(nb_device_set_ssh_public_key("k"));
    expect_error(3, "Could not read the MTD flash partition into the buffer");
    EXPECT_EQ(image(), truncated);

    std::filesystem::resize_file(image_, kFlagOffset);
    EXPECT_FALSE(nb_device_get_nimbra_active());
    expect_error(3, "Could not read from device flash");
    std::filesystem::resize_file(image_, kPublicOffset + 100);
    bool ok = true;
    EXPECT_EQ(get_key(nb_device_get_ssh_public_key, &ok), "");
    EXPECT_FALSE(ok);
    expect_error(3, "Could not read from device flash");
    EXPECT_EQ(get_key(nb_device_get_ssh_private_key, &ok), kPrivateKey);
    EXPECT_TRUE(ok);
}

TEST_F(WritablePartition, SuccessClearsAnEarlierError) {
    write_image();
    EXPECT_FALSE(nb_device_set_ssh_public_key(nbtest::filler(4097).c_str()));
    ASSERT_EQ(nb_error_code, 4);
    EXPECT_TRUE(nb_device_set_ssh_public_key(kPublicKey.c_str()));
    expect_success();

    nb_device_set_flash_paths(scratch_.file("absent.img").c_str(), nullptr);
    EXPECT_FALSE(nb_device_get_nimbra_active());
    ASSERT_EQ(nb_error_code, 3);
    nb_device_set_flash_paths(image_.c_str(), nullptr);
    EXPECT_TRUE(nb_device_get_nimbra_active());
    expect_success();
}

class WritablePathFromEnvironment : public WritablePartition {
  protected:
    void TearDown() override {
        unsetenv("NB_MTD1_PATH");
        WritablePartition::TearDown();
    }
};

TEST_F(WritablePathFromEnvironment, WritesGoWhereTheEnvironmentSays) {
    write_image();
    setenv("NB_MTD1_PATH", image_.c_str(), 1);
    nb_device_set_flash_paths(nullptr, nullptr);
    ASSERT_TRUE(nb_device_set_nimbra_active(false)) << nb_error_message;
    EXPECT_EQ(image()[kFlagOffset], 0x00);
}

} // namespace
