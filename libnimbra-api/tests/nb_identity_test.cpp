// The nb-identity program's images byte by byte against the layout, and its
// refusals of bad arguments.
#include "identity_tool.h"

#include <gtest/gtest.h>

#include <temp_dir.hpp>

#include <string>
#include <vector>

namespace {

using nbtest::Bytes;

constexpr std::size_t kImage = 65536;

// The factory layout, written out here once more so that the tool is held
// to it independently of the library.
Bytes erased() { return Bytes(kImage, 0xFF); }

void place(Bytes &image, std::size_t offset, std::size_t length, const std::string &text) {
    ASSERT_LE(text.size(), length);
    std::fill_n(image.begin() + static_cast<std::ptrdiff_t>(offset), length, 0x00);
    std::copy(text.begin(), text.end(), image.begin() + static_cast<std::ptrdiff_t>(offset));
}

class NbIdentity : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(scratch_.ok());
        out_ = scratch_.file("image.bin");
        pem_ = scratch_.file("firmware.pem");
        nbtest::write_text(pem_, "-----BEGIN PUBLIC KEY-----\nMIIBIjAN\n-----END PUBLIC KEY-----\n");
    }

    std::vector<std::string> factory(std::vector<std::string> extra = {}) const {
        std::vector<std::string> arguments{
            "factory",          "--out",        out_,       "--type-id",           "orvhw002", "--device-id",
            "0a1b2c3d",         "--device-key", "devkey-1", "--firmware-key-file", pem_,       "--mac",
            "02:00:00:aa:bb:cc"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return arguments;
    }

    nbtest::ToolRun run(const std::vector<std::string> &arguments) const {
        return nbtest::run_nb_identity(arguments, scratch_.str());
    }

    Bytes expected_factory(const std::string &oem1, const std::string &oem2) const {
        Bytes image = erased();
        place(image, 0xC000, 8, "orvhw002");
        place(image, 0xC008, 8, "0a1b2c3d");
        place(image, 0xC010, 512, "devkey-1");
        place(image, 0xC210, 1024, "-----BEGIN PUBLIC KEY-----\nMIIBIjAN\n-----END PUBLIC KEY-----\n");
        place(image, 0xC610, 1024, oem1);
        place(image, 0xCA10, 1024, oem2);
        const unsigned char mac[] = {0x02, 0x00, 0x00, 0xAA, 0xBB, 0xCC};
        std::copy(std::begin(mac), std::end(mac), image.begin() + 0xE000);
        return image;
    }

    test_support::TempDir scratch_{"nb-identity"};
    std::string out_;
    std::string pem_;
};

TEST_F(NbIdentity, FactoryImageHoldsEachFieldAtItsOffset) {
    struct Case {
        const char *what;
        std::vector<std::string> options;
        std::string oem1;
        std::string oem2;
    };
    const Case cases[] = {
        {"no OEM data", {}, "", ""},
        {"serial in OEM data 1", {"--serial", "QVX1234567"}, "QVX1234567", ""},
        {"serial after OEM text",
         {"--serial", "QVX1234567", "--oem1", "HW rev 2", "--oem2", "batch 7"},
         "HW rev 2\nQVX1234567",
         "batch 7"},
        {"serial in OEM data 2",
         {"--serial", "QVX7654321", "--serial-in-oem2", "--oem1", "HW rev 2"},
         "HW rev 2",
         "QVX7654321"},
        {"full OEM fields",
         {"--oem1", std::string(1024, 'a'), "--oem2=" + std::string(1024, 'b')},
         std::string(1024, 'a'),
         std::string(1024, 'b')},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto result = run(factory(c.options));
        ASSERT_EQ(result.status, 0) << result.error_output;
        const Bytes image = nbtest::read_bytes(out_);
        ASSERT_EQ(image.size(), kImage);
        EXPECT_EQ(image, expected_factory(c.oem1, c.oem2));
    }
}

