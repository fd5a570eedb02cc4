// User QR codes as the API hands them out and as the decision path checks
// them, against openssl and Python as independent oracles.
#include "people_server.hpp"

#include "people/user_qr.h"
#include "db/user_db.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// A code has 46 characters: "ACSQR" (0 to 4), 32 characters that alternate an id digit with a
// random digit (5 to 36), and a nine-character proof from 37 on. The first proof character tells
// the kind, '1' for a password and '2' for the keyed form; eight hex digits follow.
class UserQr : public people_test::PeopleTest {
  protected:
    std::string qr_of(const std::string &id) {
        HttpAnswer a = http("GET", "/apiv1/user/" + id);
        json_object *qr = nullptr;
        return a.json && json_object_object_get_ex(a.json.get(), "qr", &qr) ? json_object_get_string(qr) : "";
    }
    // Takes positions 5, 7 and so on up to 35, which gives the 16 id digits. "Even" counts from
    // the end of the prefix, not from the start of the code.
    static std::string even_digits(const std::string &qr) {
        std::string out;
        for (size_t i = 5; i < 37; i += 2)
            out += qr[i];
        return out;
    }
    // Sixteen digits plus the terminating zero need 17 bytes. Padding matters, because these
    // digits are also the exact text that the keyed proof is computed over.
    static std::string hex16(const std::string &id) {
        char text[17];
        std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(std::stoll(id)));
        return text;
    }
    // The command line tools end their output with a newline, which would break the comparisons.
    static std::string trimmed(std::string s) {
        while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
            s.pop_back();
        return s;
    }
};

TEST_F(UserQr, KeyedCodeForUsersWithoutPassword) {
    HttpAnswer created = http("POST", "/apiv1/user/create", user_body("Kim").c_str());
    ASSERT_EQ(created.status, 200) << created.body;
    const std::string id = id_of(created);
    // Read twice on purpose: the id digits must agree while the random ones differ, and both codes
    // must verify.
    const std::string a = qr_of(id), b = qr_of(id);
    ASSERT_EQ(a.size(), 46u) << a;
    ASSERT_EQ(b.size(), 46u) << b;
    EXPECT_EQ(a.substr(0, 5), "ACSQR");
    EXPECT_EQ(even_digits(a), hex16(id));
    EXPECT_EQ(even_digits(b), hex16(id));
    // 16 random digits: two reads agree on all of them once in 10^16.
    EXPECT_NE(a.substr(5, 32), b.substr(5, 32));
    for (size_t i = 6; i < 37; i += 2)
        EXPECT_TRUE(a[i] >= '0' && a[i] <= '9') << a;

    // '2' and the first eight digits of HMAC-SHA-256(secret, id digits).
    const auto secret_rows = rows("SELECT secret FROM install_secret", 1);
    ASSERT_EQ(secret_rows.size(), 1u);
    const std::string secret = secret_rows[0][0];
    EXPECT_EQ(secret.size(), 64u);
    // The key is the 64-character text as stored, not bytes decoded from it, and the message is
    // the 16 id digits as text.
    ChildResult mac = run_child({"/usr/bin/python3", "-c",
                                 "import sys,hmac,hashlib;print(hmac.new(sys.argv[1].encode(),sys.argv[2].encode(),"
                                 "hashlib.sha256).hexdigest())",
                                 secret, hex16(id)},
                                20);
    ASSERT_EQ(mac.status, 0) << mac.output;
    // With sh -c the arguments after the script become $0 and $1, here the secret and the id
    // digits. printf adds no newline, which would change the digest, and sed strips the label
    // before the value.
    ChildResult ssl = run_child({"sh", "-c", "printf %s \"$1\" | openssl dgst -sha256 -hmac \"$0\" | sed 's/.*= //'",
                                 secret, hex16(id)},
                                20);
    ASSERT_EQ(ssl.status, 0) << ssl.output;
    EXPECT_EQ(trimmed(ssl.output), trimmed(mac.output));
    EXPECT_EQ(a.substr(37), "2" + trimmed(mac.output).substr(0, 8));
    // The secret is never answered.
    EXPECT_EQ(http("GET", "/apiv1/user/all").body.find(secret), std::string::npos);

    UserRecord user;
    ASSERT_TRUE(db_user_get(std::stoll(id), user));
    EXPECT_EQ(user_qr_verify(a, user), UserQrCheck::valid);
    EXPECT_EQ(user_qr_verify(b, user), UserQrCheck::valid);
    // Each entry changes one part of a valid code. Index 45 is the last proof digit and 35 the
    // last id digit; the replacement picks '1' when the digit is '0' and '0' otherwise, so it
    // always differs.
    struct Forged {
        std::string code;
        UserQrCheck expected;
    } forged[] = {
        // A changed proof digit, a changed id digit, the form without a
        // secret, a password proof for a user without one, a short code.
        {a.substr(0, 45) + (a[45] == '0' ? '1' : '0'), UserQrCheck::mismatch},
        {a.substr(0, 35) + (a[35] == '0' ? '1' : '0') + a.substr(36), UserQrCheck::mismatch},
        {a.substr(0, 37) + "000000000", UserQrCheck::no_secret},
        {a.substr(0, 37) + "1" + a.substr(38), UserQrCheck::mismatch},
        {a.substr(0, 45), UserQrCheck::malformed},
        {"XCSQR" + a.substr(5), UserQrCheck::malformed},
    };
    for (const Forged &f : forged)
        EXPECT_EQ(user_qr_verify(f.code, user), f.expected) << f.code;
    // The id digits name the user; another user's record does not match.
    UserRecord other = user;
    other.id += 1;
    EXPECT_EQ(user_qr_verify(a, other), UserQrCheck::mismatch);
}

