#pragma once

// A small entity kept in memory, standing in for the database so that the
// family can be driven through a real server with faults injected.
#include "entity_family.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <tuple>
#include <vector>

enum class Op { none, all, get, create, update, remove, remove_list, search, page };

class MemoryEntity {
  public:
    explicit MemoryEntity(const char *topic) : topic_(topic) {}

    // Rows as (id, name, note); everything injected is cleared.
    void reset(const std::vector<std::tuple<int64_t, std::string, std::string>> &rows);
    bool has(int64_t id);
    std::string name_of(int64_t id);
    size_t size();
    PageRequest last_page();
    std::vector<int64_t> last_ids();

    // The operation fails with the code; kThrow makes it run out of memory.
    static constexpr int kThrow = -1;
    void fail(Op op, int code = 30) {
        fail_code_ = code;
        failing_ = op;
    }
    // Creates report an id but keep nothing, as if the row vanished at once.
    void forget_writes(bool on) { forget_ = on; }

    int all(tul::JsonPtr &array);
    int get(int64_t id, tul::JsonPtr &object);
    int create(json_object *entity, int64_t &id);
    int update(json_object *entity);
    int remove(int64_t id);
    int remove_list(const std::vector<int64_t> &ids);
    int search(const std::string &text, tul::JsonPtr &array);
    int page(const PageRequest &request, tul::JsonPtr &array, int64_t &page_count);

    // Names are stored cut to this length, so that an answer re-read from
    // the store differs from the body that was sent.
    static constexpr size_t kNameSize = 12;

  private:
    struct Row {
        std::string name, note;
    };
    bool fails(Op op, int &code) {
        code = fail_code_;
        if (failing_.load() == op && code == kThrow)
            throw std::bad_alloc();
        return failing_.load() == op;
    }
    json_object *row_json(int64_t id, const Row &row);

    const char *topic_; // where changes are broadcast, as the daemon does for its tables
    std::mutex lock_;
    std::map<int64_t, Row> rows_;
    int64_t next_id_ = 0;
    std::atomic<Op> failing_{Op::none};
    std::atomic<int> fail_code_{30};
    std::atomic<bool> forget_{false};
    PageRequest last_page_;
    std::vector<int64_t> last_ids_;
};

extern MemoryEntity widgets; // full family
extern MemoryEntity gadgets; // UUID ids, READ of one on /byid, no update

extern const EntityFamily widget_family;
extern const EntityFamily gadget_family;

// Registers both families and starts the server once per process.
uint16_t family_server_port();
