// The platform requests against the fake cloud over TLS: the bodies as the
// platform receives them, byte for byte, and what every kind of answer (or
// missing answer) makes of a call.
#include "fake_cloud.h"
#include "identity_tool.h"

#include <libnimbra-api/auth.h>
#include <libnimbra-api/device.h>
#include <libnimbra-api/error.h>
#include <libnimbra-api/message.h>
#include <libnimbra-api/network.h>
#include <libtul/log.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

using nbtest::text_of;

// Characters a JSON writer must escape, and a slash it need not.
const std::string kDeviceKey = "K3y/\"secret\"-" + std::string(40, 'z');
const std::string kIdentity = R"("type_id":"orvhw002","device_id":"0a1b2c3d","device_key":"K3y/\"secret\"-)" +
                              std::string(40, 'z') + "\"";

class Cloud : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        cloud_ = new nbtest::FakeCloud();
        const std::string dir = cloud_->dir().str();
        const std::string key_file = cloud_->dir().file("firmware.pem");
        nbtest::write_text(key_file, "-----BEGIN PUBLIC KEY-----\n-----END PUBLIC KEY-----\n");
        factory_ = new std::string(cloud_->dir().file("mtd2.img"));
        auto run = nbtest::run_nb_identity({"factory", "--out", *factory_, "--type-id", "orvhw002", "--device-id",
                                            "0a1b2c3d", "--device-key", kDeviceKey, "--firmware-key-file", key_file,
                                            "--mac", "02:00:00:00:00:01"},
                                           dir);
        identity_written_ = run.status == 0;
    }
    static void TearDownTestSuite() {
        delete cloud_;
        delete factory_;
        cloud_ = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(cloud_->ok()) << "the fake cloud did not start";
        ASSERT_TRUE(identity_written_);
        nb_device_set_flash_paths(cloud_->dir().file("mtd1.img").c_str(), factory_->c_str());
        nb_network_set_platform(cloud_->host().c_str(), cloud_->ca_file().c_str());
        nb_network_set_timeouts(0, 0);
        ASSERT_TRUE(cloud_->script("[]"));
        cloud_->forget();
        nb_message_list_init(&list_);
    }
    void TearDown() override {
        nb_message_list_destroy(&list_);
        EXPECT_TRUE(nb_network_async_drain(20000));
        nb_network_set_platform(nullptr, nullptr);
        nb_network_set_timeouts(0, 0);
        nb_device_set_flash_paths(nullptr, nullptr);
    }

    // The one request the call made; null (and a failure) otherwise.
    tul::JsonPtr only_request() {
        auto requests = cloud_->requests();
        EXPECT_EQ(requests.size(), 1u);
        if (requests.size() != 1) {
            return nullptr;
        }
        return std::move(requests[0]);
    }

    nb_message_item *add(int32_t type, const char *destination, std::vector<const char *> texts) {
        nb_message_item *item = nb_message_list_get_new(&list_, nullptr, type);
        item->destination = strdup(destination);
        char **fields[3] = {nullptr, nullptr, nullptr};
        switch (type) {
        case NB_MESSAGE_EMAIL:
            fields[0] = &item->content.email.subject;
            fields[1] = &item->content.email.plain;
            fields[2] = &item->content.email.html;
            break;
        case NB_MESSAGE_SMS:
            fields[0] = &item->content.sms.message;
            break;
        case NB_MESSAGE_PHONE:
            fields[0] = &item->content.phone.message;
            break;
        case NB_MESSAGE_APP:
            fields[0] = &item->content.app.title;
            fields[1] = &item->content.app.message;
            break;
        default:
            break;
        }
        for (std::size_t i = 0; i < texts.size() && i < 3; ++i) {
            if (fields[i] != nullptr) {
                *fields[i] = strdup(texts[i]);
            }
        }
        return item;
    }

    static nbtest::FakeCloud *cloud_;
    static std::string *factory_;
    static bool identity_written_;
    nb_message_list list_{};
};

nbtest::FakeCloud *Cloud::cloud_ = nullptr;
std::string *Cloud::factory_ = nullptr;
bool Cloud::identity_written_ = false;

