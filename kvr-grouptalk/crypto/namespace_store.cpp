// This module's encryption namespaces and their key texts, in a JSON file.
#include "crypto/namespace_store.h"

#include "store/store_file.h"

#include <libtul/json_access.hpp>
#include <libtul/log.h>

namespace {

// Holds the namespaces in memory, each with a ready cipher, and mirrors them in a JSON file.
// Public methods take mutex_ and then call the _locked helpers, which expect it to be held and
// must not lock again. load comes first, as it sets the path that later saves write to. Messages
// find their entry by name or fall back to the default namespace. replace checks a new list,
// writes it and reads it back through the same code as start-up.
constexpr const char *kTag = "CRYPTO-NAMESPACE";

} // namespace

// Stops at the first fault and counts entries from 1 for the log. A null list counts as not an
// array. Names that occur twice are accepted.
NamespaceListFault namespace_list_check(json_object *namespaces) {
    if (!json_object_is_type(namespaces, json_type_array))
        return {NamespaceListFault::kNotArray};
    bool has_default = false;
    const size_t count = json_object_array_length(namespaces);
    for (size_t i = 0; i < count; ++i) {
        const int n = static_cast<int>(i + 1);
        json_object *element = json_object_array_get_idx(namespaces, i);
        json_object *name = tul::json::member(element, "name");
        if (name == nullptr || tul::json::member(element, "key") == nullptr)
            return {NamespaceListFault::kMissingField, n};
        if (tul::json::text_of(name).size() != kNamespaceNameLength)
            return {NamespaceListFault::kBadNameLength, n};
        // The default may stand anywhere in the list, so the loop goes on after finding it to
        // check the rest. An empty array ends as kNoDefault.
        has_default = has_default || tul::json::text_of(name) == kDefaultNamespace;
    }
    return has_default ? NamespaceListFault{} : NamespaceListFault{NamespaceListFault::kNoDefault};
}

bool NamespaceStore::load(const std::string &path) {
    std::lock_guard lock(mutex_);
    path_ = path;
    return load_locked();
}

bool NamespaceStore::load_locked() {
    entries_.clear();
    tul::JsonPtr document(json_object_from_file(path_.c_str()));
    // json-c returns null for a missing file as well as for one it cannot parse. A first start
    // therefore passes through here and writes an empty array, which also replaces an unparsable
    // file.
    if (!document) {
        tul_log_info(kTag, "Corrupted namespace store on disk, resetting to empty store\n");
        return save_locked();
    }
    // Valid JSON of another type is not overwritten: loading fails and the file stays as it is.
    if (!json_object_is_type(document.get(), json_type_array)) {
        tul_log_error(kTag, "Bad crypto namespace store format on disk\n");
        return false;
    }
    const size_t count = json_object_array_length(document.get());
    entries_.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const int n = static_cast<int>(i + 1);
        json_object *element = json_object_array_get_idx(document.get(), i);
        json_object *name = tul::json::member(element, "name");
        json_object *key = tul::json::member(element, "key");
        if (name == nullptr || key == nullptr) {
            tul_log_error(kTag, "Namespace %d has no '%s' parameter\n", n, name == nullptr ? "name" : "key");
            // One bad entry discards those already read, so a failed load never leaves half a
            // list. A missing default namespace is no fault here, unlike in namespace_list_check;
            // provisioned reports it.
            entries_.clear();
            return false;
        }
        if (tul::json::text_of(name).size() != kNamespaceNameLength) {
            tul_log_error(kTag, "The name of namespace %d ('%s') is not of length %d\n", n,
                          json_object_get_string(name), static_cast<int>(kNamespaceNameLength));
            entries_.clear();
            return false;
        }
        Entry &entry = entries_.emplace_back();
        entry.name = tul::json::text_of(name);
        entry.key = tul::json::text_of(key);
        if (!entry.cipher.init(entry.name, entry.key)) {
            entries_.clear();
            return false;
        }
        tul_log_debug(kTag, "Initialized namespace '%.*s'\n", static_cast<int>(kNamespaceNameLength),
                      entry.name.c_str());
    }
    return true;
}

tul::JsonPtr NamespaceStore::export_locked() {
    tul::JsonPtr array(json_object_new_array());
    for (const Entry &entry : entries_) {
        json_object *object = json_object_new_object();
        // Reads exactly four bytes of the name. load and add admit only names of
        // kNamespaceNameLength, so the two numbers have to stay equal.
        json_object_object_add(object, "name", json_object_new_string_len(entry.name.data(), 4));
        json_object_object_add(object, "key",
                               json_object_new_string_len(entry.key.data(), static_cast<int>(entry.key.size())));
        // The array takes over the object, as the object took over its strings, so freeing the
        // array frees everything.
        json_object_array_add(array.get(), object);
    }
    return array;
}

