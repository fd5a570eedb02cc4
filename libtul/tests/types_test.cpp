/*
 * Checks the base library's number parsers, text slices, key/value arrays, growing buffers and
 * JSON helpers against fixed expectations. Many tests are tables: a row gives an input, a length
 * and the expected result, and a loop runs the rows, usually under a trace that names the failing
 * one. A length of -1 stands for text up to its terminator, while zero or more gives the byte
 * count. Results the caller must release go into owning pointers, while borrowed JSON members stay
 * raw. Two fixtures carry shared state: a pair array whose slices point into the fixture's own
 * buffer, and a log capture that hands out new lines at each read.
 */
#include <libtul/log.h>
#include <libtul/types.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tul_test_support.h"

#include <temp_dir.hpp>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Strings handed back by the library are released with free, so the default deleter of unique_ptr,
// which uses delete, would not match. unique_ptr skips the deleter for null, so a refused call can
// be wrapped as well.
struct Free {
    void operator()(void *p) const { free(p); }
};
using CharPtr = std::unique_ptr<char, Free>;

// Drops one reference instead of destroying the object outright. Wrap just those values whose
// reference the test owns; a member fetched from a parent must stay a raw pointer, or the parent's
// reference would be released twice.
struct JsonPut {
    void operator()(json_object *object) const { json_object_put(object); }
};
using JsonPtr = std::unique_ptr<json_object, JsonPut>;

// Keeps the tables narrow: in an expected column it means that the parser must refuse the text for
// that width.
constexpr std::nullopt_t none = std::nullopt;

// ---- number parsing ------------------------------------------------------

template <typename T> using Parser = bool (*)(const char *, int32_t, T *);

// Checks one parser on one text; on failure the output must stay untouched.
template <typename T, typename Wide>
void expect_parse(Parser<T> parse, const char *name, std::string_view text, int32_t len, std::optional<Wide> expected,
                  const char *storage) {
    // The message is built from the view, not from storage, so text after an embedded zero byte is
    // still part of it.
    SCOPED_TRACE(std::string(name) + " on \"" + std::string(text) + "\" len " + std::to_string(len));
    // 0x5a is 90, which fits even int8_t, so the cast keeps its value at each width. No row
    // expects 90, so a parser that reports success without writing is caught too.
    const T sentinel = static_cast<T>(0x5a);
    T out = sentinel;
    bool ok = parse(storage, len, &out);
    // A failed ASSERT leaves just this helper. The value check below is skipped, but the caller
    // goes on with the next width.
    ASSERT_EQ(ok, expected.has_value());
    if (expected)
        EXPECT_EQ(out, static_cast<T>(*expected));
    else
        EXPECT_EQ(out, sentinel);
}

// One row serves four widths. The expected values are held as int64_t, wide enough for the largest
// of them, and narrowed in expect_parse when they are compared.
struct SignedCase {
    std::string_view text;
    int32_t len;
    std::optional<int64_t> i64, i32, i16, i8;
};

