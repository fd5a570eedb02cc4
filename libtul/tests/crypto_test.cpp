// The crypto helpers against independent tools: Python's hashlib, the
// openssl command, base64/basenc and the coreutils digests.
#define OPENSSL_SUPPRESS_DEPRECATED // RAND_set_rand_method injects a failing generator
#include <libtul/crypto.h>
#include <libtul/log.h>

#include <gtest/gtest.h>

#include "tul_test_support.h"

#include <temp_dir.hpp>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Output = tul_test::CommandResult;
Output run(const std::string &command) { return tul_test::run_command(command); }

// Makes one shell word of any text. Nothing can be escaped inside single quotes, so each quote in
// the text closes the word, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string quote(const std::string &text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

std::string trim(std::string text) {
    // The tools end their output with a line break. The cast is needed because isspace is
    // undefined for negative values, which a plain char may have.
    while (!text.empty() && isspace(static_cast<unsigned char>(text.back())))
        text.pop_back();
    return text;
}

std::string to_hex(const void *bytes, size_t len) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < len; ++i) {
        unsigned char b = static_cast<const unsigned char *>(bytes)[i];
        // High half first: 0xaf gives index 10 and then 15, so "af".
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::string slurp(const std::string &path) { return tul_test::read_file(path); }
void spill(const std::string &path, const std::string &bytes) { tul_test::write_file(path, bytes); }

std::string random_bytes(size_t n, unsigned seed) {
    // The standard fixes the sequence of this generator for a given seed, so a failing input comes
    // back on the next run.
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (char &c : out)
        c = static_cast<char>(gen() & 0xff);
    return out;
}

using test_support::TempDir;

// PBKDF2 as Python's hashlib computes it; the password goes over as hex so
// that any bytes survive the command line.
std::string pbkdf2_oracle(const std::string &password, const std::string &salt, const char *digest, int iterations) {
    // The script's arguments are digest, password in hex, salt and iteration count. The quotes
    // around the hex keep an empty password as an argument of its own; without them the salt would
    // move into its place. The salt is passed as its characters and not decoded from hex. No key
    // length is given, so hashlib returns as many bytes as the digest has: 64 hex digits for
    // sha256 and 128 for sha512.
    Output r = run("/usr/bin/python3 -c 'import hashlib,sys; "
                "print(hashlib.pbkdf2_hmac(sys.argv[1], bytes.fromhex(sys.argv[2]), sys.argv[3].encode(), "
                "int(sys.argv[4])).hex())' " +
                std::string(digest) + " '" + to_hex(password.data(), password.size()) + "' " + quote(salt) + " " +
                std::to_string(iterations));
    EXPECT_EQ(r.status, 0);
    return trim(r.out);
}

// Errors of the crypto helpers go to a file that each case reads back.
class CryptoLog : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        log_ = dir_.file("crypto.log");
        tul_log_setup("E", log_.c_str());
        // Type and iteration count belong to the process and not to a call, so each test starts
        // from the same setting whatever the one before it chose.
        tul_crypto_setup(TUL_CRYPTO_PBKDF2_SHA256, 5000);
    }
    void TearDown() override {
        tul_crypto_setup(TUL_CRYPTO_PBKDF2_SHA256, 5000);
        // Moves the logger away from a file in the scratch directory, which goes away with the
        // fixture.
        tul_log_setup("D", "stdout");
    }
    std::string log() {
        // The logger's stream is not reachable from here; a null argument flushes every open
        // output stream, so that the file is complete before it is read.
        fflush(nullptr);
        return slurp(log_);
    }
    // Level and tag must come directly before the message. A message that ends in a line break
    // also pins the end of the line; one without it matches as a prefix.
    bool logged(const std::string &message) { return log().find("][ERROR][CRYPTO] " + message) != std::string::npos; }

    TempDir dir_;
    std::string log_;
};

using PasswordHash = CryptoLog;

// Covers an empty password, text outside ASCII, characters that are special to a shell, and 200
// letters, which is more than the 64-byte block of SHA-256, so that HMAC hashes the key first.
const std::vector<std::string> kPasswords = {
    "secret", "", "p\xc3\xa4ssw\xc3\xb6rd \xe2\x82\xac", "with 'quotes' and \"spaces\" $x", std::string(200, 'l'),
};

TEST_F(PasswordHash, TextIsSaltDollarAndTheKeyThatPbkdf2GivesForTheHexSalt) {
    const std::regex form("[0-9a-f]{16}\\$[0-9a-f]{64}");
    for (const std::string &pw : kPasswords) {
        SCOPED_TRACE(pw);
        char *raw = nullptr;
        ASSERT_TRUE(tul_crypto_password_hash(pw.c_str(), &raw));
        // The caller owns the text and has to release it with free, not delete.
        std::unique_ptr<char, decltype(&free)> hash(raw, free);
        const std::string text(hash.get());
        ASSERT_TRUE(std::regex_match(text, form)) << text;
        // The layout is 16 salt digits, the separator at index 16 and the key from index 17. The
        // salt goes into PBKDF2 as the 16 characters themselves, not as the 8 bytes they stand
        // for.
        EXPECT_EQ(text.substr(17), pbkdf2_oracle(pw, text.substr(0, 16), "sha256", 5000));
        EXPECT_TRUE(tul_crypto_password_validate(pw.c_str(), text.c_str()));
        EXPECT_FALSE(tul_crypto_password_validate((pw + "x").c_str(), text.c_str()));
    }
}

