// Key derivation and AES-256-CBC of a namespace, checked against Python's
// hashlib (derivation) and the openssl command (cipher). Other modules must
// compute the same bytes, so the salt and one vector are pinned as well.
#include "crypto/namespace_cipher.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// EVP_BytesToKey with SHA-256 and 10 rounds, written from its definition:
// D_i = H^10(D_(i-1) || password || salt), key and IV taken from D_1 || D_2.
constexpr const char *kDerivation = R"(
import hashlib, sys
salt, password = bytes.fromhex(sys.argv[1]), bytes.fromhex(sys.argv[2])
out, block = b"", b""
while len(out) < 48:
    block = hashlib.sha256(block + password + salt).digest()
    for _ in range(9):
        block = hashlib.sha256(block).digest()
    out += block
print(out[:32].hex(), out[32:48].hex())
)";

// Runs the script above in a separate interpreter, so the expected values share no code with the
// cipher under test. Passing salt and key text as hex keeps blanks and non-ASCII bytes away from
// the shell.
void python_derive(const std::string &key_text, std::string &key, std::string &iv) {
    TempDir dir;
    write_text(dir.file("derive.py"), kDerivation);
    std::istringstream words(run_command("/usr/bin/python3 " + dir.file("derive.py") + " " + hex(kNamespaceSalt) +
                                         " '" + hex(bytes_of(key_text)) + "'"));
    // The script prints the 32 key bytes and the 16 IV bytes as two hex words with a blank between
    // them, in the order read here.
    words >> key >> iv;
}

// With -K and -iv openssl uses the given key and IV directly and skips its own derivation. Only
// the cipher and its padding are compared here; the derivation has its own test.
Bytes openssl_encrypt(const NamespaceKey &derived, const Bytes &plain) {
    TempDir dir;
    write_text(dir.file("plain"), std::string(plain.begin(), plain.end()));
    run_command("openssl enc -aes-256-cbc -K " + hex(derived.key) + " -iv " + hex(derived.iv) + " -in " +
                dir.file("plain") + " -out " + dir.file("cipher"));
    const std::string cipher = read_text(dir.file("cipher"));
    return Bytes(cipher.begin(), cipher.end());
}

// Covers bytes outside ASCII and a text of 300 bytes, which is longer than one 64-byte block of
// SHA-256.
const std::vector<std::string> kKeyTexts = {
    "secret",
    "",
    "\xc3\xa9t\xc3\xa9 key with blanks",
    std::string(300, 'k'),
};

} // namespace

// If one of these values changes, modules that were built before the change can no longer read
// what newer ones send, even with the same key text.
TEST(NamespaceCipher, SaltAndOneVectorArePinned) {
    EXPECT_EQ(hex(kNamespaceSalt), "4f525647544c4b31");
    NamespaceCipher cipher;
    ASSERT_TRUE(cipher.init("****", "orvo-demo-key"));
    EXPECT_EQ(hex(cipher.derived().key), "4ee68e6c84e438a687e7478cc2605b885a6d6095d26ffcd52ce260eb9f8d416e");
    EXPECT_EQ(hex(cipher.derived().iv), "63d90f19047ca5d9b736a204cb87c27a");
    Bytes out;
    ASSERT_TRUE(cipher.encrypt(bytes_of("/DBTK/sql"), out));
    EXPECT_EQ(hex(out), "507c56ce3d77d725387d9ce2038ef743");
    // Empty input still gives one whole block, made of padding alone. The output vector is used
    // again, so encrypt must replace what it held.
    ASSERT_TRUE(cipher.encrypt({}, out));
    EXPECT_EQ(hex(out), "3f527a8ce9511093cf168b085a6062c5");
}

