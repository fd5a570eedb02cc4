// Filling messages from a template file: every kind, and every way a file
// or template can fall short.
#include <libnimbra-api/error.h>
#include <libnimbra-api/message.h>

#include <gtest/gtest.h>

#include <temp_dir.hpp>

#include <fstream>
#include <string>
#include <vector>

namespace {

// The tree goes from template name to message kind to language. Several places are incomplete on
// purpose, and the failure table further down relies on them: the Dutch email has no html, the
// Dutch SMS is a number, the phone texts have no Dutch, the Dutch app text has no message, and
// "bare" holds an empty email object and a string where the SMS object belongs.
constexpr const char *kTemplates = R"json({
  "door_open": {
    "email": {
      "en": {"subject": "Door %door% open", "plain": "%door% is %held?held:ajar% (100%%)", "html": "<b>%door%</b>"},
      "nl": {"subject": "Deur %door%", "plain": "x"}
    },
    "sms": {"en": "SMS: %door%%missing%", "nl": 5},
    "phone": {"en": "Call: %door% %held?held:ajar%"},
    "app": {
      "en": {"title": "%door%", "message": "%held?Held open:Ajar%"},
      "nl": {"title": "only a title"}
    }
  },
  "bare": {"email": {}, "sms": "not an object"}
})json";

// Each test gets its own template file, key/value list and message list, so entries added by one
// test do not reach the next.
class Compile : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(scratch_.ok());
        file_ = scratch_.file("messages.json");
        std::ofstream(file_) << kTemplates;
        // The list works on storage it is given, so capacity and entries have to be in place
        // before the first add. entries_ must not be resized afterwards, because kv_ points into
        // it.
        kv_.capacity = static_cast<int32_t>(entries_.size());
        kv_.entries = entries_.data();
        nb_message_kv_list_add(&kv_, "door", false, "Front");
        // False with an empty text: a yes/no placeholder on this key takes the part after the
        // colon.
        nb_message_kv_list_add(&kv_, "held", false, "");
        nb_message_list_init(&list_);
    }
    // The items belong to list_, so tests never free what compile() returns.
    void TearDown() override { nb_message_list_destroy(&list_); }

    // The outcome goes to ok_ and the item is returned either way, so that tests can also look at
    // an item whose compile failed. A null file stands for the fixture's own templates.
    nb_message_item *compile(int32_t type, const char *name, const char *language, const char *file = nullptr) {
        nb_message_item *item = nb_message_list_get_new(&list_, nullptr, type);
        ok_ = nb_message_compile(item, file != nullptr ? file : file_.c_str(), name, language, &kv_, "dest@example.org");
        return item;
    }

    test_support::TempDir scratch_{"nb-compile"};
    std::string file_;
    std::vector<nb_message_kv_entry> entries_ = std::vector<nb_message_kv_entry>(4);
    nb_message_kv_list kv_{};
    // Zeroed here because TearDown also runs when SetUp stops at its first assertion, before
    // nb_message_list_init.
    nb_message_list list_{};
    bool ok_ = false;
};

TEST_F(Compile, EveryKindTakesItsTextsExpanded) {
    nb_message_item *email = compile(NB_MESSAGE_EMAIL, "door_open", "en");
    ASSERT_TRUE(ok_) << nb_error_message;
    EXPECT_EQ(nb_error_code, 0);
    EXPECT_STREQ(email->destination, "dest@example.org");
    // The subject "Door %door% open" with door set to "Front".
    EXPECT_STREQ(email->content.email.subject, "Door Front open");
    // A false boolean gives the no-text.
    EXPECT_STREQ(email->content.email.plain, "Front is ajar (100%)");
    EXPECT_STREQ(email->content.email.html, "<b>Front</b>");

    // An absent key expands to nothing and the compile still succeeds.
    nb_message_item *sms = compile(NB_MESSAGE_SMS, "door_open", "en");
    ASSERT_TRUE(ok_) << nb_error_message;
    EXPECT_EQ(nb_error_code, 0);
    EXPECT_STREQ(sms->content.sms.message, "SMS: Front");

    // A second entry for the same key, in the third of the four slots. Lookups stop at the first
    // entry, so held still reads as false for both the phone and the app text.
    nb_message_kv_list_add(&kv_, "held", true, "");
    nb_message_item *phone = compile(NB_MESSAGE_PHONE, "door_open", "en");
    ASSERT_TRUE(ok_) << nb_error_message;
    EXPECT_STREQ(phone->content.phone.message, "Call: Front ajar") << "the first entry of a key is the one used";

    nb_message_item *app = compile(NB_MESSAGE_APP, "door_open", "en");
    ASSERT_TRUE(ok_) << nb_error_message;
    EXPECT_STREQ(app->content.app.title, "Front");
    EXPECT_STREQ(app->content.app.message, "Ajar");
}

TEST_F(Compile, RecompilingAnItemReplacesItsTexts) {
    nb_message_item *item = compile(NB_MESSAGE_SMS, "door_open", "en");
    ASSERT_TRUE(ok_);
    // Called directly, since compile() would take a new item from the list instead of reusing this
    // one.
    ASSERT_TRUE(nb_message_compile(item, file_.c_str(), "door_open", "en", &kv_, "other"));
    EXPECT_STREQ(item->destination, "other");
    // A failing compile leaves the item as it was.
    EXPECT_FALSE(nb_message_compile(item, file_.c_str(), "door_open", "fr", &kv_, "third"));
    // Still "other" and not "third": the destination must not be replaced before the texts are
    // known to exist.
    EXPECT_STREQ(item->destination, "other");
    EXPECT_STREQ(item->content.sms.message, "SMS: Front");
}