TEST_F(NbIdentity, FieldsAtTheirLimits) {
    const std::string key(512, 'k');
    const std::string pem(1024, 'p');
    nbtest::write_text(pem_, pem);
    auto result = run({"factory", "--out", out_, "--type-id", "ORVHW001", "--device-id", "FFFFFFFF", "--device-key",
                       key, "--firmware-key-file", pem_, "--mac", "FF:fe:00:01:9A:b0", "--serial", "QVX123456789012"});
    ASSERT_EQ(result.status, 0) << result.error_output;
    Bytes expected = erased();
    place(expected, 0xC000, 8, "ORVHW001");
    place(expected, 0xC008, 8, "FFFFFFFF");
    place(expected, 0xC010, 512, key);
    place(expected, 0xC210, 1024, pem);
    place(expected, 0xC610, 1024, "QVX123456789012");
    place(expected, 0xCA10, 1024, "");
    const unsigned char mac[] = {0xFF, 0xFE, 0x00, 0x01, 0x9A, 0xB0};
    std::copy(std::begin(mac), std::end(mac), expected.begin() + 0xE000);
    EXPECT_EQ(nbtest::read_bytes(out_), expected);
}

TEST_F(NbIdentity, WritableImage) {
    auto result = run({"writable", "--out", out_});
    ASSERT_EQ(result.status, 0) << result.error_output;
    EXPECT_EQ(nbtest::read_bytes(out_), erased());

    const std::string private_key =
        "-----BEGIN OPENSSH PRIVATE KEY-----\nb3Blbg==\n-----END OPENSSH PRIVATE KEY-----\n";
    const std::string public_key(4096, 's');
    nbtest::write_text(scratch_.file("id"), private_key);
    nbtest::write_text(scratch_.file("id.pub"), public_key);
    result = run({"writable", "--out", out_, "--ssh-private-key-file", scratch_.file("id"), "--ssh-public-key-file",
                  scratch_.file("id.pub"), "--nimbra-active", "off"});
    ASSERT_EQ(result.status, 0) << result.error_output;
    Bytes expected = erased();
    place(expected, 0x1000, 4096, private_key);
    place(expected, 0x2000, 4096, public_key);
    expected[0x3000] = 0x00;
    EXPECT_EQ(nbtest::read_bytes(out_), expected);

    result = run({"writable", "--out", out_, "--nimbra-active", "on"});
    ASSERT_EQ(result.status, 0) << result.error_output;
    EXPECT_EQ(nbtest::read_bytes(out_), erased());
}

