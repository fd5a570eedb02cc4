// An entity kept in memory in place of the database, so that the family can
// be driven through a real server with faults injected.
#include "memory_entity.h"

#include "api_error.h"
#include "broadcast.h"
#include "family_body.h"

#include <libmdbp/uid.h>
#include <libtul/serv.h>

#include <algorithm>

MemoryEntity widgets("/v1/widget");
MemoryEntity gadgets("/v1/gadget");

// Puts back all the state a test can change, the injected failure and the recorded arguments
// included, so no test sees what another one left.
void MemoryEntity::reset(const std::vector<std::tuple<int64_t, std::string, std::string>> &rows) {
    std::lock_guard<std::mutex> guard(lock_);
    rows_.clear();
    for (const auto &[id, name, note] : rows)
        rows_[id] = Row{name, note};
    // Large ids, so that any loss of precision on the way shows.
    next_id_ = 7'000'000'000'000'000'001;
    failing_ = Op::none;
    forget_ = false;
    last_page_ = PageRequest{};
    last_ids_.clear();
}

bool MemoryEntity::has(int64_t id) {
    std::lock_guard<std::mutex> guard(lock_);
    return rows_.count(id) != 0;
}

std::string MemoryEntity::name_of(int64_t id) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = rows_.find(id);
    return it == rows_.end() ? "" : it->second.name;
}

size_t MemoryEntity::size() {
    std::lock_guard<std::mutex> guard(lock_);
    return rows_.size();
}

// Returns a copy made under the lock, so the caller can read it while requests go on.
PageRequest MemoryEntity::last_page() {
    std::lock_guard<std::mutex> guard(lock_);
    return last_page_;
}

std::vector<int64_t> MemoryEntity::last_ids() {
    std::lock_guard<std::mutex> guard(lock_);
    return last_ids_;
}

// Makes a new object that belongs to the caller: it is handed to an array, to a JsonPtr or to a
// broadcast.
json_object *MemoryEntity::row_json(int64_t id, const Row &row) {
    json_object *object = json_object_new_object();
    json_object_object_add(object, "id", mdbp_uid_to_json_obj(id));
    json_object_object_add(object, "name", json_object_new_string(row.name.c_str()));
    json_object_object_add(object, "note", json_object_new_string(row.note.c_str()));
    return object;
}

int MemoryEntity::all(tul::JsonPtr &array) {
    int code = 0;
    if (fails(Op::all, code))
        return code;
    std::lock_guard<std::mutex> guard(lock_);
    array.reset(json_object_new_array());
    for (const auto &[id, row] : rows_)
        json_object_array_add(array.get(), row_json(id, row));
    return API_OK;
}

// An unknown id is not an error here. The answer is a row with id 0 and empty texts, and the
// caller has to tell the difference.
int MemoryEntity::get(int64_t id, tul::JsonPtr &object) {
    int code = 0;
    if (fails(Op::get, code))
        return code;
    std::lock_guard<std::mutex> guard(lock_);
    auto it = rows_.find(id);
    // Like a read by id: the id is cleared and only a row sets it again.
    object.reset(it == rows_.end() ? row_json(0, Row{}) : row_json(id, it->second));
    return API_OK;
}

int MemoryEntity::create(json_object *entity, int64_t &id) {
    int code = 0;
    if (fails(Op::create, code))
        return code;
    Row row;
    // A missing name or note leaves the text empty. The name is cut to kNameSize bytes, the note
    // is kept whole.
    if (json_object *name = api_family::member(entity, "name"))
        row.name = std::string(json_object_get_string(name)).substr(0, kNameSize);
    if (json_object *note = api_family::member(entity, "note"))
        row.note = json_object_get_string(note);
    json_object *announce = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock_);
        id = next_id_++;
        // The id has been given out, but there is neither a row nor a broadcast, as if the row had
        // vanished right after the write.
        if (forget_)
            return API_OK;
        rows_[id] = row;
        announce = row_json(id, row);
    }
    // The object was built under the lock and so matches the stored row, but it is sent after the
    // lock is released, so sending does not hold up other requests.
    api_broadcast(TUL_SERV_WS_CREATE, topic_, announce);
    return API_OK;
}

int MemoryEntity::update(json_object *entity) {
    int code = 0;
    if (fails(Op::update, code))
        return code;
    int64_t id = 0;
    // An id that cannot be read ends the update before any row is looked up.
    if (int bad = api_family::parse_id(entity, id); bad != API_OK)
        return bad;
    json_object *announce = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = rows_.find(id);
        if (it == rows_.end())
            return API_ERR_NOT_FOUND;
        // Only the keys that were sent change the row; a missing one keeps its old text.
        if (json_object *name = api_family::member(entity, "name"))
            it->second.name = std::string(json_object_get_string(name)).substr(0, kNameSize);
        if (json_object *note = api_family::member(entity, "note"))
            it->second.note = json_object_get_string(note);
        announce = row_json(id, it->second);
    }
    api_broadcast(TUL_SERV_WS_UPDATE, topic_, announce);
    return API_OK;
}

int MemoryEntity::remove(int64_t id) {
    int code = 0;
    if (fails(Op::remove, code))
        return code;
    {
        std::lock_guard<std::mutex> guard(lock_);
        last_ids_ = {id};
        // Erasing an id that has no row does nothing, and the delete still succeeds and is
        // announced.
        rows_.erase(id);
    }
    api_broadcast_deleted(topic_, id);
    return API_OK;
}

