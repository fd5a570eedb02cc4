// The long-range reader and barcode scanner byte streams as tables: each
// stream fed whole and cut into pieces at every position, with what comes
// out and what is logged; the repeat filter on a clock of the test's own;
// the command frames byte for byte.
#include "pty_board.h"

#include "readers/barcode_protocol.h"
#include "readers/nedap_protocol.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using board_test::LogTail;

// "4001", eight skipped characters, three reserved hexadecimal characters,
// the EPC length digit and the EPC text.
std::string badge(const std::string &epc, const std::string &after = "\r\n") {
    // The digit counts EPC bytes, two characters each: the 24-character EPC in the table below
    // gives index 12 and so "C". The text must have an even length and at most 30 characters,
    // which gives "F"; at 32 the index reaches the literal's terminating zero, and an odd length
    // is rounded down.
    char length[2] = {"0123456789ABCDEF"[epc.size() / 2], 0};
    return "4001" "1" "22" "3" "4444" "555" + std::string(length) + epc + after;
}

// Flattens a message to one line of text, so that the tables can hold expected messages as strings
// and a mismatch prints readably. The tag is added only when it is not empty, so a row without
// "tag=" also asserts that no tag was read.
std::string describe(const NedapMessage &m) {
    switch (m.kind) {
    case NedapKind::badge:
        return "badge epc=" + m.epc + (m.tag.empty() ? "" : " tag=" + m.tag);
    case NedapKind::power_up:
        return "power-up kind=" + std::to_string(m.reader_kind) + " version=" + m.version;
    case NedapKind::led_response:
        return "led";
    case NedapKind::done:
        return "done";
    }
    // Reached only by a value outside the four kinds. With no default label, a compiler that
    // checks enum switches can point out a kind added later.
    return "?";
}

// Every way of cutting the stream in two gives the same messages: the
// parser keeps its place between reads.
std::vector<std::string> nedap_messages(const std::string &stream, std::size_t cut) {
    // A new parser for each call, so nothing left over from one cut or table row can reach the
    // next.
    NedapParser parser(1);
    std::vector<std::string> out;
    // The parser answers on the byte that completes a message and gives an empty optional
    // otherwise, so the results are gathered in stream order. Both pieces go through the same
    // parser object, which has to hold a half-read message between the two calls.
    auto feed = [&](const std::string &piece) {
        for (char c : piece)
            if (auto m = parser.feed(static_cast<uint8_t>(c)))
                out.push_back(describe(*m));
    };
    feed(stream.substr(0, cut));
    // The cut may equal the stream's length, which gives an empty second piece; a larger cut makes
    // substr throw.
    feed(stream.substr(cut));
    return out;
}

// The messages are the complete expected output in order, so an empty list asserts that the stream
// produces nothing. A null logged text means that the log is not checked for that row.
struct NedapCase {
    const char *name;
    std::string stream;
    std::vector<std::string> messages;
    const char *logged = nullptr;
};

