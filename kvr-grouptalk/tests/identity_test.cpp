// The module's identity: host name and serial number from the configuration
// or from an identity image, and the default-route address.
#include "identity/identity.h"
#include "test_support.h"

#include <libnimbra-api/device.h>

#include <gtest/gtest.h>

namespace {

// Checks how the module finds its host name, serial number and local address, using literal names,
// a generated identity image and hand-written route tables. The tables are built from this header
// and route(), so the results do not depend on the routes of the machine running the tests, only
// on its loopback interface being "lo" with 127.0.0.1.
constexpr const char *kHeader =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

// One row in the layout of the kernel's route table. Only the interface and destination vary; a
// destination of all zeros makes it a default route.
std::string route(const char *interface, const char *destination) {
    return std::string(interface) + "\t" + destination + "\t0100A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n";
}

} // namespace

TEST(Identity, ConfiguredNamesAreCutToTheirSizes) {
    EXPECT_EQ(identity_hostname("CONFIG", "mod-a"), "mod-a");
    // Host names keep 63 characters, so 70 become 63. The serial number below has 19 characters
    // and keeps its first 15.
    EXPECT_EQ(identity_hostname("CONFIG", std::string(70, 'h')), std::string(63, 'h'));
    EXPECT_EQ(identity_hostname("CONFIG", ""), "");
    EXPECT_EQ(identity_serialno("CONFIG", "QVX0123456789ABCDEF"), "QVX0123456789AB");
    EXPECT_EQ(identity_hostname("DHCP", "mod-a"), "") << "an unknown source names nothing";
    // Sources are compared with case, so "config" is as unknown as "DHCP".
    EXPECT_EQ(identity_serialno("config", "QVX1"), "");
}

TEST(Identity, BoardNamesComeFromTheIdentityImage) {
    TempDir dir;
    write_text(dir.file("firmware.pem"), "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n");
    run_command(std::string(ORVO_BINARY_DIR) + "/bin/nb-identity factory --out " + dir.file("mtd2") +
                " --type-id ORVHW002 --device-id 00A1B2C3 --device-key k --firmware-key-file " +
                dir.file("firmware.pem") + " --mac 02:00:00:00:00:01 --serial QVX7654321");
    ASSERT_TRUE(nb_device_set_flash_paths(dir.file("mtd1").c_str(), dir.file("mtd2").c_str()));
    // An empty source acts like "NIMBRA": the configured name is ignored, and the host name is
    // joined from the device id and type id given to the factory command above.
    for (const char *source : {"NIMBRA", ""}) {
        EXPECT_EQ(identity_hostname(source, "ignored"), "00A1B2C3.ORVHW002.nimbra.local") << source;
        EXPECT_EQ(identity_serialno(source, "ignored"), "QVX7654321") << source;
    }

    LogCapture log;
    // Setting the path of a file that does not exist still succeeds. The failure shows only on
    // reading, as an empty name and a log line.
    ASSERT_TRUE(nb_device_set_flash_paths(dir.file("mtd1").c_str(), dir.file("absent").c_str()));
    EXPECT_EQ(identity_hostname("NIMBRA", ""), "");
    EXPECT_TRUE(log.wrote("Could not read the Nimbra device id of this member"));
    EXPECT_EQ(identity_serialno("NIMBRA", ""), "");
    EXPECT_TRUE(log.wrote("Could not read the Nimbra serial number of this member"));
    nb_device_set_flash_paths(nullptr, nullptr);
}

TEST(Identity, LocalAddressFollowsTheFirstDefaultRoute) {
    TempDir dir;
    struct Case {
        const char *name;
        std::string table;
        const char *address;
        const char *message;
    };
    const Case cases[] = {
        {"default route over loopback", kHeader + route("lo", "0000A8C0") + route("lo", "00000000"), "127.0.0.1",
         nullptr},
        {"first default route wins", kHeader + route("nosuch0", "00000000") + route("lo", "00000000"), "", nullptr},
        {"no default route", kHeader + route("lo", "0000A8C0"), "127.0.0.1",
         "Could not identify the default network interface"},
        {"empty table", "", "127.0.0.1", "Could not identify the default network interface"},
    };
    for (const Case &c : cases) {
        // A new capture for each case, so a message from an earlier case cannot satisfy this one.
        LogCapture log;
        write_text(dir.file("route"), c.table);
        EXPECT_EQ(identity_local_address(dir.file("route").c_str()), c.address) << c.name;
        if (c.message != nullptr) {
            EXPECT_TRUE(log.wrote(c.message)) << c.name;
        }
    }

    LogCapture log;
    EXPECT_EQ(identity_local_address(dir.file("absent").c_str()), "127.0.0.1");
    EXPECT_TRUE(log.wrote("Could not open '" + dir.file("absent") + "' (2): No such file or directory"));
}
