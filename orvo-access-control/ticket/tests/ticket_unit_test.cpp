// Issuing offline tickets (their time rules and signature, checked against
// the openssl command), the QR symbols (read back by zbarimg) and the plate
// distance, without a database.
#include "qr_pbm.h"
#include "ticket/ticket_anpr.h"
#include "ticket/ticket_core.h"
#include "ticket/ticket_qr.h"
#include "ticket/ticket_scan.h"

#include <libtul/crypto.h>

#include <gtest/gtest.h>

#include <shell_command.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

// A fixed creation time lets the expected starts and ends be written as exact numbers.
constexpr std::int64_t kNow = 1700000000;

// Command line tools usually end their output with a newline, which would spoil the exact string
// comparisons, so trailing line ends are cut.
std::string command_output(const std::string &command) {
    std::string out = test_support::shell(command).out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

// Single quotes around a text for the shell.
std::string sh(const std::string &text) {
    // Inside single quotes the shell has no escape, so a quote closes the string, adds an escaped
    // quote and opens it again: it's becomes 'it'\''s'.
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The arguments are pairs of format and value for start, free, pay and leave time, in that order.
// Credits and key are the same for each template unless a test overwrites them.
TicketTemplateRecord offline_template(std::int64_t start_format, std::int64_t start, std::int64_t free_format,
                                      std::int64_t free, std::int64_t pay_format, std::int64_t pay,
                                      std::int64_t leave_format, std::int64_t leave) {
    TicketTemplateRecord tpl;
    tpl.id = 42;
    tpl.type = TICKET_TYPE_OFFLINE;
    tpl.f.ints[OFFLINE_START_TIME_FORMAT] = start_format;
    tpl.f.ints[OFFLINE_START_TIME] = start;
    tpl.f.ints[OFFLINE_FREE_TIME_FORMAT] = free_format;
    tpl.f.ints[OFFLINE_FREE_TIME] = free;
    tpl.f.ints[OFFLINE_MAX_PAY_TIME_FORMAT] = pay_format;
    tpl.f.ints[OFFLINE_MAX_PAY_TIME] = pay;
    tpl.f.ints[OFFLINE_LEAVE_TIME_FORMAT] = leave_format;
    tpl.f.ints[OFFLINE_LEAVE_TIME] = leave;
    tpl.f.flts[TEMPLATE_CREDITS] = 5;
    tpl.f.txts[TEMPLATE_HMAC_PSK] = "parking key";
    return tpl;
}

// Expected rules: the end comes from the leave time if set, then the pay time, then the free time,
// giving end types 3, 2 and 1. Without a start format the start is taken from the free time and
// has start type 1; otherwise it has type 0.
TEST(OfflineTicket, TimeRulesOfTheTemplate) {
    struct Case {
        const char *what;
        TicketTemplateRecord tpl;
        bool ok;
        // In the rows with ok false these values are placeholders and are not compared.
        std::int64_t start_type, start, end_type, end;
    } cases[] = {
        {"start at creation, 900 s free", offline_template(3, 0, 1, 900, 0, 0, 0, 0), true, 0, kNow, 1, kNow + 900},
        {"free until an absolute time", offline_template(0, 0, 2, 1800000000, 0, 0, 0, 0), true, 1, 1800000000, 1,
         1800000000},
        {"start from the relative free time", offline_template(0, 0, 1, 600, 0, 0, 0, 0), true, 1, kNow + 600, 1,
         kNow + 600},
        {"absolute start, pay until an absolute time", offline_template(2, 1650000000, 0, 0, 2, 1750000000, 0, 0),
         true, 0, 1650000000, 2, 1750000000},
        {"leave time overrides the pay time", offline_template(3, 0, 0, 0, 1, 3600, 1, 7200), true, 0, kNow, 3,
         kNow + 7200},
        {"formats 4 to 11 count as relative", offline_template(11, 0, 4, 60, 0, 0, 0, 0), true, 0, kNow, 1, kNow + 60},
        {"start format out of range", offline_template(12, 0, 1, 60, 0, 0, 0, 0), false, 0, 0, 0, 0},
        {"free format 3 is not a free time", offline_template(3, 0, 3, 60, 0, 0, 0, 0), false, 0, 0, 0, 0},
        {"pay format 3", offline_template(3, 0, 0, 0, 3, 60, 0, 0), false, 0, 0, 0, 0},
        {"leave format -1", offline_template(3, 0, 0, 0, 0, 0, -1, 60), false, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TicketRecord t;
        ASSERT_EQ(ticket_fill_from_template(c.tpl, 1, 2, 3, kNow, t), c.ok);
        if (!c.ok)
            continue;
        // Filling leaves the id at 0.
        EXPECT_EQ(t.id, 0);
        EXPECT_EQ(t.f.ints[OFFLINE_VERSION], 0);
        EXPECT_EQ(t.f.ints[OFFLINE_START_TYPE], c.start_type);
        EXPECT_EQ(t.f.ints[OFFLINE_START], c.start);
        EXPECT_EQ(t.f.ints[OFFLINE_END_TYPE], c.end_type);
        EXPECT_EQ(t.f.ints[OFFLINE_END], c.end);
        EXPECT_DOUBLE_EQ(t.f.flts[TICKET_CREDITS], 5.0);
    }
}

TEST(OfflineTicket, SignatureIsTheHmacTheOpensslCommandComputes) {
    // Credits are signed with two decimals, so 5 must appear as 5.00; another spelling would give
    // a different signature.
    EXPECT_EQ(ticket_offline_signed_text(123, 0, 0, 1700000000, 3, 1700003600, 5), "[123,0,0,1700000000,3,1700003600,5.00]");
    TicketTemplateRecord tpl = offline_template(3, 0, 0, 0, 0, 0, 1, 3600);
    // The apostrophe also exercises the shell quoting, since the key is passed on the openssl
    // command line.
    tpl.f.txts[TEMPLATE_HMAC_PSK] = "it's a key";
    TicketRecord t;
    ASSERT_TRUE(ticket_fill_from_template(tpl, 0, 0, 0, kNow, t));
    // The random number is read back from the ticket because the test cannot know it beforehand.
    // The other values follow from the template: start type 0 at kNow and end type 3 one hour
    // later.
    const std::string text = ticket_offline_signed_text(t.f.ints[OFFLINE_RAND], 0, 0, kNow, 3, kNow + 3600, 5);
    // printf %s adds no newline, which would otherwise be signed too. With -r openssl prints the
    // digest first, so cut can take it as the first field.
    const std::string hex = command_output("printf %s " + sh(text) + " | openssl dgst -sha224 -hmac " +
                                           sh(tpl.f.txts[TEMPLATE_HMAC_PSK]) + " -r | cut -d' ' -f1");
    ASSERT_EQ(t.hmac.size(), kTicketHmacSize);
    std::string ours;
    // Two hex digits and the terminating null.
    char byte[3];
    for (unsigned char c : t.hmac) {
        std::snprintf(byte, sizeof byte, "%02x", c);
        ours += byte;
    }
    EXPECT_EQ(ours, hex);
    // The id is the first eight bytes, big-endian.
    EXPECT_EQ(static_cast<std::uint64_t>(ticket_offline_id(t.hmac)), std::stoull(hex.substr(0, 16), nullptr, 16));
    // The QR text is the signed array with the Base64 signature appended.
    const std::string qr = ticket_qr_text(t);
    // The hex text is turned back into raw bytes first, as Base64 of the digits would be another
    // string. SHA-224 gives 28 bytes, so 40 Base64 characters, and -A keeps them on one line.
    const std::string b64 = command_output("printf %s " + sh(hex) + " | xxd -r -p | openssl base64 -A");
    // The closing bracket is dropped from the signed text before the signature is appended as the
    // eighth element.
    EXPECT_EQ(qr, text.substr(0, text.size() - 1) + ",\"" + b64 + "\"]");
    EXPECT_EQ(ticket_recognise(1, qr), TICKET_TYPE_OFFLINE);
}

// Recognition looks at form, not at validity: the accepted offline text carries a signature that
// is merely well-formed Base64.
TEST(TicketRecognition, KindsOfScannedTexts) {
    struct Case {
        int code_type;
        const char *text;
        int kind;
    } cases[] = {
        {1, "[1,0,0,5,3,9,5.00,\"aGVsbG8=\"]", TICKET_TYPE_OFFLINE},
        {1, "[1,1,0,5,3,9,5.00,\"aGVsbG8=\"]", TICKET_TYPE_UNKNOWN}, // version 1
        {1, "[1,0,0,5,3,9,5.00]", TICKET_TYPE_UNKNOWN},              // seven elements
        {1, "00000000-0000-4012-8034-56789abcdef0", TICKET_TYPE_ONLINE},
        {2, "00000000-0000-4012-8034-56789abcdef0", TICKET_TYPE_UNKNOWN}, // not a QR code
        {1, "00000000-0000-1012-8034-56789abcdef0", TICKET_TYPE_UNKNOWN}, // not our UUID form
        {1, "00000000-0000-0000-0000-000000000000", TICKET_TYPE_UNKNOWN},
        {1, "hello", TICKET_TYPE_UNKNOWN},
        {1, "", TICKET_TYPE_UNKNOWN},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ticket_recognise(c.code_type, c.text), c.kind) << c.text;
}

// Gives each test its own temporary directory, so that pictures of parallel runs do not overwrite
// one another.
class TicketQr : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/ticket-qr-XXXXXX";
        // mkdtemp writes the chosen name into its argument, so the pattern must be a writable
        // array and is copied to dir_ afterwards.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { EXPECT_EQ(std::system(("rm -rf " + sh(dir_)).c_str()), 0); }

    // What zbarimg reads in the symbol of the text.
    std::string read_back(const std::string &text, int &size) {
        std::vector<std::uint8_t> modules;
        // Failures come back as marker texts, so the caller's comparison fails and shows which
        // step went wrong.
        if (!ticket_qr_encode(text, TICKET_QR_ECC_MEDIUM, size, modules))
            return "<not encoded>";
        const std::string path = dir_ + "/qr.pbm";
        if (!write_qr_pbm(path, size, modules, 4))
            return "<not written>";
        // The order of the -S options matters: first all symbologies are switched off, then QR
        // alone is switched on. With --raw the output is the bare text without a type prefix.
        return command_output("zbarimg --quiet --raw -Sdisable -Sqrcode.enable " + sh(path) + " 2>/dev/null");
    }

    std::string dir_;
};

TEST_F(TicketQr, SymbolsReadBackAndTakeTheSmallestVersion) {
    struct Case {
        std::string text;
        int size; // 21 + 4 per version above 1
    } cases[] = {
        {"0ab3c4d5-0000-1000-8000-00000000002a", 29},  // byte mode: version 3
        {"0AB3C4D5-0000-1000-8000-00000000002A", 25},  // alphanumeric mode fits version 2
        {"1234567890123456789012345678901234", 21},   // numeric, the most version 1 holds at M
        {"[3735928559,0,0,1700000000,3,1700003600,5.00,\"q83vEjRWeJq8ze8SNFZ4mrzN7xI0VniavM3vEg==\"]", 0},
    };
    for (const Case &c : cases) {
        int size = 0;
        EXPECT_EQ(read_back(c.text, size), c.text);
        // A size of 0 marks a case where just the text is compared.
        if (c.size != 0) {
            EXPECT_EQ(size, c.size) << c.text;
        }
    }
}

TEST_F(TicketQr, EmptyTextIsAVersionOneSymbolAndTooLongATextFails) {
    int size = 0;
    std::vector<std::uint8_t> modules;
    ASSERT_TRUE(ticket_qr_encode("", TICKET_QR_ECC_MEDIUM, size, modules));
    EXPECT_EQ(size, 21);
    EXPECT_EQ(modules.size(), 21u * 21u);
    // Even version 40, the largest symbol, holds 2331 bytes at level M, so 3000 letters in byte
    // mode cannot fit.
    EXPECT_FALSE(ticket_qr_encode(std::string(3000, 'x'), TICKET_QR_ECC_MEDIUM, size, modules));
}

TEST(PlateDistance, Levenshtein) {
    struct Case {
        const char *a, *b;
        int distance;
    } cases[] = {
        {"AB123CD", "AB123CD", 0}, {"AB123CD", "ab123cd", 0}, {"AB123CD", "AB123CO", 1}, {"AB123CD", "AB123C", 1},
        {"AB123CD", "XAB123CD", 1}, {"AB123CD", "BA123CD", 2}, {"", "ABC", 3},          {"KITTEN", "SITTING", 3},
    };
    // Both argument orders are checked because the distance must be symmetric. A swap of
    // neighbours, as in AB and BA, costs 2, since there is no separate step for it.
    for (const Case &c : cases) {
        EXPECT_EQ(ticket_plate_distance(c.a, c.b), c.distance) << c.a << " / " << c.b;
        EXPECT_EQ(ticket_plate_distance(c.b, c.a), c.distance) << c.b << " / " << c.a;
    }
    // Only the first 127 characters count.
    EXPECT_EQ(ticket_plate_distance(std::string(127, 'A') + "B", std::string(127, 'A') + "CCC"), 0);
}

} // namespace
