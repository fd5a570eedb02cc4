#pragma once

// The encryption namespaces of this module: 4-character names with a key
// text each, kept in a JSON file. The default namespace "****" serves every
// topic whose namespace is not stored, and having it means the module
// belongs to a group.

#include "crypto/namespace_cipher.h"

#include <libtul/handles.hpp>

#include <array>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

constexpr size_t kNamespaceNameLength = 4;
constexpr std::string_view kDefaultNamespace = "****";

// What is wrong with a namespace list ([{"name", "key"}...]) handed in by a
// request or a member: the first fault found, with the 1-based number of
// the entry for the entry faults. Each caller words its own log line.
struct NamespaceListFault {
    enum Kind { kNone, kNotArray, kMissingField, kBadNameLength, kNoDefault };
    Kind kind = kNone;
    int entry = 0;
};
NamespaceListFault namespace_list_check(json_object *namespaces);

class NamespaceStore {
  public:
    // Reads the file at `path`, which later changes are saved to.
    bool load(const std::string &path);
    bool provisioned();
    // With the entry of that name, else the default one.
    bool encrypt(std::string_view name, std::span<const uint8_t> plain, std::vector<uint8_t> &cipher);
    bool decrypt(std::string_view name, std::span<const uint8_t> cipher, std::vector<uint8_t> &plain);
    bool add(std::string_view name, std::string_view key);
    bool remove(std::string_view name);
    // Replaces every entry by the array's; nullptr empties the store.
    bool replace(json_object *namespaces);
    // [{"name", "key"}...] of all entries, as handed to new members.
    tul::JsonPtr export_array();
    // Forgets the entries in memory only (the file stays).
    void clear();
    size_t size();

  private:
    struct Entry {
        std::string name;
        std::string key;
        NamespaceCipher cipher;
    };

    bool load_locked();
    bool save_locked();
    tul::JsonPtr export_locked();
    Entry *lookup_locked(std::string_view name);
    bool provisioned_locked();

    std::mutex mutex_;
    std::string path_;
    std::vector<Entry> entries_;
};

// The daemon's store.
NamespaceStore &namespace_store();
// Start-up step: load the store from the configured file.
bool namespace_store_start(const std::string &path);