TEST_F(Cloud, TransmitPostsEveryKindInListOrder) {
    add(NB_MESSAGE_EMAIL, "ann@example.org", {"Deur \"A\" — open", "line 1\nline 2\ttab", "<a href=\"/x\">x</a>"});
    add(NB_MESSAGE_SMS, "+32470000000", {"SMS text"});
    add(7, "skipped", {});
    add(NB_MESSAGE_PHONE, "+32470000001", {"Call text"});
    add(NB_MESSAGE_APP, "app-user-1", {"Title", "App message"});
    // Texts left unset go out as empty texts.
    add(NB_MESSAGE_SMS, "+32470000002", {});

    ASSERT_TRUE(nb_message_list_transmit(&list_)) << nb_error_message;
    EXPECT_EQ(nb_error_code, 0);
    EXPECT_STREQ(nb_error_message, "");

    tul::JsonPtr request = only_request();
    ASSERT_TRUE(request);
    EXPECT_EQ(text_of(request.get(), "method"), "POST");
    EXPECT_EQ(text_of(request.get(), "path"), "/devapi/messages");
    EXPECT_EQ(text_of(request.get(), "body"),
              "{" + kIdentity +
                  R"(,"messages":[)"
                  R"({"type":1,"destination":"ann@example.org","subject":"Deur \"A\" — open","plain":"line 1\nline 2\ttab","html":"<a href=\"/x\">x</a>"},)"
                  R"({"type":2,"destination":"+32470000000","message":"SMS text"},)"
                  R"({"type":3,"destination":"+32470000001","message":"Call text"},)"
                  R"({"type":4,"destination":"app-user-1","title":"Title","message":"App message"},)"
                  R"({"type":2,"destination":"+32470000002","message":""}]})");
    json_object *headers = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(request.get(), "headers", &headers));
    EXPECT_EQ(text_of(headers, "user-agent"), "kvr-device/1.0 KVR-nb-api/1.0");
    EXPECT_EQ(text_of(headers, "content-type"), "application/json");
    EXPECT_EQ(text_of(request.get(), "sni"), "localhost");
    const std::string tls = text_of(request.get(), "tls_version");
    EXPECT_TRUE(tls == "TLSv1.2" || tls == "TLSv1.3") << tls;
}

TEST_F(Cloud, AnEmptyListStillPostsItsIdentity) {
    ASSERT_TRUE(nb_message_list_transmit(&list_)) << nb_error_message;
    tul::JsonPtr request = only_request();
    ASSERT_TRUE(request);
    EXPECT_EQ(text_of(request.get(), "body"), "{" + kIdentity + R"(,"messages":[]})");
}

