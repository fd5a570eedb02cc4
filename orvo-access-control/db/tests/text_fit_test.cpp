// Incoming texts are cut to their limits in bytes without splitting a
// character, and what is stored is always valid UTF-8.
#include "records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// é (2 bytes), € (3 bytes), 😀 (4 bytes).
const std::string kE = "\xC3\xA9";
const std::string kEuro = "\xE2\x82\xAC";
const std::string kSmile = "\xF0\x9F\x98\x80";
// Three bytes long, so replacing one bad byte lengthens the text; the limit applies to the result
// after replacement.
const std::string kBad = "\xEF\xBF\xBD"; // U+FFFD

// Makes ill-formed bytes legible in failure messages: "é" prints as "c3 a9 ". The loop variable is
// unsigned because a negative char shifted right would index outside digits.
std::string hex(const std::string &text) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        out += digits[c >> 4];
        out += digits[c & 15];
        out += ' ';
    }
    return out;
}

TEST(TextFit, CutsOnCharacterBoundariesAndMendsIllFormedBytes) {
    struct Case {
        const char *what;
        std::string text;
        // Counted in bytes: "ab" and the euro sign take 2 + 3 = 5, so limits 3 and 4 leave "ab"
        // and limit 5 keeps both.
        std::size_t limit;
        // One U+FFFD stands for each ill-formed part: the cut-off E2 82 is one part, while C0 AF
        // and the surrogate ED A0 80 give one for each byte.
        std::string fitted;
    } cases[] = {
        {"ASCII under the limit", "Lobby", 127, "Lobby"},
        {"ASCII at the limit", "abcd", 4, "abcd"},
        {"ASCII over the limit", "abcdef", 4, "abcd"},
        {"limit 0", "abc", 0, ""},
        {"2-byte character fits exactly", "ab" + kE, 4, "ab" + kE},
        {"2-byte character straddles the limit", "abc" + kE, 4, "abc"},
        {"3-byte character, limit after its first byte", "ab" + kEuro + "x", 3, "ab"},
        {"3-byte character, limit after its second byte", "ab" + kEuro + "x", 4, "ab"},
        {"3-byte character fits exactly", "ab" + kEuro + "x", 5, "ab" + kEuro},
        {"4-byte character, limit after its first byte", "a" + kSmile, 2, "a"},
        {"4-byte character, limit after its second byte", "a" + kSmile, 3, "a"},
        {"4-byte character, limit after its third byte", "a" + kSmile, 4, "a"},
        {"4-byte character fits exactly", "a" + kSmile + kSmile, 5, "a" + kSmile},
        {"mixed, within the limit", kE + kEuro + kSmile, 9, kE + kEuro + kSmile},
        {"mixed, last one straddles", kE + kEuro + kSmile, 8, kE + kEuro},
        {"stray continuation byte", "a\x80z", 10, "a" + kBad + "z"},
        {"lead byte without its continuation", "a\xC3z", 10, "a" + kBad + "z"},
        {"truncated 3-byte sequence is one ill-formed part", "a\xE2\x82z", 10, "a" + kBad + "z"},
        {"truncated 4-byte sequence at the end", "a\xF0\x9F\x98", 10, "a" + kBad},
        {"overlong form of '/'", "\xC0\xAF", 10, kBad + kBad},
        {"UTF-16 surrogate", "\xED\xA0\x80", 10, kBad + kBad + kBad},
        {"past U+10FFFF", "\xF4\x90\x80\x80", 12, kBad + kBad + kBad + kBad},
        {"byte never in UTF-8", "x\xFF", 10, "x" + kBad},
        {"replacement does not fit", "ab\xFF", 4, "ab"},
        {"replacement longer than the limit", "\xFE", 1, ""},
    };
    for (const Case &c : cases) {
        // db_fit_text changes its argument in place, so it gets a copy and the case's text stays
        // intact for db_fitted_text, which must agree.
        std::string text = c.text;
        db_fit_text(text, c.limit);
        EXPECT_EQ(hex(text), hex(c.fitted)) << c.what;
        EXPECT_LE(text.size(), c.limit) << c.what;
        EXPECT_EQ(hex(db_fitted_text(c.text, c.limit)), hex(c.fitted)) << c.what;
    }
}

// Every limit on a text of known characters gives the longest run of whole
// characters that fits.
TEST(TextFit, EveryLimitKeepsTheLongestWholePrefix) {
    const std::vector<std::string> characters = {"a", kE, kEuro, kSmile, "b", kSmile, kE, kEuro, "c"};
    std::string text;
    for (const std::string &c : characters)
        text += c;
    // The text has 21 bytes; the last limit, 22, covers one larger than the text, which must leave
    // it whole.
    for (std::size_t limit = 0; limit <= text.size() + 1; ++limit) {
        std::string expected;
        for (const std::string &c : characters) {
            // Stops rather than skips: with limit 5, "a" and "é" take 3 bytes and the euro sign
            // does not fit, and the one-byte "b" further on must not be pulled into the gap.
            if (expected.size() + c.size() > limit)
                break;
            expected += c;
        }
        EXPECT_EQ(hex(db_fitted_text(text, limit)), hex(expected)) << "limit " << limit;
    }
}

} // namespace