TEST_F(PasswordHash, ValidatesTextsMadeElsewhere) {
    // The openssl command as a second oracle, for a hash this library did not make.
    const std::string salt = "0123456789abcdef";
    Output r = run("openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt pass:'correct horse' -kdfopt salt:" + salt +
                " -kdfopt iter:5000 PBKDF2");
    ASSERT_EQ(r.status, 0);
    std::string key;
    // The command prints upper-case bytes with colons between them, while stored texts are plain
    // lower case: "AB:0C" becomes "ab0c".
    for (char c : trim(r.out))
        if (c != ':')
            key += static_cast<char>(tolower(static_cast<unsigned char>(c)));
    ASSERT_EQ(key.size(), 64u);
    // The two outside tools must agree first, so that a failure after this line points to the
    // library.
    EXPECT_EQ(key, pbkdf2_oracle("correct horse", salt, "sha256", 5000));
    const std::string stored = salt + "$" + key;
    EXPECT_TRUE(tul_crypto_password_validate("correct horse", stored.c_str()));
    EXPECT_FALSE(tul_crypto_password_validate("correct horsE", stored.c_str()));
    EXPECT_FALSE(tul_crypto_password_validate("", stored.c_str()));
    // A null password is simply a wrong one and must not crash.
    EXPECT_FALSE(tul_crypto_password_validate(nullptr, stored.c_str()));
}

TEST_F(PasswordHash, SamePasswordTwiceGivesTwoTextsThatBothValidate) {
    char *a = nullptr;
    char *b = nullptr;
    ASSERT_TRUE(tul_crypto_password_hash("twice", &a));
    ASSERT_TRUE(tul_crypto_password_hash("twice", &b));
    // The owners free both texts at the end of the test; a and b stay usable until then.
    std::unique_ptr<char, decltype(&free)> ha(a, free), hb(b, free);
    EXPECT_STRNE(a, b);
    // Compares the salts on their own: texts that differed only in the key would also pass the
    // check above.
    EXPECT_NE(std::string(a, 16), std::string(b, 16)) << "the salts differ";
    EXPECT_TRUE(tul_crypto_password_validate("twice", a));
    EXPECT_TRUE(tul_crypto_password_validate("twice", b));
}

TEST_F(PasswordHash, SeparatorOtherThanDollarIsNamedInTheMessage) {
    const std::string salt = "00112233aabbccdd";
    std::string stored = salt + "$" + pbkdf2_oracle("pw", salt, "sha256", 5000);
    ASSERT_TRUE(tul_crypto_password_validate("pw", stored.c_str()));
    // Index 16 holds the separator, right behind the salt. The text was accepted a line earlier,
    // so this one character is the only reason for the refusal.
    stored[16] = '#';
    EXPECT_FALSE(tul_crypto_password_validate("pw", stored.c_str()));
    EXPECT_TRUE(logged("The password hash does not contain a salt of the correct length, found: #\n")) << log();
}

TEST_F(PasswordHash, StoredTextOfTheWrongLengthIsRejectedWithoutReadingPastIt) {
    const std::string salt = "ffeeddccbbaa9988";
    const std::string good = salt + "$" + pbkdf2_oracle("pw", salt, "sha256", 5000);
    // A good text has 16 + 1 + 64 = 81 characters. The list has an empty one, one without
    // separator, one without key, one of 80 and one of 82. The last has 81 again, but its
    // separator was cut out and a digit added at the end, so the length alone does not give it
    // away.
    const std::vector<std::string> texts = {
        "", salt, salt + "$", good.substr(0, 80), good + "0", good.substr(0, 16) + good.substr(17) + "0",
    };
    for (const std::string &text : texts) {
        SCOPED_TRACE(text);
        // Exactly sized, so that the address sanitizer sees any read past the end.
        std::unique_ptr<char[]> exact(new char[text.size() + 1]);
        // Copies the terminator too, so the block ends exactly where the string does.
        memcpy(exact.get(), text.c_str(), text.size() + 1);
        EXPECT_FALSE(tul_crypto_password_validate("pw", exact.get()));
    }
    EXPECT_FALSE(tul_crypto_password_validate("pw", nullptr));
    EXPECT_TRUE(tul_crypto_password_validate("pw", good.c_str()));
}