TEST_F(Compile, ShortcomingsOfFileAndTemplate) {
    // The text breaks off after the colon, so it is no complete JSON document. The path in missing
    // is never created.
    const std::string broken = scratch_.file("broken.json");
    std::ofstream(broken) << "{\"door_open\": ";
    const std::string missing = scratch_.file("absent.json");
    struct Case {
        int32_t type;
        const char *name;
        const char *language;
        // Empty means the fixture's template file.
        std::string file;
        std::string message; // a prefix where the rest is the system's text
        bool prefix;
    };
    // The message depends on how far the search gets. A kind that is absent or no object, as in
    // "bare", is reported without a language. An object lacking the language names it, which is
    // why the empty email object of "bare" does so. An SMS text that is a number counts as a
    // missing language, while an email or app entry lacking one of its texts is reported as
    // missing fields.
    const Case cases[] = {
        {NB_MESSAGE_SMS, "door_open", "en", missing, "Could not read the message file: " + missing, true},
        {NB_MESSAGE_SMS, "door_open", "en", broken, "Could not read the message file: " + broken, true},
        {NB_MESSAGE_SMS, "nothing", "en", "", "Message template 'nothing' could not be found", false},
        {NB_MESSAGE_EMAIL, "door_open", "fr", "",
         "Message template 'door_open' does not contain an 'email' template in the required language: 'fr'", false},
        {NB_MESSAGE_EMAIL, "door_open", "nl", "", "Message template 'door_open' does not contain all required email fields",
         false},
        {NB_MESSAGE_EMAIL, "bare", "en", "",
         "Message template 'bare' does not contain an 'email' template in the required language: 'en'", false},
        {NB_MESSAGE_SMS, "door_open", "fr", "",
         "Message template 'door_open' does not contain an 'sms' template in the required language: 'fr'", false},
        {NB_MESSAGE_SMS, "door_open", "nl", "",
         "Message template 'door_open' does not contain an 'sms' template in the required language: 'nl'", false},
        {NB_MESSAGE_SMS, "bare", "en", "", "Message template 'bare' does not contain an 'sms' template", false},
        {NB_MESSAGE_PHONE, "bare", "en", "", "Message template 'bare' does not contain an 'phone' template", false},
        {NB_MESSAGE_PHONE, "door_open", "nl", "",
         "Message template 'door_open' does not contain an 'phone' template in the required language: 'nl'", false},
        {NB_MESSAGE_APP, "bare", "en", "", "Message template 'bare' does not contain an 'app' template", false},
        {NB_MESSAGE_APP, "door_open", "de", "",
         "Message template 'door_open' does not contain an 'app' template in the required language: 'de'", false},
        {NB_MESSAGE_APP, "door_open", "nl", "",
         "Message template 'door_open' does not contain all required app message fields", false},
        {9, "door_open", "en", "", "Message template 'door_open' has no texts for message type 9", false},
    };
    for (const Case &c : cases) {
        nb_message_item *item = compile(c.type, c.name, c.language, c.file.empty() ? nullptr : c.file.c_str());
        EXPECT_FALSE(ok_) << c.message;
        EXPECT_EQ(nb_error_code, 7) << c.message;
        if (c.prefix) {
            // rfind with position 0 can match only at the start, so this tests for a prefix.
            EXPECT_EQ(std::string(nb_error_message).rfind(c.message, 0), 0u) << nb_error_message;
        } else {
            EXPECT_STREQ(nb_error_message, c.message.c_str());
        }
        // The item is new in each round, so a null destination shows that the failing compile
        // stored nothing in it.
        EXPECT_EQ(item->destination, nullptr);
    }
}

// Callers keep the pointers they were given, so the list may move its array of pointers when it
// grows but not the items themselves.
TEST(MessageList, ItemsStayPutAsTheListGrows) {
    nb_message_list list;
    nb_message_list_init(&list);
    std::vector<nb_message_item *> handed;
    for (int i = 0; i < 100; ++i) {
        // The type runs through 1 to 5: i = 4 gives 5 and i = 5 gives 1 again, which makes twenty
        // items of each.
        nb_message_item *item = nb_message_list_get_new(&list, nullptr, 1 + i % 5);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->type, 1 + i % 5);
        EXPECT_EQ(item->destination, nullptr);
        // Heap copies, because destroying the list releases the texts; a literal could not be
        // freed.
        item->destination = strdup("d");
        if (item->type == NB_MESSAGE_EMAIL) {
            item->content.email.html = strdup("h");
        } else if (item->type == NB_MESSAGE_APP) {
            item->content.app.message = strdup("m");
        }
        handed.push_back(item);
    }
    ASSERT_EQ(list.count, 100);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(list.items[i], handed[static_cast<std::size_t>(i)]);
    }
    // The leak checker of the sanitizer build sees whether every text of
    // every kind went.
    nb_message_list_destroy(&list);
    // Destroying also resets the list, leaving no stale pointer behind.
    EXPECT_EQ(list.count, 0);
    EXPECT_EQ(list.items, nullptr);
}

} // namespace