TEST(NedapParser, MessagesAsByteStreams) {
    const std::string epc12 = "E20034120000000000001234"; // 12 bytes
    // The badge cut short keeps 20 characters: 15 before the length digit, the digit "4", and four
    // of the eight EPC characters it announces. The line end then drops it, and the parser must be
    // ready for the next prefix. A TAG field has its own length digit in bytes, so "4" takes
    // "C0FFEE01" and leaves "xyz" to be skipped. In a power-up, 17 characters follow the "S"
    // before the kind letter, where T, A and R give 1, 2 and 3. A later "v" restarts the version,
    // so "2v0v9" ends as "9".
    const NedapCase cases[] = {
        {"badge", badge(epc12), {"badge epc=" + epc12}},
        {"badge with a TAG field and trailing characters", badge("AABB", "4" "C0FFEE01" "xyz\r\n"),
         {"badge epc=AABB tag=C0FFEE01"}},
        {"EPC length 0 goes on to the TAG field", badge("", "1" "7E" "\r\n"), {"badge epc= tag=7E"}},
        {"EPC length 0 then CR", badge(""), {"badge epc="}},
        {"the longest EPC", badge(std::string(30, 'F')), {"badge epc=" + std::string(30, 'F')}},
        {"noise before and between messages is skipped", "\r\nzz" + badge("0102") + "\n\rQ" + badge("0304"),
         {"badge epc=0102", "badge epc=0304"}},
        {"a badge cut short by a line end is dropped and the next read", badge("01020304").substr(0, 20) + "\r\n" +
         badge("0506"), {"badge epc=0506"}},
        {"a non-hexadecimal EPC length drops the message", "4001" "1223" "4444" "555" "Z" "0102\r\n" + badge("07"),
         {"badge epc=07"}},
        {"LED response", "4201" + std::string(16, '0') + "\r\n", {"led"}, "LED response 16B for target\n"},
        {"LED response without its CR", "4201" + std::string(16, '0') + "X\n", {},
         "Expected carriage return got '58'\n"},
        {"unknown prefix", "4301\r\n" + badge("0A"), {"badge epc=0A"}, "Unknown prefix received\n"},
        {"power-up", "S" + std::string(17, '.') + "T" + "ype-x v1.2.3\r\n", {"power-up kind=1 version=1.2.3"},
         "Received POWER UP event, version: 1.2.3\n"},
        {"power-up of an access reader, v restarts the version", "S" + std::string(17, '.') + "A" + "ccess 2v0v9\r\n",
         {"power-up kind=2 version=9"}},
        {"power-up with a line end inside the counted part", "S" + std::string(5, '.') + "\r\n" + badge("0B"),
         {"badge epc=0B"}},
        {"power-up of an unknown kind", "S" + std::string(17, '.') + "Q x v1\r\n", {},
         "Unknown Nedap reader type Q\n"},
        {"the version text is kept short", "S" + std::string(17, '.') + "R" + "eader v" + std::string(500, '7') +
         "\r\n", {"power-up kind=3 version=" + std::string(NedapParser::kMaxVersion, '7')}},
        {"DONE", "DONE\r\n", {"done"}, "Received DONE\n"},
        {"DOX", "DOX\r\n" + badge("0C"), {"badge epc=0C"}, "Expected 'N' from DONE, got 'X'\n"},
        {"DONE without LF", "DONE\rX", {}, "Expected newline got '58'\n"},
        {"one-character responses", "568", {}, "Message executed\n"},
    };
    for (const NedapCase &c : cases) {
        SCOPED_TRACE(c.name);
        LogTail log;
        // The bound is inclusive, so the stream is also fed with an empty first piece and with an
        // empty second one. ASSERT_EQ leaves the whole test at the first mismatch, which avoids a
        // failure for each further cut but also skips the remaining rows.
        for (std::size_t cut = 0; cut <= c.stream.size(); ++cut)
            ASSERT_EQ(nedap_messages(c.stream, cut), c.messages) << "cut at " << cut;
        if (c.logged != nullptr) {
            EXPECT_TRUE(log.contains(c.logged)) << log.since();
        }
    }
}