TEST_F(PasswordHash, IterationCountIsPartOfTheHash) {
    char *raw = nullptr;
    ASSERT_TRUE(tul_crypto_password_hash("iterate", &raw));
    std::unique_ptr<char, decltype(&free)> at5000(raw, free);
    tul_crypto_setup(TUL_CRYPTO_PBKDF2_SHA256, 5001);
    // One more round gives a different key. The count is not kept in the text, so the setting has
    // to match the one used for hashing.
    EXPECT_FALSE(tul_crypto_password_validate("iterate", at5000.get()));

    tul_crypto_setup(TUL_CRYPTO_PBKDF2_SHA256, 1000);
    ASSERT_TRUE(tul_crypto_password_hash("iterate", &raw));
    std::unique_ptr<char, decltype(&free)> at1000(raw, free);
    const std::string text(at1000.get());
    // Shows that the configured count is really used: the outside tool gets the same key with 1000
    // rounds.
    EXPECT_EQ(text.substr(17), pbkdf2_oracle("iterate", text.substr(0, 16), "sha256", 1000));

    tul_crypto_setup(TUL_CRYPTO_PBKDF2_SHA256, 5000);
    // Going back to the old count makes the old text valid again and the newer one invalid.
    EXPECT_TRUE(tul_crypto_password_validate("iterate", at5000.get()));
    EXPECT_FALSE(tul_crypto_password_validate("iterate", at1000.get()));
}

TEST_F(PasswordHash, Sha512TypeGivesA145CharacterText) {
    tul_crypto_setup(TUL_CRYPTO_PBKDF2_SHA512, 5000);
    char *raw = nullptr;
    ASSERT_TRUE(tul_crypto_password_hash("long one", &raw));
    std::unique_ptr<char, decltype(&free)> hash(raw, free);
    const std::string text(hash.get());
    // 16 salt digits, the separator and 128 digits for the 64-byte key make 145 characters.
    ASSERT_TRUE(std::regex_match(text, std::regex("[0-9a-f]{16}\\$[0-9a-f]{128}"))) << text;
    EXPECT_EQ(text.substr(17), pbkdf2_oracle("long one", text.substr(0, 16), "sha512", 5000));
    EXPECT_TRUE(tul_crypto_password_validate("long one", text.c_str()));
    EXPECT_FALSE(tul_crypto_password_validate("long onE", text.c_str()));

    // Neither the type nor the count is stored: each setting checks only its own texts.
    tul_crypto_setup(TUL_CRYPTO_PBKDF2_SHA256, 5000);
    EXPECT_FALSE(tul_crypto_password_validate("long one", text.c_str()));
}

TEST_F(PasswordHash, UnknownTypeFailsBothWays) {
    tul_crypto_setup(7, 5000);
    // Not null on purpose, to show that a failed call clears the output. A caller that frees it
    // regardless then does no harm.
    char *raw = reinterpret_cast<char *>(0x1);
    EXPECT_FALSE(tul_crypto_password_hash("pw", &raw));
    EXPECT_EQ(raw, nullptr);
    const std::string salt = "0011223344556677";
    // A correct SHA-256 text, so the unknown type is the only thing that can make the check fail.
    const std::string stored = salt + "$" + pbkdf2_oracle("pw", salt, "sha256", 5000);
    EXPECT_FALSE(tul_crypto_password_validate("pw", stored.c_str()));
    EXPECT_TRUE(logged("Hash function 7 is unknown\n")) << log();
}

// A generator that always fails, as a drained or broken entropy source would.
int failing_bytes(unsigned char *, int) {
    // Puts an entry on OpenSSL's error queue, as a real failure would; the tests look for its
    // "error:" text in the log.
    ERR_raise(ERR_LIB_RAND, RAND_R_ERROR_INSTANTIATING_DRBG);
    return 0;
}
int failing_status() { return 0; }

// Swaps OpenSSL's random source for the length of one test. The table is a member because OpenSSL
// keeps a pointer to it and no copy, so it must stay alive until the old one is back.
class FailingRandom : public CryptoLog {
  protected:
    void SetUp() override {
        CryptoLog::SetUp();
        // Read before the swap, since afterwards it would return the failing table.
        previous_ = RAND_get_rand_method();
        method_.bytes = failing_bytes;
        method_.pseudorand = failing_bytes;
        method_.status = failing_status;
        ASSERT_EQ(RAND_set_rand_method(&method_), 1);
    }
    void TearDown() override {
        // Restored first, while method_ still exists; later tests in the same process need working
        // random numbers.
        RAND_set_rand_method(previous_);
        CryptoLog::TearDown();
    }
    const RAND_METHOD *previous_ = nullptr;
    RAND_METHOD method_{};
};

