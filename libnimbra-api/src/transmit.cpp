// Posting message lists and the destination list to the platform.
#include <libnimbra-api/message.h>

#include "error_state.h"
#include "identity.h"
#include "transport.h"

#include <libtul/handles.hpp>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr const char *kMessagesPath = "/devapi/messages";
constexpr const char *kMultipartPath = "/devapi/multipartmessages";
constexpr const char *kDestinationsPath = "/devapi/messages/destinations";
constexpr const char *kRuleMessageTitle = "Orvo PX301";

bool no_memory() { return nb::fail(NB_ERROR_NO_MEMORY, "No memory for the request body"); }

bool add_text(json_object *object, const char *key, const char *text) {
    json_object *value = json_object_new_string(text != nullptr ? text : "");
    if (value == nullptr || json_object_object_add(object, key, value) != 0) {
        json_object_put(value);
        return no_memory();
    }
    return true;
}

bool add_owned(json_object *object, const char *key, json_object *value) {
    if (json_object_object_add(object, key, value) != 0) {
        json_object_put(value);
        return no_memory();
    }
    return true;
}

// One element of "messages", or nullptr (error state untouched) for a kind
// the platform does not know.
tul::JsonPtr item_object(const nb_message_item &item, bool &ok) {
    ok = true;
    if (item.type < NB_MESSAGE_EMAIL || item.type > NB_MESSAGE_APP) {
        return nullptr;
    }
    tul::JsonPtr element(json_object_new_object());
    if (!element || !add_owned(element.get(), "type", json_object_new_int(item.type)) ||
        !add_text(element.get(), "destination", item.destination)) {
        ok = element ? false : no_memory();
        return nullptr;
    }
    switch (item.type) {
    case NB_MESSAGE_EMAIL:
        ok = add_text(element.get(), "subject", item.content.email.subject) &&
             add_text(element.get(), "plain", item.content.email.plain) &&
             add_text(element.get(), "html", item.content.email.html);
        break;
    case NB_MESSAGE_SMS:
        ok = add_text(element.get(), "message", item.content.sms.message);
        break;
    case NB_MESSAGE_PHONE:
        ok = add_text(element.get(), "message", item.content.phone.message);
        break;
    default:
        ok = add_text(element.get(), "title", item.content.app.title) &&
             add_text(element.get(), "message", item.content.app.message);
        break;
    }
    return ok ? std::move(element) : nullptr;
}

std::string to_text(json_object *body) {
    std::string text = json_object_to_json_string_ext(body, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
    return text;
}

// A request body that starts with the device's identity; false with the
// error state set.
bool identity_body(tul::JsonPtr &body) {
    nb::identity::Identity identity;
    if (!nb::identity::read(identity))
        return false;
    body.reset(json_object_new_object());
    if (!body)
        return no_memory();
    return nb::identity::add_to(body.get(), identity, false);
}

// The messages body, or false with the error state set.
bool messages_body(const nb_message_list &list, std::string &text) {
    tul::JsonPtr body;
    if (!identity_body(body))
        return false;
    json_object *messages = json_object_new_array();
    if (messages == nullptr || !add_owned(body.get(), "messages", messages)) {
        return messages == nullptr ? no_memory() : false;
    }
    for (int32_t i = 0; i < list.count; ++i) {
        bool ok = true;
        tul::JsonPtr element = item_object(*list.items[i], ok);
        if (!ok) {
            return false;
        }
        if (element && json_object_array_add(messages, element.get()) != 0) {
            return no_memory();
        }
        (void)element.release();
    }
    text = to_text(body.get());
    return true;
}

bool status_accepted(long status) {
    if (status != 200) {
        return nb::fail(NB_ERROR_PLATFORM_ANSWER, "Nimbra platform returned %d", static_cast<int>(status));
    }
    return nb::succeed();
}

template <typename Body> bool guarded(Body body) {
    try {
        return body();
    } catch (const std::bad_alloc &) {
        return nb::fail(NB_ERROR_NO_MEMORY, "No memory for the platform request");
    }
}

// Wipes the body text that carries the device key when the call ends.
struct Wiped {
    std::string text;
    ~Wiped() { nb::transport::wipe(text); }
};

void fill_rule_message(nb_message_item *item, const char *text, bool &ok) {
    auto copy = [&ok](const char *source) {
        char *duplicate = strdup(source);
        ok = ok && duplicate != nullptr;
        return duplicate;
    };
    switch (item->type) {
    case NB_MESSAGE_EMAIL:
        item->content.email.subject = copy(kRuleMessageTitle);
        item->content.email.plain = copy(text);
        item->content.email.html = copy(text);
        break;
    case NB_MESSAGE_SMS:
        item->content.sms.message = copy(text);
        break;
    case NB_MESSAGE_PHONE:
        item->content.phone.message = copy(text);
        break;
    case NB_MESSAGE_APP:
        item->content.app.title = copy(kRuleMessageTitle);
        item->content.app.message = copy(text);
        break;
    default:
        break;
    }
}

} // namespace

