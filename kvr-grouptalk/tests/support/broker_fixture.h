/*
 * Gives broker tests a context with real namespace and member stores, and callbacks that record
 * instead of sending. What would go to local subscribers lands in delivered and what would go to
 * members lands in sent, so tests can compare whole lists. SetUp loads the stores before each
 * test; provision and set_state then bring them into the state a test needs.
 */
#pragma once

// A broker context around real stores in a temporary directory, which
// records what would go to the local subscribers and to the members.

#include "broker/broker_context.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

class BrokerFixture : public ::testing::Test {
  protected:
    using Message = std::pair<std::string, std::string>;

    TempDir dir;
    LogCapture log;
    NamespaceStore namespaces;
    MemberStore members;
    Identity self{"mod-a", "QVX0000001", "192.0.2.1"};
    std::vector<Message> delivered;
    std::vector<std::pair<std::string, std::vector<uint8_t>>> sent;
    // Declared last because members are built in order of declaration, and the context is built
    // from the stores and identity above it.
    BrokerContext context{
        namespaces,
        members,
        self,
        [this](std::string_view topic, std::span<const uint8_t> payload) {
            // Copied, because the views need not outlive the call.
            delivered.emplace_back(std::string(topic), std::string(payload.begin(), payload.end()));
        },
        [this](const std::string &hostname, std::span<const uint8_t> packet) {
            sent.emplace_back(hostname, std::vector<uint8_t>(packet.begin(), packet.end()));
            // Reports success for each packet, so the broker code sees no failed send here.
            return true;
        },
    };

    void SetUp() override {
        ASSERT_TRUE(namespaces.load(dir.file("namespaces.json")));
        ASSERT_TRUE(members.load(dir.file("members.json"), self.hostname));
        // Drops what loading logged, so a test sees only its own messages.
        log.take();
    }

    void provision(const char *default_key = "group key") {
        tul::JsonPtr array(json_object_new_array());
        json_object *entry = json_object_new_object();
        json_object_object_add(entry, "name", json_object_new_string("****"));
        json_object_object_add(entry, "key", json_object_new_string(default_key));
        // The array takes ownership of the entry, so freeing the array frees both.
        json_object_array_add(array.get(), entry);
        ASSERT_TRUE(namespaces.replace(array.get()));
        ASSERT_TRUE(members.add(member_record(self.hostname, 2002, 0, 0, "192.0.2.1")));
    }

    void set_state(const std::string &hostname, int state) {
        ASSERT_TRUE(members.find(hostname, [state](MemberRecord &record) {
            record.state = state;
            // A connected member also gets a fresh time stamp, so it does not look long unheard
            // of.
            if (state == kMemberConnected)
                record.last_seen = std::chrono::steady_clock::now();
        }));
    }
};