TEST_F(FailingRandom, SecretsFailLoudlyAndNothingPredictableIsHandedOut) {
    char *raw = reinterpret_cast<char *>(0x1);
    EXPECT_FALSE(tul_crypto_password_hash("pw", &raw));
    EXPECT_EQ(raw, nullptr);
    // The failure is logged at two levels: the salt step gives the cause, the hash call says what
    // could not be done.
    EXPECT_TRUE(logged("Could not generate secure random salt: error:")) << log();
    EXPECT_TRUE(logged("Could not generate PKBDF2 password hash\n")) << log();

    unsigned char bytes[16];
    EXPECT_FALSE(tul_crypto_get_random(sizeof bytes, bytes));
    char hex[33];
    // Filled with a visible character, so that a call that leaves the buffer alone cannot pass for
    // one that empties it.
    memset(hex, 'z', sizeof hex);
    EXPECT_FALSE(tul_crypto_get_random_hexstr(16, hex));
    EXPECT_EQ(hex[0], '\0') << "no partial text is left behind";
    EXPECT_TRUE(logged("Could not generate secure random data: error:")) << log();

    // On failure the signed calls return -1 and the unsigned ones 0, fixed values instead of
    // whatever an unfilled variable held.
    EXPECT_EQ(tul_crypto_get_random_i8(), -1);
    EXPECT_EQ(tul_crypto_get_random_i16(), -1);
    EXPECT_EQ(tul_crypto_get_random_i32(), -1);
    EXPECT_EQ(tul_crypto_get_random_i64(), -1);
    EXPECT_EQ(tul_crypto_get_random_u8(), 0u);
    EXPECT_EQ(tul_crypto_get_random_u16(), 0u);
    EXPECT_EQ(tul_crypto_get_random_u32(), 0u);
    EXPECT_EQ(tul_crypto_get_random_u64(), 0u);

    // Checking does not draw random values.
    const std::string salt = "0011223344556677";
    // The salt comes from the stored text, so logins go on working while the generator is down.
    EXPECT_TRUE(tul_crypto_password_validate("pw", (salt + "$" + pbkdf2_oracle("pw", salt, "sha256", 5000)).c_str()));
}

TEST(Random, HexTextHasTwoLowerCaseDigitsPerByteAndEndsThere) {
    for (size_t n : {0u, 1u, 16u, 33u}) {
        SCOPED_TRACE(n);
        // Two digits per byte, the terminator and one guard character. For 16 bytes that is 34
        // characters, with the terminator at 32 and the guard at 33; for 0 bytes only the
        // terminator may be written.
        std::string buf(2 * n + 2, '*');
        ASSERT_TRUE(tul_crypto_get_random_hexstr(n, buf.data()));
        EXPECT_EQ(buf[2 * n], '\0');
        EXPECT_EQ(buf[2 * n + 1], '*') << "nothing written past the terminator";
        EXPECT_TRUE(std::regex_match(buf.substr(0, 2 * n), std::regex("[0-9a-f]*")));
    }
    char a[33], b[33];
    ASSERT_TRUE(tul_crypto_get_random_hexstr(16, a));
    ASSERT_TRUE(tul_crypto_get_random_hexstr(16, b));
    // Two draws of 16 bytes are equal by chance once in 2^128.
    EXPECT_STRNE(a, b);
}

TEST(Random, BytesCoverTheWholeDestination) {
    // 4096 bytes that are each zero by chance would happen once in 2^(8*4096).
    std::vector<unsigned char> bytes(4096, 0);
    ASSERT_TRUE(tul_crypto_get_random(bytes.size(), bytes.data()));
    // Looks at start, middle and end together, so a call that filled none of these places shows.
    // All three are zero by chance once in 2^24.
    EXPECT_NE(bytes.front() | bytes[2047] | bytes.back(), 0) << "unlikely unless unfilled";
    size_t zeros = 0;
    for (unsigned char b : bytes)
        zeros += b == 0;
    // 4096 random bytes hold about 4096 / 256 = 16 zeros. The bound of 64 is far above that, yet a
    // gap of 64 or more unfilled bytes anywhere fails.
    EXPECT_LT(zeros, 64u);
    // With nothing to fill, a null destination is allowed and counts as success.
    EXPECT_TRUE(tul_crypto_get_random(0, nullptr));
}

class Base64 : public ::testing::Test {
  protected:
    // The command's output for bytes written to a file.
    std::string tool(const std::string &command, const std::string &bytes) {
        const std::string in = dir_.file("in");
        spill(in, bytes);
        // With -w0 the tool neither breaks lines nor adds one at the end, so its output can be
        // compared as it is. The input goes through a file, since zero bytes cannot be passed as
        // an argument.
        Output r = run(command + " -w0 " + in);
        EXPECT_EQ(r.status, 0);
        return r.out;
    }
    TempDir dir_;
};

std::string strip_padding(std::string text) {
    while (!text.empty() && text.back() == '=')
        text.pop_back();
    return text;
}

