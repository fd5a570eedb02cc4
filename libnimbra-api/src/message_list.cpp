// Message lists and the key/value lists of templates.
#include <libnimbra-api/message.h>

#include "error_state.h"

#include <cstdlib>
#include <cstring>

namespace {

void free_texts(nb_message_item *item) {
    switch (item->type) {
    case NB_MESSAGE_EMAIL:
        std::free(item->content.email.subject);
        std::free(item->content.email.plain);
        std::free(item->content.email.html);
        break;
    case NB_MESSAGE_SMS:
        std::free(item->content.sms.message);
        break;
    case NB_MESSAGE_PHONE:
        std::free(item->content.phone.message);
        break;
    case NB_MESSAGE_APP:
        std::free(item->content.app.title);
        std::free(item->content.app.message);
        break;
    default:
        break;
    }
    std::memset(&item->content, 0, sizeof item->content);
}

// Copies text into a field of size bytes, cut and terminated.
void copy_cut(char *field, std::size_t size, const char *text) {
    std::size_t length = std::strlen(text);
    if (length >= size) {
        length = size - 1;
    }
    std::memcpy(field, text, length);
    field[length] = '\0';
}

const nb_message_kv_entry *find(const nb_message_kv_list *list, const char *key) {
    if (list != nullptr && key != nullptr) {
        for (int32_t i = 0; i < list->count; ++i) {
            if (std::strcmp(list->entries[i].key, key) == 0) {
                return &list->entries[i];
            }
        }
    }
    nb::fail(NB_ERROR_NOT_FOUND, "Could not find key '%s'", key != nullptr ? key : "");
    return nullptr;
}

} // namespace

namespace nb::message {

void free_item_texts(nb_message_item *item) { free_texts(item); }

} // namespace nb::message

void nb_message_list_init(nb_message_list *list) {
    list->count = 0;
    list->items = nullptr;
    nb::succeed();
}

nb_message_item *nb_message_list_get_new(nb_message_list *list, void *, int32_t type) {
    auto *grown = static_cast<nb_message_item **>(
        std::realloc(list->items, (static_cast<std::size_t>(list->count) + 1) * sizeof *list->items));
    if (grown == nullptr) {
        nb::fail(NB_ERROR_NO_MEMORY, "No memory for a new message");
        return nullptr;
    }
    list->items = grown;
    auto *item = static_cast<nb_message_item *>(std::calloc(1, sizeof(nb_message_item)));
    if (item == nullptr) {
        nb::fail(NB_ERROR_NO_MEMORY, "No memory for a new message");
        return nullptr;
    }
    item->type = type;
    list->items[list->count++] = item;
    nb::succeed();
    return item;
}

void nb_message_list_destroy(nb_message_list *list) {
    for (int32_t i = 0; i < list->count; ++i) {
        free_texts(list->items[i]);
        std::free(list->items[i]->destination);
        std::free(list->items[i]);
    }
    std::free(list->items);
    list->items = nullptr;
    list->count = 0;
    nb::succeed();
}

bool nb_message_kv_list_add(nb_message_kv_list *list, const char *key, bool bool_value, const char *text) {
    if (list->count >= list->capacity) {
        return nb::fail(NB_ERROR_TOO_LONG, "The key/value list is full (%d entries)", static_cast<int>(list->capacity));
    }
    nb_message_kv_entry &entry = list->entries[list->count++];
    copy_cut(entry.key, sizeof entry.key, key != nullptr ? key : "");
    entry.bool_value = bool_value;
    copy_cut(entry.string_value, sizeof entry.string_value, text != nullptr ? text : "");
    return nb::succeed();
}

bool nb_message_kv_list_get_bool(const nb_message_kv_list *list, const char *key) {
    const nb_message_kv_entry *entry = find(list, key);
    if (entry == nullptr) {
        return false;
    }
    nb::succeed();
    return entry->bool_value;
}

const char *nb_message_kv_list_get_string(const nb_message_kv_list *list, const char *key) {
    const nb_message_kv_entry *entry = find(list, key);
    if (entry == nullptr) {
        return "";
    }
    nb::succeed();
    return entry->string_value;
}
