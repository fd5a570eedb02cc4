#pragma once

#include <libnimbra-api/message.h>

#include <string>
#include <string_view>

namespace nb::message {

// Frees the texts an item of its kind holds and zeroes them.
void free_item_texts(nb_message_item *item);

// The template syntax; may throw std::bad_alloc. Leaves the error state as
// the last key lookup set it.
std::string expand(std::string_view text, const nb_message_kv_list *kv);

} // namespace nb::message