std::string decode(const std::string &text, int64_t len) {
    // A value that no case produces, so that the check below proves a failed call sets the length
    // to 0.
    size_t out_len = 12345;
    std::unique_ptr<uint8_t, decltype(&free)> out(tul_crypto_base64_decode(text.c_str(), len, &out_len), free);
    if (!out) {
        EXPECT_EQ(out_len, 0u);
        return "<none>";
    }
    // Built with the explicit length, because decoded bytes may contain zeros.
    return std::string(reinterpret_cast<const char *>(out.get()), out_len);
}

TEST_F(Base64, EncodingMatchesTheBase64ToolAndEveryFormDecodesBack) {
    // Lengths 1 to 6 go twice through the three remainders by 3, which need two, one and no
    // padding characters. The bytes 00 ff fe give "AP/+" in the standard alphabet and "AP_-" in
    // the URL one, so both characters that differ are covered; the length is explicit because the
    // text starts with a zero.
    std::vector<std::string> inputs = {"f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\xfe", 3)};
    std::string all(256, '\0');
    for (int i = 0; i < 256; ++i)
        all[static_cast<size_t>(i)] = static_cast<char>(i);
    inputs.push_back(all);
    // 1000 bytes leave a remainder of 1 and 1001 a remainder of 2, so both kinds of padding also
    // occur in long texts.
    inputs.push_back(random_bytes(1000, 1));
    inputs.push_back(random_bytes(1001, 2));
    for (const std::string &bytes : inputs) {
        SCOPED_TRACE(to_hex(bytes.data(), std::min<size_t>(bytes.size(), 8)) + " len " + std::to_string(bytes.size()));
        const std::string standard = tool("base64", bytes);
        std::unique_ptr<char, decltype(&free)> encoded(tul_crypto_base64_encode(bytes.data(), bytes.size()), free);
        ASSERT_NE(encoded, nullptr);
        EXPECT_EQ(std::string(encoded.get()), standard);

        const std::string url = tool("basenc --base64url", bytes);
        // The decoder has to take both alphabets, each with and without padding, and -1 means up
        // to the terminator. The size call must give the exact number for all four, as callers may
        // allocate from it.
        for (const std::string &form : {standard, url, strip_padding(url), strip_padding(standard)}) {
            EXPECT_EQ(decode(form, -1), bytes) << form;
            EXPECT_EQ(tul_crypto_base64_binary_size(form.c_str(), -1), bytes.size()) << form;
        }
        // An explicit length ends the text even where the buffer goes on.
        const std::string longer = url + "QUJD";
        // If the length were ignored, the added group would either decode to three more bytes or
        // make the text invalid by following padding.
        EXPECT_EQ(decode(longer, static_cast<int64_t>(url.size())), bytes);
    }
}

TEST(Base64Size, FollowsLengthAndPadding) {
    struct Case {
        const char *text;
        int64_t len;
        size_t size;
    };
    // Each full group of four characters gives 3 bytes; two characters left over give 1 more and
    // three give 2. "QUJDRA" is one group and two characters, so 3 + 1 = 4. With a length of 4,
    // only the first group of "QUJDRA==" counts, which gives 3.
    const Case cases[] = {
        {"", -1, 0},        {"QQ==", -1, 1},   {"QUI=", -1, 2},     {"QUJD", -1, 3},      {"QQ", -1, 1},
        {"QUI", -1, 2},     {"QUJDRA", -1, 4}, {"QUJDRA==", -1, 4}, {"QUJDRA==", 6, 4},   {"QUJDRA==", 4, 3},
        {"QUJDREVG", -1, 6}, {"_-8", -1, 2},
    };
    for (const Case &c : cases)
        EXPECT_EQ(tul_crypto_base64_binary_size(c.text, c.len), c.size) << c.text << " " << c.len;
    EXPECT_EQ(tul_crypto_base64_binary_size(nullptr, -1), 0u);
}

TEST(Base64Edge, EmptyAndMalformedTextsGiveNothing) {
    // Nothing to encode gives null, not an empty string.
    EXPECT_EQ(tul_crypto_base64_encode("x", 0), nullptr);
    // A single character carries just six bits and cannot make a byte. The others have padding too
    // early, too much of it or followed by more text, or characters outside both alphabets.
    for (const char *text : {"", "A", "QQ=A", "====", "Q===", "QUJD====", "QQ==QQ==", "!!!!", "QQ\x01="}) {
        SCOPED_TRACE(text);
        // The helper also checks that the length was set to 0 for each of them.
        EXPECT_EQ(decode(text, -1), "<none>");
    }
    EXPECT_EQ(tul_crypto_base64_decode(nullptr, -1, nullptr), nullptr);
    // The output length is optional.
    std::unique_ptr<uint8_t, decltype(&free)> out(tul_crypto_base64_decode("QUJD", -1, nullptr), free);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(memcmp(out.get(), "ABC", 3), 0);
}

class Digest : public ::testing::Test {
  protected:
    std::string tool(const std::string &command, const std::string &bytes) {
        const std::string in = dir_.file("in");
        spill(in, bytes);
        // The input arrives on standard input, so the tool's line does not contain the path of the
        // scratch file.
        Output r = run(command + " < " + in);
        EXPECT_EQ(r.status, 0);
        return r.out;
    }
    TempDir dir_;
};

