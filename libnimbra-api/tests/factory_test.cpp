// The factory partition's getters on images the nb-identity program wrote.
#include "identity_tool.h"

#include <libnimbra-api/device.h>
#include <libnimbra-api/error.h>

#include <gtest/gtest.h>

#include <temp_dir.hpp>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using nbtest::Bytes;

// The getter has to return this text unchanged, line feeds included, the last one too.
const std::string kFirmwareKey = "-----BEGIN PUBLIC KEY-----\n"
                                 "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAt0fYUfGd+j0ECT6RjxTT\n"
                                 "4V0Fc3Vaffi4zqs8VL1soZygk1rbIetz7J+kHqi3wNixNH1tAOjOzVEmy6iIgQBQ\n"
                                 "vhflTTIQtClinnSnJORNWrz9/Lhrn/ffWk1qwPrjBMljC4LZRHkYafAZyUTpzvRM\n"
                                 "QLerUttjOo6kO/cY+Mwi8diouEJwDf3wmNpN1QbRq8/jF5POpIUNbqp4ZZrggCLY\n"
                                 "cNv+oV8R7MgGef8bzOySO1H3KA/je7sB6dTB0dDhNnYOd6Qbg9IREomUIqK5qKna\n"
                                 "2ReuA3qrT2upY5svQTJ4fJshMyPp2DEIx2eJ9P1C6LQPr6UhIvw/3JisbJdPBIfQ\n"
                                 "6wIDAQAB\n"
                                 "-----END PUBLIC KEY-----\n";

// As long as the device key field, so that no room is left in it for a terminator.
const std::string kDeviceKey = nbtest::filler(512, 'K');

// Ties a getter to the buffer size it may use, so that one helper can check them all alike.
struct Getter {
    const char *name;
    bool (*get)(char *);
    std::size_t size;
};

const Getter kTypeId{"type id", nb_device_get_type_id, NB_DEVICE_TYPE_ID_SIZE};
const Getter kDeviceId{"device id", nb_device_get_device_id, NB_DEVICE_ID_SIZE};
const Getter kDeviceKeyGetter{"device key", nb_device_get_device_key, NB_DEVICE_KEY_SIZE};
const Getter kFirmwareKeyGetter{"firmware key", nb_device_get_firmware_key, NB_DEVICE_FIRMWARE_KEY_SIZE};
const Getter kOem1{"OEM data 1", nb_device_get_oem_data1, NB_DEVICE_OEM_DATA_SIZE};
const Getter kOem2{"OEM data 2", nb_device_get_oem_data2, NB_DEVICE_OEM_DATA_SIZE};
const Getter kMac{"MAC", nb_device_get_mac, NB_DEVICE_MAC_SIZE};
const Getter kSerial{"serial number", nb_device_get_serial_number, NB_DEVICE_SERIAL_NUMBER_SIZE};

// Differs from both the prefill and zero, so neither a terminator nor leftover prefill can pass
// for an untouched byte.
constexpr unsigned char kCanary = 0xA5;
constexpr std::size_t kSlack = 64;

// Calls a getter on a buffer larger than it is allowed to touch and checks
// that it kept to its documented size.
struct Reading {
    bool ok = false;
    std::string text;
    // True if a zero byte lies within the getter's own size.
    bool terminated = false;
};

// The prefill must not be zero: a getter that wrote nothing would then seem to have returned an
// empty, terminated text.
Reading read_with(const Getter &getter, unsigned char prefill = 'x') {
    std::vector<unsigned char> buffer(getter.size + kSlack, kCanary);
    std::memset(buffer.data(), prefill, getter.size);
    Reading reading;
    reading.ok = getter.get(reinterpret_cast<char *>(buffer.data()));
    for (std::size_t i = getter.size; i < buffer.size(); ++i) {
        EXPECT_EQ(buffer[i], kCanary) << getter.name << " wrote past its buffer at " << i;
    }
    // The search stops at the getter's size. Without a zero byte there, end is that limit,
    // terminated becomes false and text takes the whole buffer, so the canaries never get into it.
    auto end = std::find(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(getter.size), 0);
    reading.terminated = end != buffer.begin() + static_cast<std::ptrdiff_t>(getter.size);
    reading.text.assign(buffer.begin(), end);
    return reading;
}

