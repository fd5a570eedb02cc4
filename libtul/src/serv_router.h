#pragma once

// The route tree of the server: path patterns with literal text and slugs,
// each slug a PCRE expression, matched in registration order per method.
#include <libtul/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tul::serv {

// Method code (1-4) to the method bit of the route tree. REST and topic
// codes differ: topic CREATE is the bit of POST, READ the bit of GET.
constexpr uint32_t rest_method_bit(uint32_t code) {
    switch (code) {
    case 1: return 2; // GET
    case 2: return 8; // PUT
    case 3: return 4; // POST
    case 4: return 16; // DELETE
    default: return 0;
    }
}

constexpr uint32_t ws_method_bit(uint32_t code) {
    switch (code) {
    case 1: return 4; // CREATE
    case 2: return 2; // READ
    case 3: return 8; // UPDATE
    case 4: return 16; // DELETE
    default: return 0;
    }
}

struct Capture {
    tul_str name; // into the pattern
    tul_str value; // into the matched text
};

class Router {
  public:
    Router();
    ~Router();
    Router(const Router &) = delete;
    Router &operator=(const Router &) = delete;

    // The pattern is kept by pointer. False when out of memory.
    bool insert(const char *pattern, uint32_t method_bits, void *data);
    // Builds the expressions; on failure code and message say why.
    bool compile(int &code, std::string &message);
    bool compiled() const { return compiled_; }
    bool empty() const { return routes_.empty(); }
    // The data of the first registered route on that method whose pattern
    // consumes the whole text; its slug values go to captures.
    void *match(const char *text, size_t len, uint32_t method_bit, std::vector<Capture> &captures) const;

  private:
    struct Route;
    static constexpr size_t kMethods = 5; // bit index of 2, 4, 8 and 16
    std::vector<std::unique_ptr<Route>> routes_;
    std::unordered_map<std::string_view, std::array<int32_t, kMethods>> literal_;
    std::array<std::vector<int32_t>, kMethods> slugged_;
    bool compiled_ = false;
};

} // namespace tul::serv