// Leading white space and a sign are accepted, but whatever follows the digits makes the parse
// fail. A value outside the target range is refused, not truncated: 128 passes for 16 bits and up
// and fails for i8, while -128 still fits.
TEST(TypeNumbers, SignedParsingIsStrictAndRangeChecked) {
    using namespace std::literals;
    // In the row with an embedded zero the literal is split, because \0 followed directly by 2
    // would be read as one octal escape. The sv suffix keeps all three bytes, where a plain char
    // pointer would end the view after the 1.
    const SignedCase cases[] = {
        {"12", -1, 12, 12, 12, 12},
        {"12a", -1, none, none, none, none},
        {"12 ", -1, none, none, none, none},
        {" 12", -1, 12, 12, 12, 12},
        {"\t\n12", -1, 12, 12, 12, 12},
        {"+7", -1, 7, 7, 7, 7},
        {"-0", -1, 0, 0, 0, 0},
        {"", -1, none, none, none, none},
        {" ", -1, none, none, none, none},
        {"-", -1, none, none, none, none},
        {"- 1", -1, none, none, none, none},
        {"0x10", -1, none, none, none, none},
        {"1.5", -1, none, none, none, none},
        {"127", -1, 127, 127, 127, 127},
        {"128", -1, 128, 128, 128, none},
        {"-128", -1, -128, -128, -128, -128},
        {"-129", -1, -129, -129, -129, none},
        {"32767", -1, 32767, 32767, 32767, none},
        {"32768", -1, 32768, 32768, none, none},
        {"-32768", -1, -32768, -32768, -32768, none},
        {"-32769", -1, -32769, -32769, none, none},
        {"2147483647", -1, 2147483647, 2147483647, none, none},
        {"2147483648", -1, 2147483648, none, none, none},
        {"-2147483648", -1, -2147483648LL, -2147483648LL, none, none},
        {"-2147483649", -1, -2147483649LL, none, none, none},
        {"9223372036854775807", -1, INT64_MAX, none, none, none},
        {"9223372036854775808", -1, none, none, none, none},
        {"-9223372036854775808", -1, INT64_MIN, none, none, none},
        {"-9223372036854775809", -1, none, none, none, none},
        {"99999999999999999999999", -1, none, none, none, none},
        // An explicit length ends the text wherever it says.
        {"123", 2, 12, 12, 12, 12},
        {"12a", 2, 12, 12, 12, 12},
        {"12", 0, none, none, none, none},
        {"1\0" "2"sv, 3, none, none, none, none},
        {"12", -2, none, none, none, none},
    };
    for (const SignedCase &c : cases) {
        // The copy guarantees a terminator for the rows with length -1 and keeps embedded zero
        // bytes. It has to outlive the four calls, which get a bare pointer into it.
        const std::string storage(c.text);
        expect_parse<int64_t>(tul_type_str_to_i64, "i64", c.text, c.len, c.i64, storage.c_str());
        expect_parse<int32_t>(tul_type_str_to_i32, "i32", c.text, c.len, c.i32, storage.c_str());
        expect_parse<int16_t>(tul_type_str_to_i16, "i16", c.text, c.len, c.i16, storage.c_str());
        expect_parse<int8_t>(tul_type_str_to_i8, "i8", c.text, c.len, c.i8, storage.c_str());
    }
    // A null text and a null output are both refused, the latter also by the narrowest parser.
    int64_t out = 0;
    EXPECT_FALSE(tul_type_str_to_i64(nullptr, -1, &out));
    EXPECT_FALSE(tul_type_str_to_i64("1", -1, nullptr));
    EXPECT_FALSE(tul_type_str_to_i8("1", -1, nullptr));
}

// Used by the decimal and the hexadecimal table; the columns run from the widest type to the
// narrowest.
struct UnsignedCase {
    std::string_view text;
    int32_t len;
    std::optional<uint64_t> u64, u32, u16, u8;
};

TEST(TypeNumbers, UnsignedParsingIsStrictAndRangeChecked) {
    using namespace std::literals;
    // The row "-1" becomes 2^64 - 1, which u64 accepts and the three narrower types refuse as out
    // of range. "2550" with length 3 is read as 255 and so still fits u8.
    const UnsignedCase cases[] = {
        {"0", -1, 0, 0, 0, 0},
        {"255", -1, 255, 255, 255, 255},
        {"256", -1, 256, 256, 256, none},
        {" 255", -1, 255, 255, 255, 255},
        {"255 ", -1, none, none, none, none},
        {"25a", -1, none, none, none, none},
        {"65535", -1, 65535, 65535, 65535, none},
        {"65536", -1, 65536, 65536, none, none},
        {"4294967295", -1, 4294967295ULL, 4294967295ULL, none, none},
        {"4294967296", -1, 4294967296ULL, none, none, none},
        {"18446744073709551615", -1, UINT64_MAX, none, none, none},
        {"18446744073709551616", -1, none, none, none, none},
        // The standard conversion negates modulo 2^64.
        {"-1", -1, UINT64_MAX, none, none, none},
        {"", -1, none, none, none, none},
        {"0x1", -1, none, none, none, none},
        {"2550", 3, 255, 255, 255, 255},
        {"2" "\0" "5"sv, 3, none, none, none, none},
    };
    for (const UnsignedCase &c : cases) {
        const std::string storage(c.text);
        expect_parse<uint64_t>(tul_type_str_to_u64, "u64", c.text, c.len, c.u64, storage.c_str());
        expect_parse<uint32_t>(tul_type_str_to_u32, "u32", c.text, c.len, c.u32, storage.c_str());
        expect_parse<uint16_t>(tul_type_str_to_u16, "u16", c.text, c.len, c.u16, storage.c_str());
        expect_parse<uint8_t>(tul_type_str_to_u8, "u8", c.text, c.len, c.u8, storage.c_str());
    }
}