TEST_F(NbIdentity, BadUsageExitsTwoAndWritesNothing) {
    const std::string long_key_file = scratch_.file("long.pem");
    nbtest::write_text(long_key_file, std::string(1025, 'p'));
    const std::string nul_file = scratch_.file("nul.pem");
    nbtest::write_bytes(nul_file, {'a', 0, 'b'});
    const std::string empty_file = scratch_.file("empty.pem");
    nbtest::write_text(empty_file, "");
    const std::string long_ssh_file = scratch_.file("long.pub");
    nbtest::write_text(long_ssh_file, std::string(4097, 's'));

    auto without = [&](const std::string &option) {
        auto arguments = factory();
        for (auto it = arguments.begin(); it != arguments.end(); ++it) {
            if (*it == option) {
                arguments.erase(it, it + 2);
                break;
            }
        }
        return arguments;
    };
    auto replaced = [&](const std::string &option, const std::string &value) {
        auto arguments = factory();
        for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
            if (arguments[i] == option) {
                arguments[i + 1] = value;
            }
        }
        return arguments;
    };

    struct Case {
        std::vector<std::string> arguments;
        std::string message;
    };
    const Case cases[] = {
        {{}, "missing the image kind"},
        {{"flash", "--out", out_}, "unknown image kind 'flash'"},
        {factory({"--colour", "red"}), "unknown option '--colour'"},
        {{"writable", "--out", out_, "--mac", "02:00:00:aa:bb:cc"}, "unknown option '--mac' for 'writable'"},
        {factory({"stray"}), "unexpected argument 'stray'"},
        {factory({"--oem1"}), "option '--oem1' needs a value"},
        {factory({"--oem1", "a", "--oem1", "b"}), "given twice"},
        {factory({"--serial-in-oem2=yes", "--serial", "QVX1"}), "'--serial-in-oem2' takes no value"},
        {without("--out"), "missing option '--out'"},
        {without("--type-id"), "missing option '--type-id'"},
        {without("--device-id"), "missing option '--device-id'"},
        {without("--device-key"), "missing option '--device-key'"},
        {without("--firmware-key-file"), "missing option '--firmware-key-file'"},
        {without("--mac"), "missing option '--mac'"},
        {replaced("--type-id", "orvhw02"), "'--type-id' must have exactly 8 characters, not 7"},
        {replaced("--type-id", "orvhw0002"), "'--type-id' must have exactly 8 characters, not 9"},
        {replaced("--type-id", "orv hw02"), "'--type-id' must be visible ASCII"},
        {replaced("--device-id", "0a1b2c3"), "'--device-id' must have exactly 8 characters, not 7"},
        {replaced("--device-key", std::string(513, 'k')), "'--device-key' has 513 characters; at most 512 fit"},
        {replaced("--device-key", ""), "'--device-key' must not be empty"},
        {replaced("--device-key", "key\nline"), "'--device-key' must be printable"},
        {replaced("--firmware-key-file", scratch_.file("absent.pem")), "cannot read the file of '--firmware-key-file'"},
        {replaced("--firmware-key-file", long_key_file), "is longer than 1024 bytes"},
        {replaced("--firmware-key-file", nul_file), "contains a NUL byte"},
        {replaced("--firmware-key-file", empty_file), "is empty"},
        {replaced("--mac", "02:00:00:aa:bb"), "'--mac' must be six hexadecimal bytes"},
        {replaced("--mac", "02:00:00:aa:bb:cc:dd"), "'--mac' must be six hexadecimal bytes"},
        {replaced("--mac", "02-00-00-aa-bb-cc"), "'--mac' must be six hexadecimal bytes"},
        {replaced("--mac", "0g:00:00:aa:bb:cc"), "'--mac' must be six hexadecimal bytes"},
        {replaced("--mac", "2:000:00:aa:bb:cc"), "'--mac' must be six hexadecimal bytes"},
        {replaced("--mac", "02:00:00:aa:bb:c "), "'--mac' must be six hexadecimal bytes"},
        {factory({"--serial", "QXV1234567"}), "'--serial' must start with QVX"},
        {factory({"--serial", ""}), "'--serial' must start with QVX"},
        {factory({"--serial", "QVX1234567890123"}), "'--serial' has 16 characters; at most 15 fit"},
        {factory({"--serial", "QVX12 34"}), "'--serial' must be visible ASCII"},
        {factory({"--serial-in-oem2"}), "'--serial-in-oem2' needs '--serial'"},
        {factory({"--oem2", std::string(1025, 'o')}), "'--oem2' has 1025 characters; at most 1024 fit"},
        {factory({"--oem1", std::string(1014, 'o'), "--serial", "QVX1234567"}),
         "'--oem1' has 1025 characters; at most 1024 fit"},
        {{"writable", "--out", out_, "--nimbra-active", "yes"}, "'--nimbra-active' must be on or off"},
        {{"writable", "--out", out_, "--ssh-public-key-file", long_ssh_file}, "is longer than 4096 bytes"},
        {{"writable"}, "missing option '--out'"},
    };
    for (const auto &c : cases) {
        std::string shown;
        for (const auto &argument : c.arguments) {
            shown += argument.size() > 40 ? argument.substr(0, 40) + "... " : argument + " ";
        }
        SCOPED_TRACE(shown);
        auto result = run(c.arguments);
        EXPECT_EQ(result.status, 2);
        EXPECT_NE(result.error_output.find("nb-identity: "), std::string::npos) << result.error_output;
        EXPECT_NE(result.error_output.find(c.message), std::string::npos) << result.error_output;
        EXPECT_FALSE(nbtest::file_exists(out_));
    }
}

TEST_F(NbIdentity, UnwritableOutputExitsOne) {
    auto result = run({"writable", "--out", scratch_.file("no/such/dir/image.bin")});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.error_output.find("nb-identity: could not write "), std::string::npos)
        << result.error_output;
}

TEST_F(NbIdentity, HelpExitsZero) {
    EXPECT_EQ(run({"--help"}).status, 0);
    EXPECT_FALSE(nbtest::file_exists(out_));
}

} // namespace