TEST_F(Digest, Sha1AndSha256MatchCoreutils) {
    // The last input is 1 MiB, far more than one block of either digest; the first shows that no
    // input at all still has a digest.
    for (const std::string &bytes : {std::string(), std::string("abc"), random_bytes(1 << 20, 3)}) {
        SCOPED_TRACE(bytes.size());
        uint8_t sha1[20];
        uint8_t sha256[32];
        ASSERT_TRUE(tul_crypto_sha1(bytes.data(), bytes.size(), sha1));
        ASSERT_TRUE(tul_crypto_sha256(bytes.data(), bytes.size(), sha256));
        // The tools print the digest first and the file name after it. The cut keeps 40 digits for
        // 20 bytes and 64 for 32.
        EXPECT_EQ(to_hex(sha1, 20), tool("sha1sum", bytes).substr(0, 40));
        EXPECT_EQ(to_hex(sha256, 32), tool("sha256sum", bytes).substr(0, 64));
    }
    uint8_t out[32];
    // A null input with a length, or a null output, is an error and not an empty digest.
    EXPECT_FALSE(tul_crypto_sha256(nullptr, 3, out));
    EXPECT_FALSE(tul_crypto_sha1("abc", 3, nullptr));
}

TEST_F(Digest, HmacSha224MatchesTheOpensslCommand) {
    struct Case {
        std::string message;
        std::string key;
    };
    // A key longer than the 64-byte block is hashed first.
    const Case cases[] = {
        {"abc", "key"}, {"", "k"}, {"The quick brown fox jumps over the lazy dog", std::string(100, 'K')},
        {std::string(5000, 'm'), "s3cr3t with spaces"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        uint8_t mac[28];
        // Message and key are passed without lengths, so they end at the first zero byte; the
        // cases contain none.
        ASSERT_TRUE(tul_crypto_hmac_sha224(c.message.c_str(), c.key.c_str(), mac));
        std::string out = trim(tool("openssl dgst -sha224 -hmac " + quote(c.key), c.message));
        // openssl puts a label in front of the digest, and its wording varies with the version.
        // Taking what follows the last blank works for each of them.
        EXPECT_EQ(to_hex(mac, 28), out.substr(out.rfind(' ') + 1));
    }
    uint8_t mac[28];
    EXPECT_FALSE(tul_crypto_hmac_sha224(nullptr, "k", mac));
    EXPECT_FALSE(tul_crypto_hmac_sha224("m", nullptr, mac));
}

// Tokens are made the way the platform makes them: JSON parts encoded with
// basenc, signed with the openssl command by a key made for this run.
class DeviceToken : public ::testing::Test {
  protected:
    // A fixed time, so that the limits of the interval can be tested to the second without
    // depending on the clock.
    static constexpr int64_t kNow = 1700000000;

    // Making RSA keys is slow, so the keys are made once and shared by all tests of the suite.
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        // The public half of "test" is the one installed; "other" signs tokens that must be
        // refused while it is.
        for (const char *name : {"test", "other"}) {
            const std::string key = dir_->file(std::string(name) + ".key");
            ASSERT_EQ(run("openssl genrsa -out " + key + " 2048 2>/dev/null").status, 0);
            ASSERT_EQ(run("openssl pkey -in " + key + " -pubout -out " + key + ".pub").status, 0);
        }
        // A proper public key of the wrong kind, for the test that the key setter takes RSA keys
        // only.
        ASSERT_EQ(run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + dir_->file("ec.key") +
                      " && openssl pkey -in " + dir_->file("ec.key") + " -pubout -out " + dir_->file("ec.pub"))
                      .status,
                  0);
        test_pub_ = new std::string(slurp(dir_->file("test.key.pub")));
    }
    static void TearDownTestSuite() {
        // Puts the built-in key back, so that nothing later in the process checks against a key
        // from this run.
        tul_crypto_set_device_token_key(nullptr);
        delete test_pub_;
        delete dir_;
    }
    // Done before each test, since one of them leaves another key installed.
    void SetUp() override { ASSERT_TRUE(tul_crypto_set_device_token_key(test_pub_->c_str())); }

    static std::string b64url(const std::string &bytes) {
        const std::string in = dir_->file("part");
        spill(in, bytes);
        Output r = run("basenc --base64url -w0 " + in);
        EXPECT_EQ(r.status, 0);
        // The parts of a token carry no padding; one with it is among the malformed cases.
        return strip_padding(r.out);
    }
    static std::string sign(const std::string &text, const char *key) {
        const std::string in = dir_->file("signed");
        spill(in, text);
        // With -binary the signature comes out as raw bytes, ready to be encoded as the third
        // part.
        Output r = run("openssl dgst -sha256 -sign " + dir_->file(std::string(key) + ".key") + " -binary " + in);
        EXPECT_EQ(r.status, 0);
        return b64url(r.out);
    }
    static std::string payload(int64_t iat, int64_t exp) {
        return R"({"iss":"cloud.example","data":{"device":"a1b2"},"exp":)" + std::to_string(exp) +
               ",\"iat\":" + std::to_string(iat) + "}";
    }
    static std::string token(const std::string &header, const std::string &body, const char *key = "test") {
        // The signature covers the two encoded parts and the dot between them, not the JSON
        // itself, so they are joined before signing.
        const std::string text = b64url(header) + "." + b64url(body);
        return text + "." + sign(text, key);
    }
    static bool check(const std::string &t, int64_t time = kNow) {
        // The token is passed with its length and without need for a terminator. The null outputs
        // ask only for the verdict.
        return tul_crypto_validate_device_token(tul_str{t.data(), static_cast<int32_t>(t.size())}, time, nullptr,
                                                nullptr, nullptr);
    }

    static constexpr const char *kHeader = R"({"alg":"RS256","typ":"JWT"})";
    static TempDir *dir_;
    static std::string *test_pub_;
};
TempDir *DeviceToken::dir_ = nullptr;
std::string *DeviceToken::test_pub_ = nullptr;