TEST(TypeNumbers, HexParsingAcceptsPrefixAndEitherCase) {
    // A prefix without digits is refused. The length counts the prefix: "0x1f" cut to 3 is "0x1"
    // and gives 1, while "abc" cut to 2 gives 0xab.
    const UnsignedCase cases[] = {
        {"ff", -1, 0xff, 0xff, 0xff, 0xff},
        {"FF", -1, 0xff, 0xff, 0xff, 0xff},
        {"0xff", -1, 0xff, 0xff, 0xff, 0xff},
        {"0XfF", -1, 0xff, 0xff, 0xff, 0xff},
        {" 1a", -1, 0x1a, 0x1a, 0x1a, 0x1a},
        {"1a ", -1, none, none, none, none},
        {"0x", -1, none, none, none, none},
        {"x1", -1, none, none, none, none},
        {"fg", -1, none, none, none, none},
        {"", -1, none, none, none, none},
        {"100", -1, 0x100, 0x100, 0x100, none},
        {"ffff", -1, 0xffff, 0xffff, 0xffff, none},
        {"10000", -1, 0x10000, 0x10000, none, none},
        {"ffffffff", -1, 0xffffffffULL, 0xffffffffULL, none, none},
        {"100000000", -1, 0x100000000ULL, none, none, none},
        {"ffffffffffffffff", -1, UINT64_MAX, none, none, none},
        {"10000000000000000", -1, none, none, none, none},
        {"abc", 2, 0xab, 0xab, 0xab, 0xab},
        {"0x1f", 3, 1, 1, 1, 1},
    };
    for (const UnsignedCase &c : cases) {
        const std::string storage(c.text);
        expect_parse<uint64_t>(tul_type_hexstr_to_u64, "hex u64", c.text, c.len, c.u64, storage.c_str());
        expect_parse<uint32_t>(tul_type_hexstr_to_u32, "hex u32", c.text, c.len, c.u32, storage.c_str());
        expect_parse<uint16_t>(tul_type_hexstr_to_u16, "hex u16", c.text, c.len, c.u16, storage.c_str());
        expect_parse<uint8_t>(tul_type_hexstr_to_u8, "hex u8", c.text, c.len, c.u8, storage.c_str());
    }
}

TEST(TypeNumbers, HexDigitValues) {
    for (char c = '0'; c <= '9'; ++c)
        EXPECT_EQ(tul_type_hex_to_int(c), c - '0');
    for (char c = 'a'; c <= 'f'; ++c) {
        EXPECT_EQ(tul_type_hex_to_int(c), c - 'a' + 10);
        EXPECT_EQ(tul_type_hex_to_int(static_cast<char>(c - 'a' + 'A')), c - 'a' + 10);
    }
    // 255 is the answer for a character that is no hex digit. Most of these sit right beside a
    // valid range: / and : around the digits, @ and G around A to F, the backquote and g around a
    // to f. The last one is negative where char is signed, so it must not be used as a raw table
    // index.
    for (char c : {'/', ':', '@', 'G', '`', 'g', 'x', ' ', '\0', '\xff'})
        EXPECT_EQ(tul_type_hex_to_int(c), 255) << static_cast<int>(c);
}

// ---- text slices and comparison ------------------------------------------

TEST(TypeText, SlicesAndTerminatedCopies) {
    // The call fills the slice it is given and returns the same pointer. A length of -1 is
    // measured and stored as 3, so later readers find a real count, and a null text gives length 0
    // whatever was there before.
    tul_str s{};
    EXPECT_EQ(tul_type_str_new(&s, "abc", -1), &s);
    EXPECT_EQ(s.len, 3);
    tul_type_str_new(&s, "abcdef", 2);
    EXPECT_EQ(s.len, 2);
    tul_type_str_new(&s, nullptr, -1);
    EXPECT_EQ(s.ptr, nullptr);
    EXPECT_EQ(s.len, 0);

    struct Case {
        const char *ptr;
        int32_t len;
        const char *expected; // nullptr: none
    };
    // A length of 0 yields null, not an empty string, and so does a negative length other than -1.
    const Case cases[] = {
        {"abc", -1, "abc"}, {"abcdef", 3, "abc"}, {"abc", 0, nullptr},
        {nullptr, 3, nullptr}, {nullptr, -1, nullptr}, {"abc", -5, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.ptr ? c.ptr : "(null)") + " len " + std::to_string(c.len));
        CharPtr copy(tul_type_str_to_cstring(c.ptr, c.len));
        if (c.expected == nullptr)
            EXPECT_EQ(copy, nullptr);
        else
            EXPECT_STREQ(copy.get(), c.expected);
    }
}

TEST(TypeText, SliceToJsonKeepsExactlyItsBytes) {
    // The array has no terminator, and its fourth byte lies outside the slice. Measuring the text
    // would keep one byte and reading too far would add the c; the right answer is three bytes
    // with the zero in the middle.
    const char bytes[] = {'a', '\0', 'b', 'c'};
    JsonPtr value(tul_type_str_to_json(tul_str{bytes, 3}));
    ASSERT_NE(value, nullptr);
    ASSERT_TRUE(json_object_is_type(value.get(), json_type_string));
    EXPECT_EQ(json_object_get_string_len(value.get()), 3);
    EXPECT_STREQ(json_object_to_json_string(value.get()), R"("a\u0000b")");

    JsonPtr measured(tul_type_str_to_json(tul_str{"hello", -1}));
    EXPECT_STREQ(json_object_get_string(measured.get()), "hello");
}

