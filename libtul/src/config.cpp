// The process-wide configuration store: one JSON object loaded from the file
// named on the command line, read by key, and written back on every change.
#include <libtul/config.h>
#include <libtul/log.h>
#include <libtul/system.h>
#include <libtul/types.h>
#include <libtul/handles.hpp>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr const char *kTag = "CONFIG";

using tul::FilePtr;
using tul::JsonPtr;

struct Store {
    JsonPtr document;
    const char *path = nullptr;
    std::vector<const char *> required;
};

// Never destroyed: threads that outlive main() may still read settings.
Store &store() {
    static Store *instance = new Store;
    return *instance;
}

const char *printable(const char *key) { return key != nullptr ? key : "(null)"; }

bool read_file(const char *path, std::string &text) {
    FilePtr file(fopen(path, "rb"));
    if (!file)
        return false;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, file.get())) > 0)
        text.append(chunk, n);
    return ferror(file.get()) == 0;
}

JsonPtr parse_file(const char *path) {
    std::string text;
    if (!read_file(path, text) || text.size() > INT32_MAX)
        return nullptr;
    JsonPtr document(tul_type_json_parse(text.data(), static_cast<int32_t>(text.size())));
    // Settings are top-level keys; any other root would make every setter
    // operate on something that is not an object.
    if (document && !json_object_is_type(document.get(), json_type_object))
        return nullptr;
    return document;
}

// A missing key and a key holding JSON null both give nullptr; only the
// former is reported as absent.
bool lookup(const char *key, json_object **value) {
    *value = nullptr;
    return key != nullptr && json_object_object_get_ex(store().document.get(), key, value);
}

bool loaded() {
    if (store().document)
        return true;
    tul_log_error(kTag, "Configuration not loaded\n");
    return false;
}

// The configuration path may be a symbolic link to where the file really
// lives; the new file has to replace the target, not the link.
std::string write_target(const char *path) {
    std::unique_ptr<char, decltype(&free)> resolved(realpath(path, nullptr), &free);
    return resolved ? std::string(resolved.get()) : std::string(path);
}

void save() {
    size_t length = 0;
    const char *text = json_object_to_json_string_length(store().document.get(), JSON_C_TO_STRING_PRETTY, &length);
    bool written = false;
    if (text != nullptr) {
        // A crash or a full disk in the middle of the write must never
        // leave a truncated file behind: the daemon could not start again.
        const std::string target = write_target(store().path);
        written = tul_system_write_file_atomic(target.c_str(), text, length);
    }
    if (!written)
        tul_log_error(kTag, "Could not write configuration file\n");
}

void replace(const char *key, json_object *value) {
    if (key == nullptr || value == nullptr) {
        json_object_put(value);
        return;
    }
    if (json_object_object_add(store().document.get(), key, value) != 0) {
        json_object_put(value);
        return;
    }
    save();
}

} // namespace

extern "C" {

void tul_config_set_required_key(const char *key) {
    try {
        store().required.push_back(key);
    } catch (const std::bad_alloc &) {
        tul_log_error(kTag, "No memory for required key (%d): %s\n", ENOMEM, strerror(ENOMEM));
    }
}

bool tul_config_load(const char *path) {
    if (path == nullptr) {
        tul_log_error(kTag, "Path cannot be NULL\n");
        return false;
    }
    Store &s = store();
    s.path = path;
    s.document = parse_file(path);
    if (!s.document) {
        tul_log_error(kTag, "Invalid configuration file: '%s'\n", path);
        return false;
    }
    bool complete = true;
    for (const char *key : s.required) {
        json_object *value;
        if (!lookup(key, &value)) {
            tul_log_error(kTag, "Missing configuration key '%s'\n", printable(key));
            complete = false;
        }
    }
    return complete;
}

bool tul_config_get_bool(const char *key) {
    if (!loaded())
        return false;
    json_object *value;
    if (!lookup(key, &value)) {
        tul_log_error(kTag, "Boolean '%s' not found\n", printable(key));
        return false;
    }
    return json_object_get_boolean(value) != 0;
}

int64_t tul_config_get_int(const char *key) {
    if (!loaded())
        return 0;
    json_object *value;
    if (!lookup(key, &value)) {
        tul_log_error(kTag, "Integer '%s' not found\n", printable(key));
        return 0;
    }
    return json_object_get_int64(value);
}

double tul_config_get_double(const char *key) {
    if (!loaded())
        return 0.0;
    json_object *value;
    if (!lookup(key, &value)) {
        tul_log_error(kTag, "Double '%s' not found\n", printable(key));
        return 0.0;
    }
    return json_object_get_double(value);
}

bool tul_config_has_key(const char *key) {
    json_object *value;
    return store().document && lookup(key, &value);
}

const char *tul_config_get_string(const char *key) {
    static const char empty[] = "";
    if (!loaded())
        return empty;
    json_object *value;
    if (!lookup(key, &value)) {
        tul_log_error(kTag, "String '%s' not found\n", printable(key));
        return empty;
    }
    const char *text = json_object_get_string(value);
    return text != nullptr ? text : empty;
}

// The unchanged-value shortcuts below only apply when the key already holds
// the setter's own type: a string "8080" is not the integer 8080, and
// rewriting it gives the file the type its readers expect.

void tul_config_set_bool(const char *key, bool value) {
    if (!loaded())
        return;
    json_object *current;
    if (lookup(key, &current) && json_object_is_type(current, json_type_boolean) &&
        (json_object_get_boolean(current) != 0) == value)
        return;
    replace(key, json_object_new_boolean(value));
}

void tul_config_set_int(const char *key, int64_t value) {
    if (!loaded())
        return;
    json_object *current;
    if (lookup(key, &current) && json_object_is_type(current, json_type_int) &&
        json_object_get_int64(current) == value)
        return;
    replace(key, json_object_new_int64(value));
}

void tul_config_set_double(const char *key, double value) {
    if (!loaded())
        return;
    replace(key, json_object_new_double(value));
}

void tul_config_set_string(const char *key, const char *value) {
    if (!loaded())
        return;
    if (value == nullptr) {
        tul_log_error(kTag, "String value cannot be NULL\n");
        return;
    }
    json_object *current;
    const size_t length = strlen(value);
    if (lookup(key, &current) && json_object_is_type(current, json_type_string) &&
        static_cast<size_t>(json_object_get_string_len(current)) == length &&
        memcmp(json_object_get_string(current), value, length) == 0)
        return;
    replace(key, json_object_new_string(value));
}

} // extern "C"