TEST_F(UserQr, PasswordCodeFollowsTheStoredHash) {
    HttpAnswer created = http("POST", "/apiv1/user/create",
                              user_body("Lee", ", \"email\": \"l@example.org\", \"password\": \"pw1\"").c_str());
    ASSERT_EQ(created.status, 200) << created.body;
    const std::string id = id_of(created);
    const std::string before = qr_of(id);
    const std::string hash = rows("SELECT passwd FROM user", 1)[0][0];
    // Computes h = h * 33 + c from 5381, cut to 32 bits, over the stored password hash. The code
    // therefore depends on the hash in the table, not on the password itself.
    ChildResult djb = run_child({"/usr/bin/python3", "-c",
                                 "import sys\nh=5381\nfor c in sys.argv[1].encode(): h=(h*33+c)&0xffffffff\n"
                                 "print('%08x'%h)",
                                 hash},
                                20);
    ASSERT_EQ(djb.status, 0) << djb.output;
    EXPECT_EQ(before.substr(37), "1" + trimmed(djb.output));
    EXPECT_EQ(even_digits(before), hex16(id));

    UserRecord user;
    ASSERT_TRUE(db_user_get(std::stoll(id), user));
    EXPECT_EQ(user_qr_verify(before, user), UserQrCheck::valid);
    // A keyed code printed before the password was set no longer opens.
    std::string secret = rows("SELECT secret FROM install_secret", 1).at(0).at(0);
    // The MAC is correct for this id, but the user now has a password, so the proof of kind '2' is
    // refused.
    EXPECT_EQ(user_qr_verify(before.substr(0, 37) + "2" + user_qr_mac(user.id, secret), user), UserQrCheck::mismatch);

    // A new password invalidates the printed code.
    HttpAnswer changed = http("PUT", "/apiv1/user/update",
                              user_body("Lee", ", \"id\": \"" + id + "\", \"email\": \"l@example.org\", \"password\": \"pw2\"")
                                  .c_str());
    ASSERT_EQ(changed.status, 200) << changed.body;
    // The record must be read again: the proof is checked against the hash it holds, and the old
    // record would still accept the old code.
    ASSERT_TRUE(db_user_get(std::stoll(id), user));
    EXPECT_EQ(user_qr_verify(before, user), UserQrCheck::mismatch);
    EXPECT_EQ(user_qr_verify(qr_of(id), user), UserQrCheck::valid);
}

TEST(UserQrHash, KnownValues) {
    EXPECT_EQ(user_qr_string_hash(""), 5381u);
    // 5381 * 33 + 97 = 177670, one step of the hash worked by hand.
    EXPECT_EQ(user_qr_string_hash("a"), 5381u * 33u + 'a');
    std::int64_t id = 0;
    // Every second character, starting with the first, spells fedcba9876543210. The top bit is
    // set, so the signed id is negative and is compared as unsigned. No user is given, so parsing
    // does not check the proof.
    EXPECT_TRUE(user_qr_parse("ACSQR" "f1e2d3c4b5a697887960514233241506" "100000000", id));
    EXPECT_EQ(static_cast<std::uint64_t>(id), 0xfedcba9876543210ull);
}

} // namespace