TEST(TypeText, CaseInsensitiveEquality) {
    struct Case {
        const char *a;
        int32_t alen;
        const char *b;
        int32_t blen;
        bool equal;
    };
    // Each side's length is resolved separately, so "abc" with -1 equals the first three bytes of
    // "ABCD". The last three rows pair bytes that differ by 0x20, just as upper and lower case
    // letters do: [ is 0x5b and { is 0x7b. Folding by that bit alone would wrongly match them.
    const Case slices[] = {
        {"Content-Type", -1, "content-type", -1, true},
        {"abc", 3, "ABC", 3, true},
        {"abc", 3, "abd", 3, false},
        {"abc", 3, "abcd", 4, false},
        {"abcdef", 3, "ABCxyz", 3, true},
        {"abc", -1, "ABCD", 3, true},
        {"", 0, "", 0, true},
        // A missing side compares equal.
        {nullptr, 0, "x", 1, true},
        {"x", 1, nullptr, 5, true},
        // Only ASCII letters fold.
        {"\xc4", 1, "\xe4", 1, false},
        {"[", 1, "{", 1, false},
        {"@", 1, "`", 1, false},
    };
    for (const Case &c : slices) {
        SCOPED_TRACE(std::string(c.a ? c.a : "(null)") + " / " + (c.b ? c.b : "(null)"));
        EXPECT_EQ(tul_type_tulstrequal_nocase(c.a, c.alen, c.b, c.blen), c.equal);
    }
    EXPECT_TRUE(tul_type_strequal_nocase("Keep-Alive", "keep-alive"));
    EXPECT_FALSE(tul_type_strequal_nocase("keep-alive", "keep-alivex"));
    EXPECT_FALSE(tul_type_strequal_nocase("keep", "kept"));
    EXPECT_TRUE(tul_type_strequal_nocase("", ""));
    // Unlike the slice comparison above, where a missing side counts as equal, a null string here
    // is unequal to "x".
    EXPECT_FALSE(tul_type_strequal_nocase(nullptr, "x"));
}

TEST(TypeText, UrlDecodingInPlace) {
    struct Case {
        const char *input;
        int32_t len;
        const char *decoded;
    };
    // Decoding is a single pass: in "%2541" the %25 becomes a percent sign, which is not looked at
    // again, so "%41" remains. In "%%41" the first sign has no two hex digits after it and is
    // kept, then %41 gives A. A plus sign is not turned into a space.
    const Case cases[] = {
        {"a%2Fb", -1, "a/b"},
        {"a%2fb", -1, "a/b"},
        {"abc%", -1, "abc%"},
        {"%", -1, "%"},
        {"ab%4", -1, "ab%4"},
        {"a+b", -1, "a+b"},
        {"%41%42%43", -1, "ABC"},
        {"%e2%82%AC", -1, "\xe2\x82\xac"},
        {"100%25", -1, "100%"},
        {"%2541", -1, "%41"},
        // Not an escape: kept as it stands.
        {"%zz%4g", -1, "%zz%4g"},
        {"%%41", -1, "%A"},
        {"", -1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.input);
        // Decoding writes into its input, so each row needs a writable copy. Three bytes shrink to
        // one, so the result fits where the input was.
        std::string buffer(c.input);
        EXPECT_EQ(tul_type_url_decode(buffer.data(), c.len), buffer.data());
        EXPECT_STREQ(buffer.c_str(), c.decoded);
    }

    // A slice of a larger buffer: the bytes after it are not touched.
    std::string query = "a%2Fb&c=%41";
    // The five bytes "a%2Fb" shrink to three and the terminator lands at index 3. The text from
    // index 5 on must survive, as it would when one parameter of a query is decoded.
    tul_type_url_decode(query.data(), 5);
    EXPECT_STREQ(query.c_str(), "a/b");
    EXPECT_EQ(query.substr(5), "&c=%41");
    // An escape cut by the length is not an escape.
    std::string cut = "x%41";
    // Length 3 covers "x%4", so the digit 1 lies outside. Comparing the whole string also shows
    // that no terminator was written over that digit.
    tul_type_url_decode(cut.data(), 3);
    EXPECT_EQ(cut, "x%41");
    EXPECT_EQ(tul_type_url_decode(nullptr, -1), nullptr);
}