bool NamespaceStore::save_locked() {
    tul::JsonPtr array = export_locked();
    if (!store_file_write_json(kTag, path_.c_str(), array.get())) {
        tul_log_error(kTag, "Could not persist the crypto namespace  store to disk\n");
        return false;
    }
    return true;
}

// An exact match wins wherever it stands; otherwise the first default entry is used, and nullptr
// means there is neither. With the default and "ABCD" stored, a request for "WXYZ" gets the
// default. The pointer holds only while the mutex is held, since changes to entries_ can move or
// erase it.
NamespaceStore::Entry *NamespaceStore::lookup_locked(std::string_view name) {
    Entry *fallback = nullptr;
    for (Entry &entry : entries_) {
        if (entry.name == name)
            return &entry;
        if (fallback == nullptr && entry.name == kDefaultNamespace)
            fallback = &entry;
    }
    return fallback;
}

bool NamespaceStore::provisioned_locked() {
    for (const Entry &entry : entries_)
        if (entry.name == kDefaultNamespace)
            return true;
    return false;
}

bool NamespaceStore::provisioned() {
    std::lock_guard lock(mutex_);
    return provisioned_locked();
}

bool NamespaceStore::encrypt(std::string_view name, std::span<const uint8_t> plain, std::vector<uint8_t> &cipher) {
    std::lock_guard lock(mutex_);
    Entry *entry = lookup_locked(name);
    if (entry == nullptr) {
        tul_log_error(kTag, "No namespaces available to encrypt\n");
        return false;
    }
    // The lock is kept during the encryption because the cipher's context changes with each call
    // and replace could drop the entry meanwhile. The caller is not told if the default namespace
    // stood in for the name.
    return entry->cipher.encrypt(plain, cipher);
}

bool NamespaceStore::decrypt(std::string_view name, std::span<const uint8_t> cipher, std::vector<uint8_t> &plain) {
    std::lock_guard lock(mutex_);
    Entry *entry = lookup_locked(name);
    if (entry == nullptr) {
        tul_log_error(kTag, "No namespaces available to encrypt\n");
        return false;
    }
    return entry->cipher.decrypt(cipher, plain);
}

bool NamespaceStore::add(std::string_view name, std::string_view key) {
    std::lock_guard lock(mutex_);
    if (name.size() != kNamespaceNameLength)
        return false;
    // A name already present is appended once more. lookup_locked goes on returning the earlier
    // entry, and remove erases them all.
    Entry &entry = entries_.emplace_back();
    entry.name = name;
    entry.key = key;
    // The cipher is set up before saving, so a key that cannot be used never reaches the file. If
    // either step fails the new entry is taken back from memory.
    if (!entry.cipher.init(entry.name, entry.key) || !save_locked()) {
        entries_.pop_back();
        return false;
    }
    return true;
}

bool NamespaceStore::remove(std::string_view name) {
    std::lock_guard lock(mutex_);
    // An unknown name erases nothing, yet the file is still written, and the result tells only
    // whether that worked.
    std::erase_if(entries_, [&](const Entry &entry) { return entry.name == name; });
    return save_locked();
}

bool NamespaceStore::replace(json_object *namespaces) {
    std::lock_guard lock(mutex_);
    // Memory is emptied before the checks: after a refused list the file still has the old
    // namespaces, but the store holds none until the next load. A null list is a valid request and
    // saves an empty store.
    entries_.clear();
    if (namespaces == nullptr)
        return save_locked();
    const NamespaceListFault fault = namespace_list_check(namespaces);
    switch (fault.kind) {
    case NamespaceListFault::kNone:
        break;
    case NamespaceListFault::kNotArray:
        tul_log_error(kTag, "The new namespaces must be of type array\n");
        return false;
    case NamespaceListFault::kMissingField:
        tul_log_error(kTag, "Namespace %d has a missing 'name' or 'key' parameter\n", fault.entry);
        return false;
    case NamespaceListFault::kBadNameLength:
        tul_log_error(kTag, "The length of the name from namespace %d is not correct\n", fault.entry);
        return false;
    case NamespaceListFault::kNoDefault:
        tul_log_error(kTag, "New namespace array did not contain a default namespace\n");
        return false;
    }
    if (!store_file_write_json(kTag, path_.c_str(), namespaces)) {
        tul_log_error(kTag, "Could not persist the crypto namespace  store to disk\n");
        return false;
    }
    // Reading the file back builds the ciphers and leaves in memory just what the next start will
    // find.
    return load_locked();
}

tul::JsonPtr NamespaceStore::export_array() {
    std::lock_guard lock(mutex_);
    return export_locked();
}

void NamespaceStore::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

size_t NamespaceStore::size() {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

NamespaceStore &namespace_store() {
    // Built on the first call and shared by the whole process; C++ makes this initialisation
    // thread-safe.
    static NamespaceStore store;
    return store;
}

bool namespace_store_start(const std::string &path) { return namespace_store().load(path); }
