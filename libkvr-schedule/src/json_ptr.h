/*
 * Lets a unique_ptr give up its json-c reference when it goes.
 */
#pragma once

#include <json-c/json.h>

#include <memory>

namespace kvrsch {

struct JsonPut {
    void operator()(json_object *obj) const { json_object_put(obj); }
};

using JsonPtr = std::unique_ptr<json_object, JsonPut>;

} // namespace kvrsch