TEST(TypeText, StripRemovesEveryWhiteSpaceCharacter) {
    struct Case {
        const char *text;
        int32_t len;
        const char *stripped;
    };
    const Case cases[] = {
        {" a b\tc\nd\ve\ff\rg ", -1, "abcdefg"},
        {"no-space", -1, "no-space"},
        {" \t\r\n", -1, ""},
        {"", -1, ""},
        {"a b c d", 3, "ab"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // With a null destination the function allocates the result, which the caller then owns.
        CharPtr fresh(tul_type_string_strip(nullptr, 0, c.text, c.len));
        ASSERT_NE(fresh, nullptr);
        EXPECT_STREQ(fresh.get(), c.stripped);

        char dest[16];
        // The filling leaves no zero byte in dest, so the terminator that ends the comparison must
        // come from the call.
        memset(dest, '#', sizeof dest);
        EXPECT_EQ(tul_type_string_strip(dest, sizeof dest, c.text, c.len), dest);
        EXPECT_STREQ(dest, c.stripped);
    }

    // Exactly fitting, one too long, and into itself.
    char small[4];
    // Three letters and the terminator fill the four bytes exactly.
    EXPECT_EQ(tul_type_string_strip(small, sizeof small, " a b c ", -1), small);
    EXPECT_STREQ(small, "abc");
    char guarded[8];
    memset(guarded, '#', sizeof guarded);
    // Four letters and a terminator need five bytes, one more than the size given. The call
    // returns null and leaves an empty string, and the seven bytes after the first keep their
    // filling.
    EXPECT_EQ(tul_type_string_strip(guarded, 4, "a b c d", -1), nullptr);
    EXPECT_STREQ(guarded, "");
    EXPECT_EQ(std::string(guarded + 1, 7), "#######");
    char self[] = " x y z ";
    // Source and destination may be the same buffer.
    EXPECT_EQ(tul_type_string_strip(self, sizeof self, self, -1), self);
    EXPECT_STREQ(self, "xyz");
    EXPECT_EQ(tul_type_string_strip(nullptr, 0, nullptr, -1), nullptr);
}

TEST(TypeText, NonBlockingFlagIsAdded) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The two ends of a pipe have separate status flags, so setting the flag on the read end must
    // not show on the write end.
    EXPECT_EQ(fcntl(fds[0], F_GETFL) & O_NONBLOCK, 0);
    EXPECT_TRUE(tul_type_set_fd_nonblocking(fds[0]));
    EXPECT_NE(fcntl(fds[0], F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(fcntl(fds[1], F_GETFL) & O_NONBLOCK, 0);
    // Setting the flag a second time still succeeds.
    EXPECT_TRUE(tul_type_set_fd_nonblocking(fds[0]));
    close(fds[0]);
    close(fds[1]);
    // Nothing is opened after the close, so the number still names no descriptor and the call has
    // to report failure.
    EXPECT_FALSE(tul_type_set_fd_nonblocking(fds[0]));
    EXPECT_FALSE(tul_type_set_fd_nonblocking(-1));
}

// ---- key/value arrays ----------------------------------------------------

class KvPairs : public ::testing::Test {
  protected:
    // Works in two passes. Appending may move the buffer's bytes, so the first pass records
    // offsets, and pointers are taken once the last append is done.
    void SetUp() override {
        // The slices point into one request-like buffer, unterminated.
        for (const auto &[key, value] : std::vector<std::pair<std::string, std::string>>{
                 {"content-type", "application/json"},
                 {"Content-Length", "42"},
                 {"X-Ratio", "0.125"},
                 {"X-Hex", "0x1A"},
                 {"X-Bad", "4x"},
                 {"X-Neg", " -7"},
                 {"content-type", "text/plain"},
                 {"Empty", ""},
             }) {
            const size_t key_at = buffer_.size();
            buffer_ += key;
            const size_t value_at = buffer_.size();
            buffer_ += value;
            offsets_.push_back({key_at, key.size(), value_at, value.size()});
        }
        // Puts ordinary bytes behind the last value, which is empty. A lookup that ignored the
        // slice length would return this text instead of "".
        buffer_ += "trailing-garbage-not-part-of-any-slice";
        for (const auto &o : offsets_)
            ASSERT_TRUE(tul_type_kv_pair_array_add(
                &array_, tul_str{buffer_.data() + o[0], static_cast<int32_t>(o[1])},
                tul_str{buffer_.data() + o[2], static_cast<int32_t>(o[3])}));
    }
    // Also runs after the test that frees the array itself; there it releases the pair added
    // afterwards.
    void TearDown() override { tul_type_kv_pair_array_free(&array_); }

    // Tells an absent key from an empty value: a null pointer becomes "(none)", a zero length with
    // a pointer becomes "". The sentinel shows that a failed lookup really clears the output
    // instead of leaving it alone.
    std::string value_of(const char *key) {
        tul_str out{"sentinel", 8};
        EXPECT_EQ(tul_type_kv_pair_get_string(&out, &array_, key), &out);
        if (out.ptr == nullptr) {
            EXPECT_EQ(out.len, 0);
            return "(none)";
        }
        return std::string(out.ptr, static_cast<size_t>(out.len));
    }

    // Must not change after SetUp, since the slices in array_ point into it.
    std::string buffer_;
    // Key start, key length, value start and value length of each pair.
    std::vector<std::array<size_t, 4>> offsets_;
    tul_kv_pair_array array_{};
};

TEST_F(KvPairs, LookupIgnoresCaseAndTakesTheFirstMatch) {
    EXPECT_EQ(array_.count, 8u);
    // The content type was added twice; the later "text/plain" must not win.
    EXPECT_EQ(value_of("Content-Type"), "application/json");
    EXPECT_EQ(value_of("CONTENT-LENGTH"), "42");
    // One character short and two characters long: neither side may match as a mere prefix of the
    // other.
    EXPECT_EQ(value_of("content-typ"), "(none)");
    EXPECT_EQ(value_of("content-type-x"), "(none)");
    EXPECT_EQ(value_of("Absent"), "(none)");
    EXPECT_EQ(value_of("empty"), "");

    // A null key or a null array counts as not found and clears the output in the same way.
    tul_str out{"sentinel", 8};
    tul_type_kv_pair_get_string(&out, &array_, nullptr);
    EXPECT_EQ(out.ptr, nullptr);
    EXPECT_EQ(out.len, 0);
    out = tul_str{"sentinel", 8};
    tul_type_kv_pair_get_string(&out, nullptr, "Content-Type");
    EXPECT_EQ(out.ptr, nullptr);
    EXPECT_EQ(out.len, 0);
}

TEST_F(KvPairs, NumericLookups) {
    EXPECT_EQ(tul_type_kv_pair_get_int(&array_, "content-length"), 42);
    EXPECT_EQ(tul_type_kv_pair_get_int(&array_, "x-neg"), -7);
    // "4x" gives 0, not the 4 it begins with. Since a missing key and an empty value also give 0,
    // the caller cannot tell these cases from a stored zero.
    EXPECT_EQ(tul_type_kv_pair_get_int(&array_, "x-bad"), 0);
    EXPECT_EQ(tul_type_kv_pair_get_int(&array_, "absent"), 0);
    EXPECT_EQ(tul_type_kv_pair_get_int(&array_, "empty"), 0);
    EXPECT_DOUBLE_EQ(tul_type_kv_pair_get_double(&array_, "x-ratio"), 0.125);
    EXPECT_DOUBLE_EQ(tul_type_kv_pair_get_double(&array_, "content-length"), 42.0);
    EXPECT_EQ(tul_type_kv_pair_get_double(&array_, "x-bad"), 0.0);
    EXPECT_EQ(tul_type_kv_pair_get_double(&array_, "absent"), 0.0);
    EXPECT_EQ(tul_type_kv_pair_get_hexint(&array_, "x-hex"), 0x1Au);
    // The same text "42" is 42 for the integer lookup and 0x42, which is 66, here. The prefix is
    // optional.
    EXPECT_EQ(tul_type_kv_pair_get_hexint(&array_, "content-length"), 0x42u);
    EXPECT_EQ(tul_type_kv_pair_get_hexint(&array_, "x-ratio"), 0u);
    EXPECT_EQ(tul_type_kv_pair_get_hexint(nullptr, "x-hex"), 0u);
}

TEST_F(KvPairs, FreeEmptiesTheArray) {
    tul_type_kv_pair_array_free(&array_);
    EXPECT_EQ(array_.pairs, nullptr);
    EXPECT_EQ(array_.count, 0u);
    EXPECT_EQ(value_of("Content-Type"), "(none)");
    // Usable again after being emptied.
    ASSERT_TRUE(tul_type_kv_pair_array_add(&array_, tul_str{"k", -1}, tul_str{"v", -1}));
    // A key added with length -1 is measured on the way in, so the stored slice holds its real
    // length.
    EXPECT_EQ(array_.pairs[0].key.len, 1);
    EXPECT_EQ(value_of("K"), "v");
    EXPECT_FALSE(tul_type_kv_pair_array_add(nullptr, tul_str{"k", 1}, tul_str{"v", 1}));
}

// ---- growing buffers -----------------------------------------------------

TEST(TypeBuffers, PrintfcatGrowsAndStaysTerminated) {
    // A null pointer and length 0 are the valid starting state; the first call allocates.
    char *buffer = nullptr;
    size_t len = 0;
    std::string expected;
    // The loop makes many small appends, 1890 bytes in total (10 of two, 90 of three and 400 of
    // four). The next call then adds 10002 at once, so both gradual growth and one large jump are
    // covered.
    for (int i = 0; i < 500; ++i) {
        ASSERT_TRUE(tul_type_str_printfcat(&buffer, &len, "%d;", i));
        expected += std::to_string(i) + ";";
    }
    const std::string big(10000, 'y');
    ASSERT_TRUE(tul_type_str_printfcat(&buffer, &len, "[%s]", big.c_str()));
    expected += "[" + big + "]";
    ASSERT_TRUE(tul_type_str_printfcat(&buffer, &len, "%s", ""));
    // The length leaves out the terminator, so it has to agree with strlen.
    EXPECT_EQ(len, expected.size());
    EXPECT_EQ(strlen(buffer), len);
    EXPECT_EQ(std::string(buffer), expected);

    // A conversion error (a wide character the C locale cannot encode)
    // releases the buffer.
    EXPECT_FALSE(tul_type_str_printfcat(&buffer, &len, "%lc", static_cast<wint_t>(0x20AC)));
    // A failure loses the text gathered so far and resets pointer and length together. That is the
    // starting state again, so the same variables can be reused and nothing is left to free.
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(len, 0u);
    ASSERT_TRUE(tul_type_str_printfcat(&buffer, &len, "again %s", "ok"));
    EXPECT_STREQ(buffer, "again ok");
    EXPECT_EQ(len, 8u);
    free(buffer);
}

TEST(TypeBuffers, BufcatAppendsRawBytes) {
    uint8_t *buffer = nullptr;
    size_t len = 0;
    const uint8_t first[] = {'a', 'b'};
    const uint8_t second[] = {0, 1, 0xff};
    ASSERT_TRUE(tul_type_bufcat(&buffer, &len, first, sizeof first));
    ASSERT_TRUE(tul_type_bufcat(&buffer, &len, second, sizeof second));
    // Null with a count of 0 is a valid append that changes nothing; null with a count of 3 fails
    // below.
    ASSERT_TRUE(tul_type_bufcat(&buffer, &len, nullptr, 0));
    ASSERT_EQ(len, 5u);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + len), (std::vector<uint8_t>{'a', 'b', 0, 1, 0xff}));
    std::vector<uint8_t> large(100000, 7);
    ASSERT_TRUE(tul_type_bufcat(&buffer, &len, large.data(), large.size()));
    EXPECT_EQ(len, 100005u);
    // The last byte sits at 5 + 100000 - 1.
    EXPECT_EQ(buffer[100004], 7);

    struct Failure {
        const char *name;
        const void *bytes;
        uint64_t count;
    };
    // Added to the two bytes already held, UINT64_MAX would wrap round to 1 in 64 bits, so the
    // size has to be checked before the sum is used.
    const Failure failures[] = {{"no bytes", nullptr, 3}, {"size beyond memory", first, UINT64_MAX}};
    for (const Failure &f : failures) {
        SCOPED_TRACE(f.name);
        // Gives the failing call something to release. The failure frees the buffer, which lets
        // the next row start from null and leaves nothing to free at the end.
        ASSERT_TRUE(tul_type_bufcat(&buffer, &len, first, sizeof first));
        EXPECT_FALSE(tul_type_bufcat(&buffer, &len, f.bytes, f.count));
        EXPECT_EQ(buffer, nullptr);
        EXPECT_EQ(len, 0u);
    }
}

