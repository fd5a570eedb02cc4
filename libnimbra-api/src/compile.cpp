// Filling a message from the message template file.
#include "error_state.h"
#include "message_internal.h"

#include <libtul/handles.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <string>

namespace {

// Template files are edited by hand on the device; anything larger is not
// one.
constexpr std::size_t kTemplateFileMax = 1024 * 1024;

bool fail_template(const char *format, const char *name, const char *language = nullptr) {
    return nb::fail(NB_ERROR_TEMPLATE, format, name, language);
}

bool load(const char *path, tul::JsonPtr &root) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return nb::fail(NB_ERROR_TEMPLATE, "Could not read the message file: %s: %s", path, std::strerror(errno));
    }
    std::string text;
    char chunk[8192];
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        text.append(chunk, static_cast<std::size_t>(in.gcount()));
        if (text.size() > kTemplateFileMax) {
            return nb::fail(NB_ERROR_TEMPLATE, "Could not read the message file: %s: larger than %zu bytes", path,
                            kTemplateFileMax);
        }
    }
    json_tokener_error error = json_tokener_success;
    root.reset(json_tokener_parse_verbose(text.c_str(), &error));
    if (!root || error != json_tokener_success) {
        return nb::fail(NB_ERROR_TEMPLATE, "Could not read the message file: %s: %s", path,
                        json_tokener_error_desc(error));
    }
    return true;
}

json_object *member(json_object *object, const char *key, json_type type) {
    json_object *value = nullptr;
    if (object == nullptr || !json_object_is_type(object, json_type_object) ||
        !json_object_object_get_ex(object, key, &value) || !json_object_is_type(value, type)) {
        return nullptr;
    }
    return value;
}

const char *text_member(json_object *object, const char *key) {
    json_object *value = member(object, key, json_type_string);
    return value != nullptr ? json_object_get_string(value) : nullptr;
}

// The expanded texts, owned until they are handed to the item.
struct Texts {
    char *text[3] = {nullptr, nullptr, nullptr};
    Texts() = default;
    Texts(const Texts &) = delete;
    Texts &operator=(const Texts &) = delete;
    ~Texts() {
        for (char *t : text) {
            std::free(t);
        }
    }
};

char *duplicate(const std::string &text) {
    char *copy = static_cast<char *>(std::malloc(text.size() + 1));
    if (copy == nullptr) {
        throw std::bad_alloc();
    }
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

bool expand_into(Texts &texts, std::size_t slot, const char *source, const nb_message_kv_list *kv) {
    try {
        texts.text[slot] = duplicate(nb::message::expand(source, kv));
        return true;
    } catch (const std::bad_alloc &) {
        return nb::fail(NB_ERROR_NO_MEMORY, "Could not expand destination string to size %dB",
                        static_cast<int>(std::strlen(source)));
    }
}

// Picks the texts for the item's kind out of the template.
bool select(json_object *tmpl, int32_t type, const char *name, const char *language, const char *source[3],
            std::size_t &count) {
    switch (type) {
    case NB_MESSAGE_EMAIL:
    case NB_MESSAGE_APP: {
        const bool email = type == NB_MESSAGE_EMAIL;
        json_object *channel = member(tmpl, email ? "email" : "app", json_type_object);
        if (channel == nullptr) {
            return fail_template(email ? "Message template '%s' does not contain an 'email' template"
                                       : "Message template '%s' does not contain an 'app' template",
                                 name);
        }
        json_object *localised = member(channel, language, json_type_object);
        if (localised == nullptr) {
            return fail_template(
                email ? "Message template '%s' does not contain an 'email' template in the required language: '%s'"
                      : "Message template '%s' does not contain an 'app' template in the required language: '%s'",
                name, language);
        }
        if (email) {
            source[0] = text_member(localised, "subject");
            source[1] = text_member(localised, "plain");
            source[2] = text_member(localised, "html");
            count = 3;
        } else {
            source[0] = text_member(localised, "title");
            source[1] = text_member(localised, "message");
            count = 2;
        }
        for (std::size_t i = 0; i < count; ++i) {
            if (source[i] == nullptr) {
                return fail_template(email ? "Message template '%s' does not contain all required email fields"
                                           : "Message template '%s' does not contain all required app message fields",
                                     name);
            }
        }
        return true;
    }
    case NB_MESSAGE_SMS:
    case NB_MESSAGE_PHONE: {
        const bool sms = type == NB_MESSAGE_SMS;
        json_object *channel = member(tmpl, sms ? "sms" : "phone", json_type_object);
        if (channel == nullptr) {
            return fail_template(sms ? "Message template '%s' does not contain an 'sms' template"
                                     : "Message template '%s' does not contain an 'phone' template",
                                 name);
        }
        source[0] = text_member(channel, language);
        if (source[0] == nullptr) {
            return fail_template(
                sms ? "Message template '%s' does not contain an 'sms' template in the required language: '%s'"
                    : "Message template '%s' does not contain an 'phone' template in the required language: '%s'",
                name, language);
        }
        count = 1;
        return true;
    }
    default:
        return nb::fail(NB_ERROR_TEMPLATE, "Message template '%s' has no texts for message type %d", name,
                        static_cast<int>(type));
    }
}

bool compile(nb_message_item *item, const char *file, const char *name, const char *language,
             const nb_message_kv_list *kv, const char *destination) {
    tul::JsonPtr root;
    if (!load(file, root)) {
        return false;
    }
    json_object *tmpl = member(root.get(), name, json_type_object);
    if (tmpl == nullptr) {
        return fail_template("Message template '%s' could not be found", name);
    }
    const char *source[3] = {nullptr, nullptr, nullptr};
    std::size_t count = 0;
    if (!select(tmpl, item->type, name, language, source, count)) {
        return false;
    }
    Texts texts;
    for (std::size_t i = 0; i < count; ++i) {
        if (!expand_into(texts, i, source[i], kv)) {
            return false;
        }
    }
    char *destination_copy = duplicate(destination);
    nb::message::free_item_texts(item);
    std::free(item->destination);
    item->destination = destination_copy;
    switch (item->type) {
    case NB_MESSAGE_EMAIL:
        item->content.email.subject = texts.text[0];
        item->content.email.plain = texts.text[1];
        item->content.email.html = texts.text[2];
        break;
    case NB_MESSAGE_SMS:
        item->content.sms.message = texts.text[0];
        break;
    case NB_MESSAGE_PHONE:
        item->content.phone.message = texts.text[0];
        break;
    default:
        item->content.app.title = texts.text[0];
        item->content.app.message = texts.text[1];
        break;
    }
    texts.text[0] = texts.text[1] = texts.text[2] = nullptr;
    return nb::succeed();
}

} // namespace

bool nb_message_compile(nb_message_item *item, const char *template_file, const char *template_name,
                        const char *language, const nb_message_kv_list *kv, const char *destination) {
    try {
        return compile(item, template_file != nullptr ? template_file : "", template_name != nullptr ? template_name : "",
                       language != nullptr ? language : "", kv, destination != nullptr ? destination : "");
    } catch (const std::bad_alloc &) {
        return nb::fail(NB_ERROR_NO_MEMORY, "No memory to compile message template '%s'",
                        template_name != nullptr ? template_name : "");
    }
}