bool nb_message_list_transmit(const nb_message_list *list) {
    return guarded([&] {
        Wiped body;
        long status = 0;
        return messages_body(*list, body.text) &&
               nb::transport::post_json(kMessagesPath, body.text, nb::transport::BodyUse::borrow, &status) &&
               status_accepted(status);
    });
}

bool nb_message_list_transmit_async(const nb_message_list *list, nb_message_completion callback, void *user_data) {
    return guarded([&] {
        Wiped body;
        if (!messages_body(*list, body.text)) {
            return false;
        }
        nb::transport::Completion completion;
        if (callback != nullptr) {
            completion = [callback, user_data](long status) { callback(status, user_data); };
        }
        return nb::transport::post_json_async(kMessagesPath, std::move(body.text), std::move(completion));
    });
}

bool nb_message_list_transmit_attachment(const nb_message_list *list, const char *const *attachments, int32_t count) {
    return guarded([&] {
        std::vector<std::string> files;
        for (int32_t i = 0; i < count; ++i) {
            if (attachments[i] == nullptr) {
                return nb::fail(NB_ERROR_NETWORK, "Attachment %d has no path", static_cast<int>(i));
            }
            files.emplace_back(attachments[i]);
        }
        Wiped body;
        long status = 0;
        return messages_body(*list, body.text) &&
               nb::transport::post_multipart(kMultipartPath, body.text, files, &status) && status_accepted(status);
    });
}

bool nb_message_sync_destination_list(json_object *destinations) {
    tul::JsonPtr owned(destinations);
    return guarded([&] {
        tul::JsonPtr body;
        if (!identity_body(body))
            return false;
        if (!add_owned(body.get(), "destination_list", owned.release())) {
            return false;
        }
        Wiped text{to_text(body.get())};
        body.reset();
        long status = 0;
        return nb::transport::post_json(kDestinationsPath, text.text, nb::transport::BodyUse::borrow, &status) &&
               status_accepted(status);
    });
}

bool nb_message_send(int32_t type, const char *destination, const char *text, nb_message_send_result *result) {
    nb_message_list list;
    nb_message_list_init(&list);
    bool sent = false;
    nb_message_item *item = nb_message_list_get_new(&list, nullptr, type);
    if (item != nullptr) {
        bool ok = true;
        item->destination = strdup(destination != nullptr ? destination : "");
        fill_rule_message(item, text != nullptr ? text : "", ok);
        if (!ok || item->destination == nullptr) {
            nb::fail(NB_ERROR_NO_MEMORY, "No memory for the message texts");
        } else {
            sent = nb_message_list_transmit(&list);
        }
    }
    if (result != nullptr) {
        result->code = nb_error_code;
        std::memcpy(result->message, nb_error_message, sizeof result->message);
    }
    const int32_t code = nb_error_code;
    char message[sizeof nb_error_message];
    std::memcpy(message, nb_error_message, sizeof message);
    nb_message_list_destroy(&list);
    // Destroying the list must not hide the outcome from the caller.
    nb_error_code = code;
    std::memcpy(nb_error_message, message, sizeof message);
    return sent;
}