// Every way a request can end, for the synchronous calls: the result, the
// error state, and whether the platform saw the request at all.
TEST_F(Cloud, AnswersAndFailuresGiveTheirCodes) {
    struct Case {
        const char *name;
        std::string rules;
        std::string host;     // empty: the fake cloud by its certificate's name
        std::string ca_file;  // empty: the test CA
        long total_timeout_ms;
        bool ok;
        int code;
        std::string message; // exact, or a prefix when it ends in "#"
        std::size_t recorded;
    };
    const std::string refused_host = "localhost:1";
    const Case cases[] = {
        {"200", "[]", "", "", 0, true, 0, "", 1},
        {"401", R"([{"path": "/devapi/messages", "status": 401}])", "", "", 0, false, 5, "Nimbra platform returned 401", 1},
        {"201", R"([{"path": "/devapi/messages", "status": 201}])", "", "", 0, false, 5, "Nimbra platform returned 201", 1},
        {"503", R"([{"path": "/devapi/messages", "status": 503}])", "", "", 0, false, 5, "Nimbra platform returned 503", 1},
        {"time-out", R"([{"path": "/devapi/messages", "delay_ms": 3000}])", "", "", 700, false, 2,
         "CURL could not POST send messages request: (err: #28)", 1},
        {"closed without an answer", R"([{"path": "/devapi/messages", "close": true}])", "", "", 0, false, 2,
         "CURL could not POST send messages request: (err: #52)", 1},
        {"certificate of another CA", "[]", "", cloud_->other_ca_file(), 0, false, 2,
         "CURL could not POST send messages request: (err: #60)", 0},
        {"host name not in the certificate", "[]", "127.0.0.1:" + std::to_string(cloud_->port()), "", 0, false, 2,
         "CURL could not POST send messages request: (err: #60)", 0},
        {"nothing listening", "[]", refused_host, "", 0, false, 2,
         "CURL could not POST send messages request: (err: #7)", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(cloud_->script(c.rules));
        cloud_->forget();
        nb_network_set_platform(c.host.empty() ? cloud_->host().c_str() : c.host.c_str(),
                                c.ca_file.empty() ? cloud_->ca_file().c_str() : c.ca_file.c_str());
        nb_network_set_timeouts(500, c.total_timeout_ms);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(nb_message_list_transmit(&list_), c.ok);
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(nb_error_code, c.code);
        EXPECT_EQ(std::string(nb_error_message).substr(0, c.message.size()), c.message) << nb_error_message;
        EXPECT_EQ(cloud_->requests().size(), c.recorded);
        // Every request ends by its deadline, not the peer's whim.
        EXPECT_LT(took, std::chrono::milliseconds(2500));
    }
}

TEST_F(Cloud, TheAnswersBodyIsNeverPrinted) {
    ASSERT_TRUE(cloud_->script(R"([{"path": "/devapi/messages", "body": "ANSWER-BODY-MARKER"},
                                  {"path": "/devapi/login", "status": 403, "body": "ANSWER-BODY-MARKER"}])"));
    testing::internal::CaptureStdout();
    const bool sent = nb_message_list_transmit(&list_);
    const bool logged_in = nb_auth_authenticate("a@example.org", "pw");
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(sent) << nb_error_message;
    EXPECT_FALSE(logged_in);
    EXPECT_EQ(printed.find("ANSWER-BODY-MARKER"), std::string::npos) << printed;
}

TEST_F(Cloud, LoginSendsTheCredentialsUnderTheLoginsNames) {
    ASSERT_TRUE(cloud_->script(R"([{"path": "/devapi/login", "match_json": {"password": "wrong"}, "status": 401}])"));
    EXPECT_TRUE(nb_auth_authenticate("ann@example.org", "p\"w/rd")) << nb_error_message;
    EXPECT_EQ(nb_error_code, 0);
    EXPECT_FALSE(nb_auth_authenticate("ann@example.org", "wrong"));
    EXPECT_EQ(nb_error_code, 5);
    EXPECT_STREQ(nb_error_message, "Nimbra platform returned 401");

    auto requests = cloud_->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(text_of(requests[0].get(), "path"), "/devapi/login");
    EXPECT_EQ(text_of(requests[0].get(), "body"),
              R"({"type_id":"orvhw002","dev_id":"0a1b2c3d","dev_key":"K3y/\"secret\"-)" + std::string(40, 'z') +
                  R"(","email":"ann@example.org","password":"p\"w/rd"})");
}

TEST_F(Cloud, DestinationListGoesOutAsGiven) {
    json_object *destinations = json_tokener_parse(R"([{"id":1,"email":"a@example.org"},"+32470000000",null])");
    ASSERT_NE(destinations, nullptr);
    ASSERT_TRUE(nb_message_sync_destination_list(destinations)) << nb_error_message;
    tul::JsonPtr request = only_request();
    ASSERT_TRUE(request);
    EXPECT_EQ(text_of(request.get(), "path"), "/devapi/messages/destinations");
    EXPECT_EQ(text_of(request.get(), "body"),
              "{" + kIdentity + R"(,"destination_list":[{"id":1,"email":"a@example.org"},"+32470000000",null]})");

    ASSERT_TRUE(cloud_->script(R"([{"path": "/devapi/messages/destinations", "status": 400}])"));
    EXPECT_FALSE(nb_message_sync_destination_list(json_object_new_array()));
    EXPECT_EQ(nb_error_code, 5);
}