// Success means more than a true result: code and message must both be cleared.
void expect_success() {
    EXPECT_EQ(nb_error_code, 0);
    EXPECT_STREQ(nb_error_message, "");
}

// The images come from the nb-identity program itself, so these tests check that writer and reader
// agree on the layout. The flash paths outlive a test, which is why TearDown puts them back.
class FactoryImage : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(scratch_.ok());
        key_file_ = scratch_.file("firmware.pem");
        nbtest::write_text(key_file_, kFirmwareKey);
        image_ = scratch_.file("mtd2.img");
        // Only the path is set here. No image exists until write_image runs, which the missing
        // image test depends on.
        nb_device_set_flash_paths(scratch_.file("mtd1.img").c_str(), image_.c_str());
    }
    void TearDown() override { nb_device_set_flash_paths(nullptr, nullptr); }

    // The options common to the images of this fixture. The MAC mixes upper and lower case because
    // the getter is expected to return lower case.
    std::vector<std::string> base_arguments() const {
        return {"factory",          "--out",        image_,     "--type-id",           "orvhw002", "--device-id",
                "0a1b2c3d",         "--device-key", kDeviceKey, "--firmware-key-file", key_file_,  "--mac",
                "DE:ad:BE:ef:80:0f"};
    }

    // Appends the extra options to the common ones and writes to the same path each time, so a
    // test can call it repeatedly with different options. The assertion ends only this helper, not
    // the test that called it.
    void write_image(std::vector<std::string> extra = {}) {
        auto arguments = base_arguments();
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        auto run = nbtest::run_nb_identity(arguments, scratch_.str());
        ASSERT_EQ(run.status, 0) << run.error_output;
    }

    // resize_file would fill up with zeros if the size were larger than the file, so callers must
    // only go downwards.
    void truncate_image(std::size_t size) { std::filesystem::resize_file(image_, size); }

    test_support::TempDir scratch_{"nb-identity"};
    std::string key_file_;
    std::string image_;
};

TEST_F(FactoryImage, EveryGetterReadsItsField) {
    // The program puts the serial number into OEM data 1, after the given text and a line feed.
    // That is why that getter returns both and the serial number getter finds its marker there.
    write_image({"--serial", "QVX1234567", "--oem1", "HW rev 2", "--oem2", "batch 7"});
    struct Case {
        Getter getter;
        std::string expected;
    };
    const Case cases[] = {
        {kTypeId, "orvhw002"},
        {kDeviceId, "0a1b2c3d"},
        {kDeviceKeyGetter, kDeviceKey},
        {kFirmwareKeyGetter, kFirmwareKey},
        {kOem1, "HW rev 2\nQVX1234567"},
        {kOem2, "batch 7"},
        // High bytes must not come out sign-extended.
        {kMac, "de:ad:be:ef:80:0f"},
        {kSerial, "QVX1234567"},
    };
    for (const auto &c : cases) {
        // A stale code and message are planted so that the getter has to clear them itself.
        nb_error_code = 99;
        std::strcpy(nb_error_message, "stale");
        Reading reading = read_with(c.getter);
        EXPECT_TRUE(reading.ok) << c.getter.name << ": " << nb_error_message;
        EXPECT_EQ(reading.text, c.expected) << c.getter.name;
        EXPECT_TRUE(reading.terminated) << c.getter.name;
        expect_success();
    }
    // The comparison above would also hold for a shorter key; this makes sure that the field was
    // really filled.
    ASSERT_EQ(kDeviceKey.size(), 512u);
}

// Adjacent fields touch: a text that fills its field must end at the field.
TEST_F(FactoryImage, TextsFillingTheirFieldsEndThere) {
    // Each field gets a filler made with a different letter, so a getter running on into the next
    // field returns a text that does not match.
    const std::string firmware_key = nbtest::filler(1024, 'F');
    nbtest::write_text(key_file_, firmware_key);
    const std::string oem1 = nbtest::filler(1024, 'o');
    const std::string oem2 = nbtest::filler(1024, 'p');
    write_image({"--oem1", oem1, "--oem2", oem2});
    EXPECT_EQ(read_with(kDeviceKeyGetter).text, kDeviceKey);
    EXPECT_EQ(read_with(kFirmwareKeyGetter).text, firmware_key);
    EXPECT_EQ(read_with(kOem1).text, oem1);
    EXPECT_EQ(read_with(kOem2).text, oem2);
}

