// The broker's member and namespace stores: their files as any bytes on
// disk and the JSON arrays that replace them. Whatever a store takes it
// saves, loads again to the same records and, for namespaces, encrypts
// and decrypts back to the same text.
#include "crypto/namespace_store.h"
#include "members/member_store.h"

#include <libtul/log.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

std::string dir;

// Opening with wb truncates, so nothing of a longer earlier input remains. A size of 0 is valid
// and leaves an empty file.
void write(const std::string &path, const std::uint8_t *data, std::size_t size) {
    FILE *file = std::fopen(path.c_str(), "wb");
    if (file == nullptr || std::fwrite(data, 1, size, file) != size)
        std::abort();
    std::fclose(file);
}

// Records are compared as serialised text, so a changed order counts as a difference too.
std::string text_of(const tul::JsonPtr &json) {
    return json ? json_object_to_json_string_ext(json.get(), JSON_C_TO_STRING_PLAIN) : "";
}

// Loads the file into a second store and compares it with the first one in memory, so the caller
// must just have made a change that the store saves.
void members_reload_same(MemberStore &store, const std::string &path) {
    const std::string before = text_of(store.export_array());
    MemberStore again;
    if (!again.load(path, "mod-a") || text_of(again.export_array()) != before)
        std::abort();
}

void namespaces_work(NamespaceStore &store, const std::string &path) {
    const std::string before = text_of(store.export_array());
    NamespaceStore again;
    if (!again.load(path) || text_of(again.export_array()) != before)
        std::abort();
    const std::string plain = "/OLEP/evt/hb";
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t *>(plain.data()), plain.size());
    // A name the store will not encrypt for is skipped; once encryption succeeds, decryption must
    // succeed and return the same bytes.
    for (const char *name : {"OLEP", "****", "DBTK"}) {
        std::vector<std::uint8_t> cipher, back;
        if (store.encrypt(name, bytes, cipher) &&
            (!store.decrypt(name, cipher, back) || std::string(back.begin(), back.end()) != plain))
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    tul_log_setup("NONE", "/dev/null");
    // A writable array, because mkdtemp replaces the X characters in place. Each process gets its
    // own directory, so parallel runs do not overwrite each other's files.
    char pattern[] = "/dev/shm/stores-fuzz-XXXXXX";
    if (!mkdtemp(pattern))
        std::abort();
    dir = pattern;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 1 || size > 65536)
        return 0;
    const std::string members_path = dir + "/members.json";
    const std::string namespaces_path = dir + "/namespaces.json";
    const std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
    // Running out of memory on an input ends that input quietly; the aborts are not exceptions and
    // still stop the run.
    try {
        // The first byte picks the branch and the rest is the payload: 6 % 4 is 2, which replaces
        // the members from JSON. An input of one byte means an empty payload.
        switch (data[0] % 4) {
        case 0: {
            write(members_path, data + 1, size - 1);
            MemberStore store;
            // A change saves what was loaded along with it.
            if (store.load(members_path, "mod-a") && store.add(member_record("mod-z", 2002, 0, 1, "")))
                members_reload_same(store, members_path);
            break;
        }
        case 1: {
            write(namespaces_path, data + 1, size - 1);
            NamespaceStore store;
            if (store.load(namespaces_path) && store.add("ZZZZ", "key"))
                namespaces_work(store, namespaces_path);
            break;
        }
        case 2: {
            unlink(members_path.c_str());
            MemberStore store;
            // With the file removed, loading must succeed, unlike in the first two branches, where
            // arbitrary content may be refused.
            if (!store.load(members_path, "mod-a"))
                std::abort();
            // Parsing stops at the first zero byte, and text that is not JSON gives null, which
            // replace has to cope with as well.
            tul::JsonPtr json(json_tokener_parse(text.c_str()));
            if (store.replace(json.get()))
                members_reload_same(store, members_path);
            break;
        }
        default: {
            unlink(namespaces_path.c_str());
            NamespaceStore store;
            if (!store.load(namespaces_path))
                std::abort();
            tul::JsonPtr json(json_tokener_parse(text.c_str()));
            if (store.replace(json.get()))
                namespaces_work(store, namespaces_path);
            break;
        }
        }
    } catch (const std::bad_alloc &) {
    }
    return 0;
}
