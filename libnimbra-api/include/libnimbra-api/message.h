#pragma once

#include <libnimbra-api/export.h>

#include <json-c/json.h>
#include <stddef.h>
#include <stdint.h>

NB_BEGIN_DECLS

// Kinds of outgoing message, as the platform numbers them.
enum nb_message_type {
    NB_MESSAGE_EMAIL = 1,
    NB_MESSAGE_SMS = 2,
    NB_MESSAGE_PHONE = 3,
    NB_MESSAGE_APP = 4,
};

// One outgoing message. Texts are malloc'd by whoever fills them (or by
// nb_message_compile) and freed by nb_message_list_destroy; a NULL text is
// sent as "".
typedef struct nb_message_item {
    int32_t type;
    char *destination;
    union {
        struct {
            char *subject;
            char *plain;
            char *html;
        } email;
        struct {
            char *message;
        } sms;
        struct {
            char *message;
        } phone;
        struct {
            char *title;
            char *message;
        } app;
    } content;
} nb_message_item;

// Items stay where they are while the list grows: get_new hands out
// pointers that remain valid until the list is destroyed.
typedef struct nb_message_list {
    int32_t count;
    nb_message_item **items;
} nb_message_list;

#define NB_MESSAGE_KV_KEY_SIZE 64
#define NB_MESSAGE_KV_VALUE_SIZE 4097

typedef struct nb_message_kv_entry {
    char key[NB_MESSAGE_KV_KEY_SIZE];
    bool bool_value;
    char string_value[NB_MESSAGE_KV_VALUE_SIZE];
} nb_message_kv_entry;

// Values for a template, in entries the caller provides: capacity entries
// at entries, count of them in use.
typedef struct nb_message_kv_list {
    int32_t count;
    int32_t capacity;
    nb_message_kv_entry *entries;
} nb_message_kv_list;

NB_API void nb_message_list_init(nb_message_list *list);
// unused is not looked at. NULL (code 8) when memory runs out.
NB_API nb_message_item *nb_message_list_get_new(nb_message_list *list, void *unused, int32_t type);
NB_API void nb_message_list_destroy(nb_message_list *list);

// Key and text are cut to their field sizes; text may be NULL (""). False
// (code 4) when the list is full.
NB_API bool nb_message_kv_list_add(nb_message_kv_list *list, const char *key, bool bool_value, const char *text);
NB_API bool nb_message_kv_list_get_bool(const nb_message_kv_list *list, const char *key);
NB_API const char *nb_message_kv_list_get_string(const nb_message_kv_list *list, const char *key);

// Expands one text by the template syntax: %key% gives the key's text,
// %% one percent sign, %key?yes:no% the yes or no text by the key's
// boolean (the form ends at its next percent sign, its first colon parts
// the two texts; with no colon the no-text is empty). An absent key gives
// "" and false. A percent sign ending the text is kept; a placeholder still
// open at the end is dropped; key names are at most 255 characters (a
// longer one is looked up as absent). The result is malloc'd; NULL with
// code 8 when memory runs out. kv may be NULL (every key absent).
NB_API char *nb_message_expand(const char *text, const nb_message_kv_list *kv);

// Fills item (of the kind it already has) from template name of the JSON
// template file, in language, expanded with kv; destination is copied.
NB_API bool nb_message_compile(nb_message_item *item, const char *template_file, const char *template_name,
                               const char *language, const nb_message_kv_list *kv, const char *destination);

// True when the platform answered 200; else code 2 (transport) or 5.
NB_API bool nb_message_list_transmit(const nb_message_list *list);

// Gets the HTTP status once the request has been answered, or 0 when it
// failed on the way (no answer: refused connection, TLS, time-out).
typedef void (*nb_message_completion)(long status, void *user_data);

// True when the request was queued; the callback then runs once, on a
// library thread. A bounded number of requests are in flight or waiting;
// beyond that the call fails (code 2).
NB_API bool nb_message_list_transmit_async(const nb_message_list *list, nb_message_completion callback,
                                           void *user_data);
NB_API bool nb_message_list_transmit_attachment(const nb_message_list *list, const char *const *attachments,
                                                int32_t count);

// Takes ownership of the array (also on failure).
NB_API bool nb_message_sync_destination_list(json_object *destinations);

// Outcome of nb_message_send, copied out of this thread's error state.
typedef struct nb_message_send_result {
    int32_t code;
    char message[512];
} nb_message_send_result;

// Sends one message of type to destination with text, synchronously, as a
// rule's message command does: e-mails get the subject "Orvo PX301" and
// text as both plain and HTML; app notifications the title "Orvo PX301".
// result may be NULL.
NB_API bool nb_message_send(int32_t type, const char *destination, const char *text,
                            nb_message_send_result *result);

NB_END_DECLS