TEST_F(DeviceToken, AcceptsOnlySignedWellFormedTokensWithinTheirInterval) {
    struct Case {
        const char *name;
        std::string header;
        std::string body;
        const char *key;
        bool valid;
    };
    // Both ends of the interval belong to it: at time 1700000000 an exp of 1700000000 passes and
    // 1699999999 fails, while an iat of 1700000001 is too late. All rows but the last are signed
    // with the installed key, so a refusal comes from the named defect and not from the signature.
    // The times written out, 1699999940 and 1700000060, are kNow minus and plus 60.
    const Case cases[] = {
        {"valid", kHeader, payload(kNow - 60, kNow + 60), "test", true},
        {"iat equals time", kHeader, payload(kNow, kNow + 60), "test", true},
        {"exp equals time", kHeader, payload(kNow - 60, kNow), "test", true},
        {"exp one second before", kHeader, payload(kNow - 60, kNow - 1), "test", false},
        {"iat one second after", kHeader, payload(kNow + 1, kNow + 60), "test", false},
        {"header keys in another order", R"({"typ":"JWT","alg":"RS256"})", payload(kNow - 60, kNow + 60), "test",
         true},
        {"alg HS256", R"({"alg":"HS256","typ":"JWT"})", payload(kNow - 60, kNow + 60), "test", false},
        {"alg lower case", R"({"alg":"rs256","typ":"JWT"})", payload(kNow - 60, kNow + 60), "test", false},
        {"typ lower case", R"({"alg":"RS256","typ":"jwt"})", payload(kNow - 60, kNow + 60), "test", false},
        {"no typ", R"({"alg":"RS256"})", payload(kNow - 60, kNow + 60), "test", false},
        {"no alg", R"({"typ":"JWT"})", payload(kNow - 60, kNow + 60), "test", false},
        {"header not JSON", "RS256 JWT", payload(kNow - 60, kNow + 60), "test", false},
        {"no iss", kHeader, R"({"data":1,"exp":1700000060,"iat":1699999940})", "test", false},
        {"no data", kHeader, R"({"iss":"x","exp":1700000060,"iat":1699999940})", "test", false},
        {"no exp", kHeader, R"({"iss":"x","data":1,"iat":1699999940})", "test", false},
        {"no iat", kHeader, R"({"iss":"x","data":1,"exp":1700000060})", "test", false},
        {"exp as text", kHeader, R"({"iss":"x","data":1,"exp":"1700000060","iat":1699999940})", "test", false},
        {"signed with another key", kHeader, payload(kNow - 60, kNow + 60), "other", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(check(token(c.header, c.body, c.key)), c.valid);
    }
}

TEST_F(DeviceToken, RejectsTokensOfTheWrongShape) {
    const std::string good = token(kHeader, payload(kNow - 60, kNow + 60));
    // The whole token must pass first; otherwise the pieces cut from it below would be refused for
    // the wrong reason.
    ASSERT_TRUE(check(good));
    const size_t first = good.find('.');
    const size_t second = good.find('.', first + 1);
    const std::string h = good.substr(0, first);
    const std::string p = good.substr(first + 1, second - first - 1);
    const std::string s = good.substr(second + 1);
    // Well formed and still within its interval, so the signature alone can show that it was
    // swapped in.
    const std::string other_body = b64url(payload(kNow - 60, kNow + 3600));
    struct Case {
        const char *name;
        std::string token;
    };
    // Cutting four characters off the signature leaves valid Base64 that is three bytes short, so
    // the length of the signature is tested and not its decoding. In the row after it, four
    // characters are replaced, which keeps the length and breaks the alphabet.
    const Case cases[] = {
        {"four parts", good + "." + s},
        {"trailing dot", good + "."},
        {"empty payload", h + ".." + s},
        {"two parts", h + "." + p},
        {"one part", h},
        {"empty", ""},
        {"only dots", "..."},
        {"payload swapped under the signature", h + "." + other_body + "." + s},
        {"signature truncated", h + "." + p + "." + s.substr(0, s.size() - 4)},
        {"signature not Base64", h + "." + p + ".!!!!" + s.substr(4)},
        {"padding inside the payload", h + "." + p + "=." + s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(check(c.token));
    }
}

TEST_F(DeviceToken, FillsTheOutputsOnlyForAValidToken) {
    const std::string t = token(kHeader, payload(kNow - 60, kNow + 60));
    // The slice ends before the buffer does.
    const std::string buffer = t + ".trailing.garbage";
    int64_t exp = 0;
    int64_t iat = 0;
    char *issuer = nullptr;
    // The length covers the token only. Reading on to the end of the buffer would find two more
    // parts and refuse it.
    ASSERT_TRUE(tul_crypto_validate_device_token(tul_str{buffer.data(), static_cast<int32_t>(t.size())}, kNow, &exp,
                                                 &iat, &issuer));
    // The issuer is a copy that the caller has to free.
    std::unique_ptr<char, decltype(&free)> owned(issuer, free);
    EXPECT_EQ(exp, kNow + 60);
    EXPECT_EQ(iat, kNow - 60);
    ASSERT_NE(issuer, nullptr);
    EXPECT_STREQ(issuer, "cloud.example");

    // Marks both numbers so that a write to them would show. The issuer behaves differently: it is
    // set to null on failure, so that freeing it afterwards is harmless.
    exp = iat = -7;
    issuer = reinterpret_cast<char *>(0x1);
    // One second past the exp of this token, which is otherwise the same one that has just passed.
    EXPECT_FALSE(tul_crypto_validate_device_token(tul_str{t.data(), static_cast<int32_t>(t.size())}, kNow + 61, &exp,
                                                  &iat, &issuer));
    EXPECT_EQ(exp, -7);
    EXPECT_EQ(iat, -7);
    EXPECT_EQ(issuer, nullptr);
}

TEST_F(DeviceToken, NegativeTimeMeansNow) {
    const int64_t now = time(nullptr);
    // Any margin would do for the clock; 60 seconds also cover the time the signing commands take.
    EXPECT_TRUE(check(token(kHeader, payload(now - 60, now + 60)), -1));
    EXPECT_FALSE(check(token(kHeader, payload(kNow - 60, kNow + 60)), -1)) << "expired long ago";
}

TEST_F(DeviceToken, KeyCanBeReplacedAndRestored) {
    const std::string t = token(kHeader, payload(kNow - 60, kNow + 60));
    ASSERT_TRUE(check(t));
    // The built-in key did not sign it.
    ASSERT_TRUE(tul_crypto_set_device_token_key(nullptr));
    EXPECT_FALSE(check(t));

    ASSERT_TRUE(tul_crypto_set_device_token_key(test_pub_->c_str()));
    const std::string ec = slurp(dir_->file("ec.pub"));
    // Text that is no key, an empty string, a key of the wrong kind and a key cut short. Each has
    // to be refused before the installed one is touched, which the check in the loop confirms.
    for (const std::string &bad : {std::string("not a key"), std::string(), ec, test_pub_->substr(0, 100)}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(tul_crypto_set_device_token_key(bad.c_str()));
        EXPECT_TRUE(check(t)) << "the old key stays";
    }
    ASSERT_TRUE(tul_crypto_set_device_token_key(slurp(dir_->file("other.key.pub")).c_str()));
    EXPECT_FALSE(check(t));
    // The token made with the other key now passes, so the setter replaces the key and does not
    // add a second one.
    EXPECT_TRUE(check(token(kHeader, payload(kNow - 60, kNow + 60), "other")));
}

TEST_F(DeviceToken, ChecksRunWhileTheKeyIsReplaced) {
    // Made before the threads start, because signing writes to files that all helpers share.
    const std::string t = token(kHeader, payload(kNow - 60, kNow + 60));
    std::atomic<int> failures{0};
    std::vector<std::thread> checkers;
    for (int i = 0; i < 4; ++i) {
        checkers.emplace_back([&] {
            for (int n = 0; n < 200; ++n)
                if (!check(t))
                    ++failures;
        });
    }
    // Runs beside the four checkers, so replacing the key and using it overlap many times.
    std::thread setter([&] {
        // Always the same key, but a new key object every time.
        for (int n = 0; n < 200; ++n)
            tul_crypto_set_device_token_key(test_pub_->c_str());
    });
    for (auto &th : checkers)
        th.join();
    setter.join();
    // The counter is atomic as all checkers raise it. A single failure in the 800 checks would
    // mean that one of them met a missing or half-replaced key.
    EXPECT_EQ(failures.load(), 0);
}

} // namespace
