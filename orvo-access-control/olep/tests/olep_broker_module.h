#pragma once

// One broker and one running module eventing per test process. The
// eventing's threads run until the process ends, as in the daemon, so the
// module is made once, on first use, and after the last test the broker and
// the files go and the process ends without pulling static state away from
// under those threads.
#include "olep_test_support.h"

#include "mosquitto_broker.h"

#include <gtest/gtest.h>

#include <libtul/config.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

namespace olep_test {

template <typename Module> class BrokerModule {
  public:
    static Module &get() {
        if (instance == nullptr)
            instance = new Module;
        return *instance;
    }
    static void end() {
        delete instance;
        instance = nullptr;
    }

    mqtt_test::Mosquitto broker;
    TempDir dir;
    std::unique_ptr<LogFile> log;
    bool started = false;

  protected:
    // The log file, the broker's port for the eventing, and a configuration
    // that names the update state the heartbeats report; false when the
    // configuration does not load.
    bool prepare() {
        log = std::make_unique<LogFile>(dir.file("olep.log"));
        ::setenv("ORVO_GROUPTALK_PORT", std::to_string(broker.port()).c_str(), 1);
        std::ofstream(dir.file("ota.ipc"))
            << R"({"current_version": 1700000001, "state": 7, "target_version": 1700000002, "steps": 3})";
        // The configuration store keeps the path by pointer.
        config_path_ = dir.file("config.json");
        std::ofstream(config_path_) << "{\"ota_ipc_file\": \"" << dir.file("ota.ipc") << "\"}";
        return tul_config_load(config_path_.c_str());
    }

  private:
    static inline Module *instance = nullptr;
    std::string config_path_;
};

// Every reader these tests name is one of this module's.
inline void own_every_reader() {
    olep_set_lookup([](int kind, int64_t, std::string *module) {
        *module = kLocalModule;
        return kind == OLEP_OBJECT_READER;
    });
}

template <typename Module> class BrokerModuleEnvironment : public ::testing::Environment {
  public:
    void TearDown() override {
        const bool passed = ::testing::UnitTest::GetInstance()->Passed();
        Module::end();
        std::fflush(nullptr);
        ::_exit(passed ? 0 : 1);
    }
};

} // namespace olep_test