// ---- JSON helpers --------------------------------------------------------

TEST(TypeJson, ParseTakesExactlyTheGivenText) {
    struct Case {
        const char *text;
        int32_t len;
        const char *serialised; // nullptr: none
    };
    // White space may follow the value, but other text may not, unless the length cuts it off:
    // "12345" with 3 gives 123. A bare number has no closing mark, so the end of the text must
    // complete it. The object of seven characters cut to 6 loses its brace and is refused.
    const Case cases[] = {
        {R"({"a":1})", -1, R"({"a":1})"},
        {R"({"a":[1,2]} )", -1, R"({"a":[1,2]})"},
        {"[1]\n", -1, "[1]"},
        {"123", -1, "123"},
        {"123", 3, "123"},
        {"true", 4, "true"},
        {"\"x\"", 3, "\"x\""},
        {"12345", 3, "123"},
        {R"({"a":1}xyz)", 7, R"({"a":1})"},
        {"", -1, nullptr},
        {"", 0, nullptr},
        {"   ", -1, nullptr},
        {R"({"a":)", -1, nullptr},
        {"[1,2", -1, nullptr},
        {R"({"a":1})", 6, nullptr},
        {"\"abc", -1, nullptr},
        {"tru", -1, nullptr},
        {"{} x", -1, nullptr},
        {"1 2", -1, nullptr},
        {"{]", -1, nullptr},
        {nullptr, -1, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.text ? c.text : "(null)") + " len " + std::to_string(c.len));
        JsonPtr value(tul_type_json_parse(c.text, c.len));
        if (c.serialised == nullptr) {
            EXPECT_EQ(value, nullptr);
        } else {
            ASSERT_NE(value, nullptr);
            // The plain flag leaves out the spaces json-c adds by default, so the table can hold
            // compact text.
            EXPECT_STREQ(json_object_to_json_string_ext(value.get(), JSON_C_TO_STRING_PLAIN), c.serialised);
        }
    }
}

