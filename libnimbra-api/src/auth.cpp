// Checking an account's credentials with the platform.
#include <libnimbra-api/auth.h>

#include "error_state.h"
#include "identity.h"
#include "transport.h"

#include <libtul/handles.hpp>

#include <new>
#include <string>

namespace {

bool add_text(json_object *object, const char *key, const char *text) {
    json_object *value = json_object_new_string(text != nullptr ? text : "");
    if (value == nullptr || json_object_object_add(object, key, value) != 0) {
        json_object_put(value);
        return nb::fail(NB_ERROR_NO_MEMORY, "No memory for the request body");
    }
    return true;
}

bool authenticate(const char *email, const char *password) {
    nb::identity::Identity identity;
    if (!nb::identity::read(identity)) {
        return false;
    }
    tul::JsonPtr body(json_object_new_object());
    if (!body) {
        return nb::fail(NB_ERROR_NO_MEMORY, "No memory for the request body");
    }
    if (!nb::identity::add_to(body.get(), identity, true) || !add_text(body.get(), "email", email) ||
        !add_text(body.get(), "password", password)) {
        return false;
    }
    std::string text =
        json_object_to_json_string_ext(body.get(), JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
    body.reset();
    long status = 0;
    const bool answered = nb::transport::post_json("/devapi/login", text, nb::transport::BodyUse::borrow, &status);
    // The text holds the password and the device key.
    nb::transport::wipe(text);
    if (!answered) {
        return false;
    }
    if (status != 200) {
        return nb::fail(NB_ERROR_PLATFORM_ANSWER, "Nimbra platform returned %d", static_cast<int>(status));
    }
    return nb::succeed();
}

} // namespace

bool nb_auth_authenticate(const char *email, const char *password) {
    try {
        return authenticate(email, password);
    } catch (const std::bad_alloc &) {
        return nb::fail(NB_ERROR_NO_MEMORY, "No memory for the login request");
    }
}
