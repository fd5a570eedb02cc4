// The template text syntax, one case per rule, and the key/value list the
// placeholders look up.
#include <libnimbra-api/error.h>
#include <libnimbra-api/message.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

class KvList {
  public:
    explicit KvList(int capacity) : entries_(static_cast<std::size_t>(capacity)) {
        list_.count = 0;
        list_.capacity = capacity;
        list_.entries = entries_.data();
    }
    nb_message_kv_list *get() { return &list_; }

  private:
    std::vector<nb_message_kv_entry> entries_;
    nb_message_kv_list list_{};
};

std::string expand(const char *text, const nb_message_kv_list *kv) {
    char *expanded = nb_message_expand(text, kv);
    EXPECT_NE(expanded, nullptr);
    std::string result = expanded != nullptr ? expanded : "<null>";
    std::free(expanded);
    return result;
}

const std::string k63(63, 'k');
const std::string k255(255, 'q');
const std::string k256(256, 'q');

TEST(TemplateExpansion, EveryRuleOfTheSyntax) {
    KvList kv(8);
    ASSERT_TRUE(nb_message_kv_list_add(kv.get(), "name", false, "Ann"));
    ASSERT_TRUE(nb_message_kv_list_add(kv.get(), "open", true, "unused"));
    ASSERT_TRUE(nb_message_kv_list_add(kv.get(), "closed", false, "unused"));
    ASSERT_TRUE(nb_message_kv_list_add(kv.get(), "door", false, "Front %name% 100%"));
    ASSERT_TRUE(nb_message_kv_list_add(kv.get(), "", true, "nameless"));
    ASSERT_TRUE(nb_message_kv_list_add(kv.get(), k63.c_str(), true, "long key"));
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"", ""},
        {"no placeholders: a?b:c", "no placeholders: a?b:c"},
        {"Hello %name%!", "Hello Ann!"},
        {"%name%%name%", "AnnAnn"},
        {"%name%%", "Ann%"},
        // Two percent signs in a row are one, wherever they stand.
        {"100%% sure", "100% sure"},
        {"%%", "%"},
        {"%%%name%", "%Ann"},
        {"%%name%%", "%name%"},
        // A single percent sign at the very end is kept and ends the text.
        {"%", "%"},
        {"ends with %", "ends with %"},
        {"%%%", "%%"},
        // A placeholder still open at the end is dropped, in every form.
        {"open %name", "open "},
        {"open %open?yes", "open "},
        {"open %open?yes:no", "open "},
        {"open %open?", "open "},
        // The yes/no form, either text possibly empty.
        {"[%open?Y:N%]", "[Y]"},
        {"[%closed?Y:N%]", "[N]"},
        {"[%open?:N%]", "[]"},
        {"[%closed?Y:%]", "[]"},
        {"[%open?:%]", "[]"},
        {"[%closed?:%]", "[]"},
        {"[%open?is it?:no%]", "[is it?]"},
        {"[%closed?a:b:c%]", "[b:c]"},
        {"[%open?yes%]", "[yes]"},
        {"[%closed?yes%]", "[]"},
        // The text value of a key that is used as a boolean is not looked at.
        {"[%name?Y:N%]", "[N]"},
        // Absent keys: no text, false.
        {"[%absent%]", "[]"},
        {"[%absent?Y:N%]", "[N]"},
        {"[%%]", "[%]"},
        {"[%?Y:N%]", "[Y]"},
        // A value is copied as it is, not expanded again.
        {"%door%", "Front %name% 100%"},
        // Key names: a stored key is cut to 63 characters, a placeholder
        // key of up to 255 is looked up, a longer one is absent; the text
        // around them is untouched.
        {"<%" + k63 + "%>", "<long key>"},
        {"<%" + k63 + "?Y:N%>", "<Y>"},
        {"<%" + k255 + "%>", "<>"},
        {"<%" + k255 + "?Y:N%>", "<N>"},
        {"<%" + k256 + "%>", "<>"},
        {"<%" + k256 + "?Y:N%>tail", "<N>tail"},
        {"<%" + k256, "<"},
    };
    for (const Case &c : cases) {
        nb_error_code = 99;
        EXPECT_EQ(expand(c.text.c_str(), kv.get()), c.expected) << "text: " << c.text;
        // Completing clears the state, also after lookups of absent keys.
        EXPECT_EQ(nb_error_code, 0) << "text: " << c.text;
        EXPECT_STREQ(nb_error_message, "") << "text: " << c.text;
    }
}

TEST(TemplateExpansion, WithoutAListEveryKeyIsAbsent) {
    EXPECT_EQ(expand("a%x%b%y?Y:N%c", nullptr), "abNc");
    EXPECT_EQ(nb_error_code, 0);
}

TEST(KeyValueList, LookupsCutsAndBounds) {
    KvList kv(2);
    const std::string long_key(100, 'x');
    const std::string long_text(5000, 't');
    ASSERT_TRUE(nb_message_kv_list_add(kv.get(), long_key.c_str(), true, long_text.c_str()));
    ASSERT_TRUE(nb_message_kv_list_add(kv.get(), "none", false, nullptr));
    EXPECT_EQ(nb_error_code, 0);
    // Full: the third entry is refused and nothing is written past the two.
    EXPECT_FALSE(nb_message_kv_list_add(kv.get(), "third", true, "x"));
    EXPECT_EQ(nb_error_code, 4);
    EXPECT_EQ(kv.get()->count, 2);

    const std::string stored_key = long_key.substr(0, 63);
    EXPECT_TRUE(nb_message_kv_list_get_bool(kv.get(), stored_key.c_str()));
    EXPECT_EQ(std::string(nb_message_kv_list_get_string(kv.get(), stored_key.c_str())), long_text.substr(0, 4096));
    EXPECT_EQ(nb_error_code, 0);
    EXPECT_STREQ(nb_message_kv_list_get_string(kv.get(), "none"), "");
    EXPECT_EQ(nb_error_code, 0);

    EXPECT_STREQ(nb_message_kv_list_get_string(kv.get(), "missing"), "");
    EXPECT_EQ(nb_error_code, 6);
    EXPECT_STREQ(nb_error_message, "Could not find key 'missing'");
    nb_error_code = 0;
    EXPECT_FALSE(nb_message_kv_list_get_bool(kv.get(), long_key.c_str()));
    EXPECT_EQ(nb_error_code, 6);
}

} // namespace