TEST(TypeJson, DoubleWithFixedDecimals) {
    struct Case {
        double value;
        int decimals;
        const char *serialised;
    };
    // The decimals shape the printed text and not the number: 3.14159 with 3 prints as 3.142, yet
    // reading the double back still gives 3.14159.
    const Case cases[] = {
        {1.5, 2, "1.50"}, {2.0, 0, "2"}, {3.14159, 3, "3.142"}, {-0.5, 1, "-0.5"}, {1e6, 1, "1000000.0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.serialised);
        JsonPtr value(tul_type_json_new_double(c.value, c.decimals));
        ASSERT_NE(value, nullptr);
        EXPECT_STREQ(json_object_to_json_string(value.get()), c.serialised);
        EXPECT_DOUBLE_EQ(json_object_get_double(value.get()), c.value);
    }
    JsonPtr object(json_object_new_object());
    // Adding hands the new value's reference to the object, so it must not be put into a JsonPtr
    // as well.
    json_object_object_add(object.get(), "price", tul_type_json_new_double(1.5, 2));
    EXPECT_STREQ(json_object_to_json_string_ext(object.get(), JSON_C_TO_STRING_PLAIN), R"({"price":1.50})");
}

class TypeJsonAccess : public ::testing::Test {
  protected:
    std::vector<std::string> messages() { return log_.messages(); }

    // Declared before log_ because the log file lives in this directory. Members are destroyed in
    // reverse order, so the logger is back on stdout before the directory object goes away.
    test_support::TempDir scratch_{"tul-types"};
    tul_test::LogCapture log_{scratch_.file("test.log")};
};

TEST_F(TypeJsonAccess, MembersAndElementsOrAMessage) {
    JsonPtr object(json_tokener_parse(R"({"name":"door","list":[10,20],"nothing":null})"));
    ASSERT_NE(object, nullptr);
    // Borrowed from object and valid just as long as object is.
    json_object *list = json_object_object_get(object.get(), "list");
    struct Case {
        const char *name;
        // The call is deferred so that its log lines appear while its own row is being checked,
        // not while the table is built.
        std::function<json_object *()> call;
        const char *serialised; // nullptr: none
        std::vector<std::string> logged;
    };
    // json-c represents a JSON null as a null pointer, so the null member and the missing member
    // return the same thing. The log tells them apart: the first is silent and the second writes
    // an error.
    const Case cases[] = {
        {"member", [&] { return tul_type_json_get(object.get(), "name"); }, "\"door\"", {}},
        {"null member", [&] { return tul_type_json_get(object.get(), "nothing"); }, nullptr, {}},
        {"missing member", [&] { return tul_type_json_get(object.get(), "absent"); }, nullptr,
         {"ERROR TYPE JSON doesn't contain absent'"}},
        {"member of nothing", [] { return tul_type_json_get(nullptr, "name"); }, nullptr,
         {"ERROR TYPE Parent JSON object is NULL"}},
        {"member of an array", [&] { return tul_type_json_get(list, "name"); }, nullptr,
         {"ERROR TYPE JSON doesn't contain name'"}},
        {"element", [&] { return tul_type_json_get_idx(list, 1); }, "20", {}},
        {"element past the end", [&] { return tul_type_json_get_idx(list, 2); }, nullptr,
         {"ERROR TYPE Index 2 is out of bounds (length: 2)"}},
        {"element of nothing", [] { return tul_type_json_get_idx(nullptr, 0); }, nullptr,
         {"ERROR TYPE Parent JSON object is NULL"}},
        {"element of an object", [&] { return tul_type_json_get_idx(object.get(), 0); }, nullptr,
         {"ERROR TYPE Parent JSON object is not an array"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        json_object *result = c.call();
        if (c.serialised == nullptr)
            EXPECT_EQ(result, nullptr);
        else
            EXPECT_STREQ(json_object_to_json_string(result), c.serialised);
        // Reading also consumes the lines, so each row is compared with its own messages alone,
        // and an empty list demands silence.
        EXPECT_EQ(messages(), c.logged);
    }
    // Borrowed, not new references: the parent still owns them.
    EXPECT_EQ(tul_type_json_get(object.get(), "list"), list);
    EXPECT_THAT(messages(), IsEmpty());
}

} // namespace