TEST(NamespaceCipher, DerivationMatchesAnIndependentOne) {
    for (const std::string &key_text : kKeyTexts) {
        std::string key;
        std::string iv;
        python_derive(key_text, key, iv);
        NamespaceKey derived;
        // The namespace name goes in here but not into the Python derivation, so a match shows
        // that the name has no part in the key.
        ASSERT_TRUE(namespace_derive_key("DBTK", key_text, derived));
        EXPECT_EQ(hex(derived.key), key) << key_text;
        EXPECT_EQ(hex(derived.iv), iv) << key_text;
    }
}

TEST(NamespaceCipher, CiphertextMatchesOpensslAndDecryptsBack) {
    NamespaceCipher cipher;
    ASSERT_TRUE(cipher.init("OLEP", "secret"));
    // The sizes lie around the 16-byte block, where the padding changes.
    for (size_t size : {0, 1, 15, 16, 17, 1000}) {
        Bytes plain(size);
        for (size_t i = 0; i < size; ++i)
            plain[i] = static_cast<uint8_t>(i * 7 + 3);
        Bytes encrypted;
        ASSERT_TRUE(cipher.encrypt(plain, encrypted));
        EXPECT_EQ(encrypted, openssl_encrypt(cipher.derived(), plain)) << size;
        // Padding adds at least one byte, so a full block grows by another one: 15 gives 16, 16
        // gives 32, and 1000 gives 63 * 16 = 1008.
        EXPECT_EQ(encrypted.size(), (size / 16 + 1) * 16);
        Bytes decrypted;
        ASSERT_TRUE(cipher.decrypt(encrypted, decrypted));
        EXPECT_EQ(decrypted, plain) << size;
    }
}

// Two separate objects stand for two modules. Encrypting twice with one of them also shows that no
// chaining state is left over from an earlier call: each message starts again from the derived IV.
TEST(NamespaceCipher, SameKeyTextGivesSameCiphertextInEveryModule) {
    NamespaceCipher here;
    NamespaceCipher there;
    ASSERT_TRUE(here.init("****", "group key"));
    ASSERT_TRUE(there.init("****", "group key"));
    Bytes first;
    Bytes again;
    Bytes theirs;
    ASSERT_TRUE(here.encrypt(bytes_of("/OLEP/access"), first));
    ASSERT_TRUE(here.encrypt(bytes_of("/OLEP/access"), again));
    ASSERT_TRUE(there.encrypt(bytes_of("/OLEP/access"), theirs));
    EXPECT_EQ(first, again);
    EXPECT_EQ(first, theirs);
}

TEST(NamespaceCipher, BadCiphertextFailsInsteadOfGivingGarbage) {
    NamespaceCipher cipher;
    ASSERT_TRUE(cipher.init("****", "one key"));
    NamespaceCipher other;
    ASSERT_TRUE(other.init("****", "another key"));
    Bytes encrypted;
    // The 22 bytes become two blocks, so dropping the last byte below leaves 31, which is not a
    // multiple of 16.
    ASSERT_TRUE(cipher.encrypt(bytes_of("payload of some length"), encrypted));

    struct Case {
        const char *name;
        Bytes input;
        NamespaceCipher *with;
        const char *message;
    };
    // The three causes share one message, so the log alone does not tell a wrong key from damaged
    // data. Key texts and payload are fixed and nothing is random, so the wrong key row gives the
    // same result in each run.
    const Case cases[] = {
        {"not whole blocks", Bytes(encrypted.begin(), encrypted.end() - 1), &cipher,
         "Could not decrypt the final ciphertext block"},
        {"empty", Bytes{}, &cipher, "Could not decrypt the final ciphertext block"},
        {"wrong key", encrypted, &other, "Could not decrypt the final ciphertext block"},
    };
    for (const Case &c : cases) {
        LogCapture log;
        Bytes plain;
        // A wrong key passes the padding check now and then; this one does not.
        EXPECT_FALSE(c.with->decrypt(c.input, plain)) << c.name;
        EXPECT_TRUE(log.wrote(c.message)) << c.name;
    }
}
