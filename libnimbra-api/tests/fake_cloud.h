#pragma once

#include <libtul/handles.hpp>

#include <temp_dir.hpp>

#include <string>
#include <sys/types.h>
#include <vector>

// The fake cloud platform (tools/fake-cloud) run for a test: its own test
// CA, a record file the test reads back, and its control routes reached
// with libcurl.
namespace nbtest {

class FakeCloud {
  public:
    FakeCloud();
    ~FakeCloud();
    FakeCloud(const FakeCloud &) = delete;
    FakeCloud &operator=(const FakeCloud &) = delete;

    bool ok() const { return port_ > 0; }
    int port() const { return port_; }
    std::string host() const { return "localhost:" + std::to_string(port_); }
    std::string ca_file() const { return pki_ + "/ca.pem"; }
    std::string other_ca_file() const { return pki_ + "/other-ca.pem"; }
    const test_support::TempDir &dir() const { return dir_; }

    // Rules answered before the built-in ones (a JSON array of rules);
    // replaces the scripted rules of earlier calls.
    bool script(const std::string &rules_json);
    // Requests recorded since the last call to forget().
    std::vector<tul::JsonPtr> requests() const;
    void forget();

  private:
    bool control(const char *method, const char *path, const std::string &body) const;

    test_support::TempDir dir_{"fake-cloud"};
    std::string pki_;
    std::string record_;
    std::size_t seen_lines_ = 0;
    pid_t pid_ = -1;
    int port_ = 0;
};

// The text of a member of a recorded request ("" when absent).
std::string text_of(json_object *object, const char *key);

} // namespace nbtest