TEST(NedapBadges, RepeatFilterWindow) {
    const std::string a = "E2003412000000000000ABCD0001";
    const std::string b = "E2003412000000000000ABCD0002";
    NedapRepeatFilter filter;
    struct Read {
        std::string epc;
        int64_t at_ms;
        bool accepted;
    };
    // The rows share one filter and depend on their order. The read at 13,999 is 3,999 ms after
    // the accepted one at 10,000 and is refused; at 14,000 the full 4 s have passed. Had the
    // refused read at 12,000 restarted the window, 14,000 would be refused too. The last row puts
    // four zeros in front, which shifts the text seen from the 16th character on, so it counts as
    // another badge only 800 ms later.
    const Read reads[] = {
        {a, 10'000, true},
        {a, 12'000, false},  // within 4 s
        {a, 13'999, false},  // the window counts from the last accepted read
        {a, 14'000, true},   // rate limit passed
        {b, 14'100, true},   // another badge
        {a, 14'200, true},   // and back: the filter only remembers the last one
        {"0000" + a, 15'000, true}, // compared from the 16th character on
    };
    for (const Read &r : reads) {
        SCOPED_TRACE(r.epc + " at " + std::to_string(r.at_ms));
        EXPECT_EQ(filter.accept(r.epc, r.at_ms), r.accepted);
    }
    // The same serial part behind a different header is the same badge.
    NedapRepeatFilter same_tail;
    // Both headers are exactly 15 characters long, so the comparison starts at "ABCDEF" in each. A
    // header of another length would shift the compared part and make them different badges.
    EXPECT_TRUE(same_tail.accept("111111111111111" "ABCDEF", 0 + 5000));
    EXPECT_FALSE(same_tail.accept("222222222222222" "ABCDEF", 1000 + 5000));
}

TEST(NedapBadges, ShortTextsAreComparedWhole) {
    // Texts that end before the serial part are not all one badge.
    NedapRepeatFilter filter;
    // Four characters end well before the 16th. If only the part from there on were compared, both
    // texts would be empty there and "0304" would be refused as a repeat of "0102".
    EXPECT_TRUE(filter.accept("0102", 10'000));
    EXPECT_TRUE(filter.accept("0304", 10'100));
    EXPECT_FALSE(filter.accept("0304", 10'200));
    // An empty text is compared like the others: it differs from "0304", so it passes although
    // only 200 ms have gone by since the last accepted read.
    EXPECT_TRUE(filter.accept("", 10'300));
}

TEST(NedapBadges, WiegandCarryingTags) {
    struct Case {
        std::string epc;
        std::string code;
    };
    // The seven hexadecimal digits after the marker 4E2019 carry the number above three low bits.
    // 0000150 is 336, and 336 / 8 is 42. 0080008 gives 0x10001, of which only the low 16 bits, 1,
    // are kept, so the facility does not appear in the code. 7FFFFF8 gives 0xFFFFFF and so 65535.
    // The result is padded to six decimal digits. Where the marker or the digits are not as
    // needed, the EPC text comes back unchanged.
    const Case cases[] = {
        {"0000" "4E2019" "0000150" "0000000", "000042"}, // card 42
        {"0000" "4E2019" "0080008", "000001"},           // facility 1, card 1
        {"0000" "4E2019" "7FFFFF8", "065535"},
        {"0000" "4E2019" "00001", "00004E201900001"},     // too short to hold the number
        {"0000" "4E2019" "00G0150", "00004E201900G0150"}, // not hexadecimal
        {"0000" "4E2018" "0000150", "00004E20180000150"}, // no marker
        {"", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.epc);
        EXPECT_EQ(nedap_badge_code(c.epc), c.code);
    }
    EXPECT_EQ(nedap_led_command(0x84), "020184\r\n");
    // The value is written as two upper-case hexadecimal digits, which the 0x84 line alone would
    // not show.
    EXPECT_EQ(nedap_led_command(0x8A), "02018A\r\n");
}

// The barcode scanners.
std::vector<std::string> parkare_codes(const std::string &stream, std::size_t cut) {
    ParkareParser parser;
    std::vector<std::string> out;
    // The symbology flag is put in front of the text, so one string checks both, and an empty code
    // still shows up as "t=1 " rather than vanishing from the list.
    auto feed = [&](const std::string &piece) {
        for (char c : piece)
            if (auto code = parser.feed(static_cast<uint8_t>(c)))
                out.push_back(std::string(code->symbology ? "t=1 " : "t=0 ") + code->text);
    };
    feed(stream.substr(0, cut));
    feed(stream.substr(cut));
    return out;
}

// Shared by both scanner tables. For Parkare the codes carry the "t=" prefix of parkare_codes; for
// Newland they are the bare text.
struct ScannerCase {
    const char *name;
    std::string stream;
    std::vector<std::string> codes;
    const char *logged = nullptr;
};

TEST(ParkareParser, CodesAsByteStreams) {
    // A code runs from the 0x02 byte, through one symbology character, to the CR; only "s" gives
    // t=1 here. The limit counts the text alone: 255 characters still pass, while 300 are dropped
    // up to their CR, with no shortened code delivered.
    const ScannerCase cases[] = {
        {"symbology s", "\x02sTICKET-1\r", {"t=1 TICKET-1"}},
        {"another symbology", "\x02q0123456789\r", {"t=0 0123456789"}},
        {"bytes before the start are skipped", "xx\r\x02s1\r\x02sAB\r", {"t=1 1", "t=1 AB"}},
        {"an empty code", "\x02s\r", {"t=1 "}},
        {"the longest code", "\x02s" + std::string(255, 'C') + "\r", {"t=1 " + std::string(255, 'C')}},
        {"a longer code is dropped whole, the next one is read", "\x02s" + std::string(300, 'C') + "\r\x02sOK\r",
         {"t=1 OK"}, "Dropping barcode longer than 255 characters\n"},
    };
    for (const ScannerCase &c : cases) {
        SCOPED_TRACE(c.name);
        LogTail log;
        for (std::size_t cut = 0; cut <= c.stream.size(); ++cut)
            ASSERT_EQ(parkare_codes(c.stream, cut), c.codes) << "cut at " << cut;
        if (c.logged != nullptr) {
            EXPECT_TRUE(log.contains(c.logged)) << log.since();
        }
    }
}

std::vector<std::string> newland_codes(const std::string &stream, std::size_t cut) {
    NewlandParser parser;
    std::vector<std::string> out;
    // The optional is tested for presence, not for text, so an empty code is kept as an empty
    // string; the row with the ECI prefix alone relies on that. The cast gives a byte such as 0xE9
    // the value 233 even where plain char is signed.
    auto feed = [&](const std::string &piece) {
        for (char c : piece)
            if (auto code = parser.feed(static_cast<uint8_t>(c)))
                out.push_back(*code);
    };
    feed(stream.substr(0, cut));
    feed(stream.substr(cut));
    return out;
}

TEST(NewlandParser, CodesAsByteStreams) {
    // The literal is split after \x01 because a hexadecimal escape takes in all hexadecimal digits
    // that follow, and the zeros would become part of it. The answer repeats the command with 0x06
    // before the semicolon and has no CR LF of its own, so the parser must end it at 0x03 to leave
    // "CODE" intact.
    const std::string ack = "\x02\x01" "0000#SCNENA1\x06;\x03";
    // Only CR directly followed by LF ends a code. An ECI prefix is a backslash and six digits;
    // 000026 is removed, and other numbers stay in the code and are logged. In the overflow row
    // the first 255 of the 300 characters are lost, the 254 pending and the one that no longer
    // fitted, so the code still comes out with the last 45. This differs from the Parkare parser,
    // which drops the whole code.
    const ScannerCase cases[] = {
        {"a code", "ACSQR123\r\n", {"ACSQR123"}},
        {"command answers are discarded", ack + "CODE\r\n" + ack, {"CODE"}},
        {"a lone CR or LF is part of the code", "A\rB\nC\r\n", {"A\rB\nC"}},
        {"UTF-8 ECI prefix removed", "\\000026Grüße\r\n", {"Grüße"}},
        {"the prefix alone leaves an empty code", "\\000026\r\n", {""}},
        {"another ECI is kept", "\\000003caf\xe9\r\n", {"\\000003caf\xe9"}, "Unsupported ECI prefix '3' in code"},
        {"digits 8 and 9 are no octal designator", "\\000029x\r\n", {"\\000029x"},
         "Unsupported ECI prefix '29' in code"},
        {"a backslash without six digits", "\\00002x\r\n", {"\\00002x"}},
        {"six characters are too short for a prefix", "\\00002\r\n", {"\\00002"}},
        {"the buffer restarts after 254 pending bytes", std::string(300, 'Z') + "\r\nOK\r\n",
         {std::string(300 - 255, 'Z'), "OK"}, "Parser buffer overflow\n"},
    };
    for (const ScannerCase &c : cases) {
        SCOPED_TRACE(c.name);
        LogTail log;
        for (std::size_t cut = 0; cut <= c.stream.size(); ++cut)
            ASSERT_EQ(newland_codes(c.stream, cut), c.codes) << "cut at " << cut;
        if (c.logged != nullptr) {
            EXPECT_TRUE(log.contains(c.logged)) << log.since();
        }
    }
}

TEST(ScannerCommands, FramesByteForByte) {
    EXPECT_EQ(parkare_command("PAP", "SPN", ""), std::string("\x16M\rPAPSPN."));
    EXPECT_EQ(parkare_command("SCN", "LED", "1"), std::string("\x16M\rSCNLED1."));
    // None of the frame's bytes is zero, the "0000" being digit characters, so building the string
    // from a C literal keeps its full length.
    EXPECT_EQ(newland_command("SCNENA1"), std::string("\x7E\x01" "0000#SCNENA1;\x03"));
    struct Led {
        int function, ms;
        std::optional<std::string> text;
    };
    // The digit after "LEDONI" does not follow the function number: 3, 4, 5 and 6 give 0, 2, 3 and
    // 1. Durations are held between 10 and 10000 ms, so 5 becomes 10 and 20000 becomes 10000.
    // Function 1 has no LED command and gives an empty optional.
    const Led leds[] = {
        {3, 500, "LEDONI0C500D"}, {4, 500, "LEDONI2C500D"}, {5, 3000, "LEDONI3C3000D"}, {6, 100, "LEDONI1C100D"},
        {4, 5, "LEDONI2C10D"},    {4, 20000, "LEDONI2C10000D"}, {1, 500, std::nullopt},
    };
    for (const Led &l : leds) {
        SCOPED_TRACE(l.function);
        EXPECT_EQ(newland_led_command(l.function, l.ms), l.text);
    }
    EXPECT_EQ(newland_buzzer_command(1), "BEEPON2800F100T20V");
    EXPECT_EQ(newland_buzzer_command(4), "BEEPON1000F1000T20V");
    LogTail log;
    // An unsupported function gives no command at all instead of a substitute tone, and leaves a
    // log line with the refused number.
    EXPECT_EQ(newland_buzzer_command(2), std::nullopt);
    EXPECT_TRUE(log.contains("Buzzer function 1 not supported: '2'"));
}

} // namespace
