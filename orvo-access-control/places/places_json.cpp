// What the four place entities share: request keys, answer lists and
// data-layer results as API codes.
#include "places_json.h"

#include <libmdbp/uid.h>

#include <limits>

namespace places {



void answer(tul_serv_res *res, int code, tul::JsonPtr object) {
    if (code != API_OK || !object) {
        api_set_error(res, code != API_OK ? code : API_ERR_DATABASE);
        return;
    }
    // The response owns its object, so the old one is released before the pointer is overwritten.
    json_object_put(res->json);
    res->json = object.release();
}

} // namespace places