int MemoryEntity::remove_list(const std::vector<int64_t> &ids) {
    int code = 0;
    if (fails(Op::remove_list, code))
        return code;
    std::lock_guard<std::mutex> guard(lock_);
    last_ids_ = ids;
    // Ids without a row, or given twice, are passed over without an error.
    for (int64_t id : ids)
        rows_.erase(id);
    return API_OK;
}

int MemoryEntity::search(const std::string &text, tul::JsonPtr &array) {
    int code = 0;
    if (fails(Op::search, code))
        return code;
    std::lock_guard<std::mutex> guard(lock_);
    array.reset(json_object_new_array());
    // A plain substring match on the name that heeds upper and lower case. The empty text matches
    // every row.
    for (const auto &[id, row] : rows_)
        if (row.name.find(text) != std::string::npos)
            json_object_array_add(array.get(), row_json(id, row));
    return API_OK;
}

int MemoryEntity::page(const PageRequest &request, tul::JsonPtr &array, int64_t &page_count) {
    int code = 0;
    if (fails(Op::page, code))
        return code;
    std::lock_guard<std::mutex> guard(lock_);
    // Recorded before the rules are looked at, so a request refused for its column can still be
    // seen by the test.
    last_page_ = request;
    std::vector<std::pair<int64_t, Row>> hits;
    for (const auto &[id, row] : rows_)
        if (row.name.find(request.searchstring) != std::string::npos)
            hits.emplace_back(id, row);
    // Each rule sorts the whole result of the one before it, so the last rule counts most. Order 0
    // leaves the rows as they are, 2 sorts ascending and any other value descending; equal names
    // keep their order.
    for (const SortRule &rule : request.sort_rules) {
        if (rule.column != "name")
            return API_ERR_BAD_PARAMETER;
        if (rule.sort_order != 0)
            std::stable_sort(hits.begin(), hits.end(), [&](const auto &a, const auto &b) {
                return rule.sort_order == 2 ? a.second.name < b.second.name : a.second.name > b.second.name;
            });
    }
    const auto per_page = static_cast<size_t>(request.items_per_page);
    // Rounds up: 3 hits at 2 a page give (3 + 1) / 2 = 2 pages, and no hits give 0. items_per_page
    // must be at least 1, or this divides by zero.
    page_count = static_cast<int64_t>((hits.size() + per_page - 1) / per_page);
    array.reset(json_object_new_array());
    // Pages count from 1, so page 2 with 2 rows a page starts at index 2. A start past the last
    // hit leaves the array empty.
    const size_t first = static_cast<size_t>(request.page_number - 1) * per_page;
    for (size_t i = first; i < hits.size() && i < first + per_page; ++i)
        json_object_array_add(array.get(), row_json(hits[i].first, hits[i].second));
    return API_OK;
}

namespace {

// EntityFamily takes plain functions, which cannot carry an object with them. Binding the entity
// as a template argument gives each entity its own set of static functions.
template <MemoryEntity &E> struct Ops {
    static int all(tul::JsonPtr &a) { return E.all(a); }
    static int get(int64_t id, tul::JsonPtr &o) { return E.get(id, o); }
    static int create(json_object *e, int64_t &id) { return E.create(e, id); }
    static int update(json_object *e) { return E.update(e); }
    static int remove(int64_t id) { return E.remove(id); }
    static int remove_list(const std::vector<int64_t> &ids) { return E.remove_list(ids); }
    static int search(const std::string &s, tul::JsonPtr &a) { return E.search(s, a); }
    static int page(const PageRequest &r, tul::JsonPtr &a, int64_t &n) { return E.page(r, a, n); }
};

// The keys a create must bring, ended by a null. Without "name" a widget create is refused with
// code 20.
const char *const kWidgetRequired[] = {"name", nullptr};

} // namespace

const EntityFamily widget_family{
    "widget", "/v1/widget", "WIDGET", false, true, false, kWidgetRequired,
    Ops<widgets>::all, Ops<widgets>::get, Ops<widgets>::create, Ops<widgets>::update, Ops<widgets>::remove,
    Ops<widgets>::remove_list, Ops<widgets>::search, Ops<widgets>::page,
};

// The null in the update slot means that this family gets no update route.
const EntityFamily gadget_family{
    "gadget", "/v1/gadget", "GADGET", true, true, true, nullptr,
    Ops<gadgets>::all, Ops<gadgets>::get, Ops<gadgets>::create, nullptr, Ops<gadgets>::remove,
    Ops<gadgets>::remove_list, Ops<gadgets>::search, Ops<gadgets>::page,
};

// The first call registers the routes and starts the server; later calls only return the port. The
// routes are registered before the start. A failed start gives 0, and that 0 stays for the rest of
// the process, since the static is set only once.
uint16_t family_server_port() {
    static const uint16_t port = [] {
        api_family_register_rest<widget_family>();
        api_family_register_rest<gadget_family>();
        api_family_register_ws<widget_family>();
        api_family_register_ws<gadget_family>();
        return tul_serv_start(0, true) ? tul_serv_port() : uint16_t{0};
    }();
    return port;
}
