/*
 * Runs a Python server as a child process and lets tests steer it and see what it received. The
 * constructor starts it and waits until it has written its port to a file; the destructor ends it.
 * Rules go to it over HTTPS, while its requests come back through a record file with one JSON text
 * per line, of which forget() marks the present ones as seen.
 */
#include "fake_cloud.h"

#include <curl/curl.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace nbtest {
namespace {

// Reports all bytes as taken, since curl treats a smaller count as a write error.
size_t ignore(char *, size_t size, size_t count, void *) { return size * count; }

} // namespace

FakeCloud::FakeCloud() {
    if (!dir_.ok()) {
        return;
    }
    pki_ = dir_.file("pki");
    record_ = dir_.file("requests.jsonl");
    const std::string port_file = dir_.file("port");
    const std::string program = std::string(ORVO_SOURCE_DIR) + "/tools/fake-cloud/fake-cloud";
    const std::string log = dir_.file("fake-cloud.log");
    pid_ = fork();
    if (pid_ == 0) {
        FILE *out = std::freopen(log.c_str(), "w", stdout);
        (void)out;
        dup2(STDOUT_FILENO, STDERR_FILENO);
        execl("/usr/bin/python3", "python3", program.c_str(), "--pki-dir", pki_.c_str(), "--record", record_.c_str(),
              "--port-file", port_file.c_str(), "--verbose", static_cast<char *>(nullptr));
        // Reached only if execl fails. _exit skips the exit handlers and buffers inherited from
        // the test process.
        _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        // Opened anew in each round, as the file may not exist yet or still be empty.
        std::ifstream in(port_file);
        if (in >> port_) {
            return;
        }
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            // The child has ended and been reaped, so the destructor must not signal this number.
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

FakeCloud::~FakeCloud() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
}

bool FakeCloud::control(const char *method, const char *path, const std::string &body) const {
    CURL *curl = curl_easy_init();
    if (curl == nullptr) {
        return false;
    }
    const std::string url = "https://" + host() + path;
    const std::string ca = ca_file();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, ignore);
    if (!body.empty()) {
        // curl keeps only the pointer, so body has to live until the transfer is done.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    }
    long status = 0;
    const bool done = curl_easy_perform(curl) == CURLE_OK &&
                      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200;
    curl_easy_cleanup(curl);
    return done;
}

bool FakeCloud::script(const std::string &rules_json) {
    return control("POST", "/_fake/rules", "{\"replace\": true, \"rules\": " + rules_json + "}");
}

std::vector<tul::JsonPtr> FakeCloud::requests() const {
    std::vector<tul::JsonPtr> found;
    std::ifstream in(record_);
    std::string line;
    for (std::size_t n = 0; std::getline(in, line); ++n) {
        if (n >= seen_lines_) {
            found.emplace_back(json_tokener_parse(line.c_str()));
        }
    }
    return found;
}

void FakeCloud::forget() {
    std::ifstream in(record_);
    std::string line;
    // Counted afresh from the start of the file, which itself stays as it is.
    seen_lines_ = 0;
    while (std::getline(in, line)) {
        ++seen_lines_;
    }
}

std::string text_of(json_object *object, const char *key) {
    json_object *value = nullptr;
    // An absent key and a JSON null both give an empty text.
    if (object == nullptr || !json_object_object_get_ex(object, key, &value) || value == nullptr) {
        return "";
    }
    return json_object_get_string(value);
}

} // namespace nbtest