TEST_F(FactoryImage, SerialNumberIsFoundAndCut) {
    struct Case {
        const char *what;
        std::vector<std::string> options;
        std::string expected;
    };
    // 1020 characters and the 4 of "QVX9" make 1024, the whole field. The serial number has no
    // blank after it and must end with the field, although OEM data 2 starts with a marker of its
    // own.
    const std::string tail_of_oem1 = std::string(1020, 'a') + "QVX9";
    // A serial number runs from its marker to the next white space, the field's end or 15
    // characters, whichever comes first. "QVX12345678901234567" has 20 characters and is cut to
    // "QVX123456789012". OEM data 2 counts only if OEM data 1 has no marker.
    const Case cases[] = {
        {"alone in OEM data 1", {"--serial", "QVX1234567"}, "QVX1234567"},
        {"after other OEM text", {"--oem1", "model 2 QVX7654321 rev B"}, "QVX7654321"},
        {"OEM data 2 when 1 has none", {"--oem1", "no marker here", "--oem2", "QVX1234567 more"}, "QVX1234567"},
        {"placed in OEM data 2 by the tool",
         {"--serial", "QVX7777777", "--serial-in-oem2", "--oem1", "HW rev 2"},
         "QVX7777777"},
        {"OEM data 1 wins", {"--oem1", "QVX1111111", "--oem2", "QVX2222222"}, "QVX1111111"},
        {"cut at 15 characters", {"--oem1", "QVX12345678901234567"}, "QVX123456789012"},
        {"exactly 15 characters", {"--oem1", "QVX123456789012 x"}, "QVX123456789012"},
        {"ended by a blank", {"--oem1", "QVX1234 x"}, "QVX1234"},
        {"ended by a tab", {"--oem1", "QVX1234\tx"}, "QVX1234"},
        {"ended by a line feed", {"--oem1", "QVX1234\nx"}, "QVX1234"},
        {"ended by a vertical tab", {"--oem1", "QVX1234\vx"}, "QVX1234"},
        {"ended by a form feed", {"--oem1", "QVX1234\fx"}, "QVX1234"},
        {"ended by a carriage return", {"--oem1", "QVX1234\rx"}, "QVX1234"},
        {"ended by the field's end", {"--oem1", tail_of_oem1, "--oem2", "QVX2222222"}, "QVX9"},
        {"only the marker", {"--oem1", "QVX"}, "QVX"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        write_image(c.options);
        Reading reading = read_with(kSerial);
        EXPECT_TRUE(reading.ok) << nb_error_message;
        EXPECT_EQ(reading.text, c.expected);
        expect_success();
    }
}

TEST_F(FactoryImage, NoSerialNumberIsCodeSixWithAnEmptyBuffer) {
    // No OEM text at all, then near misses: a marker split by a blank, one in lower case and one
    // reversed. The match is exact and case-sensitive.
    for (const auto &options :
         std::vector<std::vector<std::string>>{{}, {"--oem1", "QV X1234567", "--oem2", "qvx1234567 XVQ"}}) {
        write_image(options);
        Reading reading = read_with(kSerial);
        EXPECT_FALSE(reading.ok);
        // The buffer was full of 'x' before, so an empty text shows that the getter terminated it
        // even though it failed.
        EXPECT_EQ(reading.text, "");
        EXPECT_EQ(nb_error_code, 6);
        EXPECT_STREQ(nb_error_message, "No serial number in flash memory");
    }
}

TEST_F(FactoryImage, MissingImageFailsEveryGetterWithCodeThree) {
    // write_image has not been called, so the path set by the fixture leads to no file.
    for (const auto &getter : {kTypeId, kDeviceId, kDeviceKeyGetter, kFirmwareKeyGetter, kOem1, kOem2, kMac, kSerial}) {
        nb_error_code = 0;
        Reading reading = read_with(getter);
        EXPECT_FALSE(reading.ok) << getter.name;
        EXPECT_EQ(reading.text, "") << getter.name;
        EXPECT_EQ(nb_error_code, 3) << getter.name;
        EXPECT_STREQ(nb_error_message, "Could not open the device flash for reading") << getter.name;
    }
}

TEST_F(FactoryImage, TruncatedImageFailsTheFieldsItCuts) {
    write_image({"--serial", "QVX1234567"});
    struct Case {
        std::size_t size;
        // The two lists need not name all getters; a case checks only those it mentions.
        std::vector<Getter> readable;
        std::vector<Getter> cut;
    };
    // A size of 0xC007 keeps offsets 0 to 0xC006. The serial number stands in OEM data 1 and
    // shares its fate: at 0xCE0F it is still found although OEM data 2 is cut, and at 0xC800 both
    // fail.
    const Case cases[] = {
        // Shrinking only: each case cuts more than the one before.
        {0xE005, {kTypeId, kDeviceKeyGetter, kFirmwareKeyGetter, kOem1, kOem2, kSerial}, {kMac}},
        {0xCE0F, {kTypeId, kOem1, kSerial}, {kOem2, kMac}},
        {0xC800, {kTypeId, kDeviceKeyGetter, kFirmwareKeyGetter}, {kOem1, kSerial, kMac}},
        {0xC010, {kTypeId, kDeviceId}, {kDeviceKeyGetter}},
        {0xC007, {}, {kTypeId, kDeviceId}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        // The image is written once and shortened step by step, so the order of the cases matters.
        truncate_image(c.size);
        for (const auto &getter : c.readable) {
            EXPECT_TRUE(read_with(getter).ok) << getter.name << ": " << nb_error_message;
        }
        for (const auto &getter : c.cut) {
            Reading reading = read_with(getter);
            EXPECT_FALSE(reading.ok) << getter.name;
            // A failed read must still leave a terminated, empty text and none of the bytes that
            // could be read.
            EXPECT_TRUE(reading.terminated) << getter.name;
            EXPECT_EQ(reading.text, "") << getter.name;
            EXPECT_EQ(nb_error_code, 3) << getter.name;
            EXPECT_STREQ(nb_error_message, "Could not read from device flash") << getter.name;
        }
    }
}

TEST_F(FactoryImage, SuccessClearsAnEarlierError) {
    write_image({"--serial", "QVX1234567"});
    // The second path is the one these getters read; the first is not needed here.
    nb_device_set_flash_paths(nullptr, scratch_.file("absent.img").c_str());
    EXPECT_FALSE(read_with(kTypeId).ok);
    ASSERT_EQ(nb_error_code, 3);

    // Setting a path clears the error by itself, which is checked before another getter runs.
    EXPECT_TRUE(nb_device_set_flash_paths(nullptr, image_.c_str()));
    expect_success();
    EXPECT_TRUE(read_with(kTypeId).ok);
    expect_success();
}

// For tests that change the environment variable, which would otherwise stay set for later tests
// in the same process.
class FlashPaths : public FactoryImage {
  protected:
    void TearDown() override {
        unsetenv("NB_MTD2_PATH");
        FactoryImage::TearDown();
    }
};

TEST_F(FlashPaths, EnvironmentAppliesUntilAPathIsSet) {
    write_image();
    const std::string other = scratch_.file("other.img");
    // Run directly because write_image only writes to image_. The type id orvhw001 tells this
    // image from the fixture's orvhw002.
    auto run =
        nbtest::run_nb_identity({"factory", "--out", other, "--type-id", "orvhw001", "--device-id", "ffffffff",
                                 "--device-key", "k", "--firmware-key-file", key_file_, "--mac", "02:00:00:00:00:01"},
                                scratch_.str());
    ASSERT_EQ(run.status, 0) << run.error_output;

    setenv("NB_MTD2_PATH", other.c_str(), 1);
    // With both present, the path set by the call wins over the environment.
    nb_device_set_flash_paths(nullptr, image_.c_str());
    EXPECT_EQ(read_with(kTypeId).text, "orvhw002");
    // Null takes the set path away, and the environment variable applies again.
    nb_device_set_flash_paths(nullptr, nullptr);
    EXPECT_EQ(read_with(kTypeId).text, "orvhw001");
}

TEST_F(FlashPaths, DefaultIsTheDevice) {
    // With a real partition the read could succeed, and the expected failure would not occur.
    if (nbtest::file_exists("/dev/mtd2")) {
        GTEST_SKIP() << "this machine has an MTD partition 2";
    }
    // A value inherited from the shell would take the place of the default path.
    unsetenv("NB_MTD2_PATH");
    nb_device_set_flash_paths(nullptr, nullptr);
    EXPECT_FALSE(read_with(kTypeId).ok);
    EXPECT_STREQ(nb_error_message, "Could not open the device flash for reading");
}

} // namespace