TEST_F(Cloud, AttachmentsGoAsMultipartParts) {
    const std::string text_file = cloud_->dir().file("report.txt");
    const std::string binary_file = cloud_->dir().file("photo.bin");
    nbtest::write_text(text_file, "report\n");
    nbtest::write_bytes(binary_file, {0x00, 0xFF, 0x0D, 0x0A, 0x2D, 0x2D, 0x00});
    add(NB_MESSAGE_EMAIL, "ann@example.org", {"S", "P", "H"});
    const char *files[] = {text_file.c_str(), binary_file.c_str()};
    ASSERT_TRUE(nb_message_list_transmit_attachment(&list_, files, 2)) << nb_error_message;

    tul::JsonPtr request = only_request();
    ASSERT_TRUE(request);
    EXPECT_EQ(text_of(request.get(), "path"), "/devapi/multipartmessages");
    json_object *headers = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(request.get(), "headers", &headers));
    EXPECT_EQ(text_of(headers, "content-type").rfind("multipart/form-data; boundary=", 0), 0u);
    EXPECT_FALSE(json_object_object_get_ex(headers, "expect", nullptr)) << "no 100-continue round trip";

    json_object *parts = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(request.get(), "parts", &parts));
    ASSERT_EQ(json_object_array_length(parts), 3u);
    json_object *data = json_object_array_get_idx(parts, 0);
    EXPECT_EQ(text_of(data, "name"), "data");
    EXPECT_EQ(text_of(data, "body"),
              "{" + kIdentity +
                  R"(,"messages":[{"type":1,"destination":"ann@example.org","subject":"S","plain":"P","html":"H"}]})");
    json_object *first = json_object_array_get_idx(parts, 1);
    EXPECT_EQ(text_of(first, "name"), "file_0");
    EXPECT_EQ(text_of(first, "filename"), "report.txt");
    EXPECT_EQ(text_of(first, "body"), "report\n");
    json_object *second = json_object_array_get_idx(parts, 2);
    EXPECT_EQ(text_of(second, "name"), "file_1");
    EXPECT_EQ(text_of(second, "filename"), "photo.bin");
    EXPECT_EQ(text_of(second, "body_b64"), "AP8NCi0tAA==");

    ASSERT_TRUE(cloud_->script(R"([{"path": "/devapi/multipartmessages", "status": 413}])"));
    EXPECT_FALSE(nb_message_list_transmit_attachment(&list_, files, 2));
    EXPECT_EQ(nb_error_code, 5);
    EXPECT_STREQ(nb_error_message, "Nimbra platform returned 413");

    const std::string absent = cloud_->dir().file("absent.bin");
    const char *missing[] = {absent.c_str()};
    cloud_->forget();
    EXPECT_FALSE(nb_message_list_transmit_attachment(&list_, missing, 1));
    EXPECT_EQ(nb_error_code, 2);
    EXPECT_TRUE(cloud_->requests().empty());
}

// Collects the completions of asynchronous requests.
struct Completions {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<long, int> by_status;
    int total = 0;

    static void record(long status, void *self) {
        auto *completions = static_cast<Completions *>(self);
        std::lock_guard lock(completions->mutex);
        ++completions->by_status[status];
        ++completions->total;
        completions->changed.notify_all();
    }
    bool wait_for(int count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20), [&] { return total >= count; });
    }
};

TEST_F(Cloud, AsyncTransmitCompletesEachRequestOnce) {
    ASSERT_TRUE(cloud_->script(R"([{"path": "/devapi/messages", "status": 503, "times": 2}])"));
    add(NB_MESSAGE_SMS, "+32470000000", {"async"});
    Completions completions;
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(nb_message_list_transmit_async(&list_, Completions::record, &completions)) << nb_error_message;
    }
    // The calls return before the platform answers.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
    ASSERT_TRUE(completions.wait_for(10));
    EXPECT_TRUE(nb_network_async_drain(5000));
    EXPECT_EQ(completions.total, 10);
    EXPECT_EQ(completions.by_status[200], 8);
    EXPECT_EQ(completions.by_status[503], 2);
    auto requests = cloud_->requests();
    ASSERT_EQ(requests.size(), 10u);
    for (const auto &request : requests) {
        EXPECT_EQ(text_of(request.get(), "body"),
                  "{" + kIdentity + R"(,"messages":[{"type":2,"destination":"+32470000000","message":"async"}]})");
    }

    // No answer at all: the completion still comes, with status 0.
    nb_network_set_platform(cloud_->host().c_str(), cloud_->other_ca_file().c_str());
    Completions failed;
    ASSERT_TRUE(nb_message_list_transmit_async(&list_, Completions::record, &failed));
    ASSERT_TRUE(failed.wait_for(1));
    EXPECT_EQ(failed.by_status[0], 1);
}

TEST_F(Cloud, AsyncRequestsBeyondTheQueueAreRefused) {
    ASSERT_TRUE(cloud_->script(R"([{"path": "/devapi/messages", "delay_ms": 150}])"));
    Completions completions;
    int accepted = 0;
    int refused = 0;
    for (int i = 0; i < 90; ++i) {
        if (nb_message_list_transmit_async(&list_, Completions::record, &completions)) {
            ++accepted;
        } else {
            ++refused;
            EXPECT_EQ(nb_error_code, 2);
            EXPECT_STREQ(nb_error_message, "Could not start the network thread");
        }
    }
    EXPECT_GT(refused, 0);
    EXPECT_GT(accepted, 60);
    ASSERT_TRUE(completions.wait_for(accepted));
    ASSERT_TRUE(nb_network_async_drain(20000));
    EXPECT_EQ(completions.total, accepted);
    EXPECT_EQ(completions.by_status[200], accepted);
    EXPECT_EQ(cloud_->requests().size(), static_cast<std::size_t>(accepted));
}

TEST_F(Cloud, SenderGivesEachKindItsTexts) {
    struct Case {
        int32_t type;
        std::string element;
    };
    const Case cases[] = {
        {NB_MESSAGE_EMAIL,
         R"({"type":1,"destination":"dest","subject":"Orvo PX301","plain":"Door 1 forced","html":"Door 1 forced"})"},
        {NB_MESSAGE_SMS, R"({"type":2,"destination":"dest","message":"Door 1 forced"})"},
        {NB_MESSAGE_PHONE, R"({"type":3,"destination":"dest","message":"Door 1 forced"})"},
        {NB_MESSAGE_APP, R"({"type":4,"destination":"dest","title":"Orvo PX301","message":"Door 1 forced"})"},
    };
    for (const Case &c : cases) {
        cloud_->forget();
        nb_message_send_result result{99, "stale"};
        EXPECT_TRUE(nb_message_send(c.type, "dest", "Door 1 forced", &result)) << result.message;
        EXPECT_EQ(result.code, 0);
        EXPECT_STREQ(result.message, "");
        tul::JsonPtr request = only_request();
        ASSERT_TRUE(request);
        EXPECT_EQ(text_of(request.get(), "body"), "{" + kIdentity + R"(,"messages":[)" + c.element + "]}");
    }

    ASSERT_TRUE(cloud_->script(R"([{"path": "/devapi/messages", "status": 401}])"));
    nb_message_send_result result{};
    EXPECT_FALSE(nb_message_send(NB_MESSAGE_SMS, "dest", "x", &result));
    EXPECT_EQ(result.code, 5);
    EXPECT_STREQ(result.message, "Nimbra platform returned 401");
    EXPECT_EQ(nb_error_code, 5) << "the thread's error state tells the same";
}

TEST_F(Cloud, ErrorStateBelongsToTheCallingThread) {
    ASSERT_TRUE(cloud_->script(R"([{"path": "/devapi/messages", "match_json": {"messages": [{"message": "bad"}]},
                                    "status": 500, "delay_ms": 300}])"));
    nb_message_send_result failing{};
    std::thread refused([&] { nb_message_send(NB_MESSAGE_SMS, "d", "bad", &failing); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(nb_message_send(NB_MESSAGE_SMS, "d", "good", nullptr));
    refused.join();
    EXPECT_EQ(nb_error_code, 0) << "another thread's failure must not show here";
    EXPECT_EQ(failing.code, 5);
}

TEST_F(Cloud, AFlashFailureSendsNothing) {
    nb_device_set_flash_paths(cloud_->dir().file("mtd1.img").c_str(), cloud_->dir().file("absent.img").c_str());
    EXPECT_FALSE(nb_message_list_transmit(&list_));
    EXPECT_EQ(nb_error_code, 3);
    EXPECT_FALSE(nb_auth_authenticate("a@example.org", "pw"));
    EXPECT_EQ(nb_error_code, 3);
    EXPECT_FALSE(nb_message_list_transmit_async(&list_, nullptr, nullptr));
    EXPECT_EQ(nb_error_code, 3);
    EXPECT_TRUE(cloud_->requests().empty());
}

TEST_F(Cloud, TheDeviceKeyAndPasswordAreNeverLogged) {
    const std::string log = cloud_->dir().file("library.log");
    tul_log_setup("D", log.c_str());
    ASSERT_TRUE(cloud_->script(R"([{"path": "/devapi/messages", "close": true},
                                  {"path": "/devapi/login", "close": true}])"));
    add(NB_MESSAGE_SMS, "+32470000000", {"x"});
    EXPECT_FALSE(nb_message_list_transmit(&list_));
    EXPECT_FALSE(nb_auth_authenticate("ann@example.org", "PASSWORD-MARKER"));
    nb_network_set_platform(cloud_->host().c_str(), cloud_->other_ca_file().c_str());
    EXPECT_FALSE(nb_message_list_transmit(&list_));
    EXPECT_FALSE(nb_auth_authenticate("ann@example.org", "PASSWORD-MARKER"));
    tul_log_flush();
    tul_log_setup("E", "stdout");

    std::ifstream in(log);
    const std::string logged((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(logged.find("CURL could not POST send messages request"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("secret"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("PASSWORD-MARKER"), std::string::npos) << logged;
}

} // namespace
