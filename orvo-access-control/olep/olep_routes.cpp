// PUT /apiv1/io/output/state: output commands from the operator, one per
// element of the body.
#include "olep_internal.h"

#include "api/api_error.h"
#include "api/route_registry.h"
#include "fieldbus/rem.h"

#include <libtul/log.h>

namespace {

void rest_output_state(tul_serv_req *req, tul_serv_res *res) {
    if (!json_object_is_type(req->json, json_type_array)) {
        api_set_error(res, API_ERR_BAD_PARAMETER);
        return;
    }
    const size_t count = json_object_array_length(req->json);
    for (size_t i = 0; i < count; ++i) {
        json_object *element = json_object_array_get_idx(req->json, i);
        json_object *id = nullptr;
        json_object *io = nullptr;
        json_object *state = nullptr;
        if (!json_object_object_get_ex(element, "id", &id) || !json_object_object_get_ex(element, "io", &io) ||
            !json_object_object_get_ex(element, "state", &state)) {
            api_set_error(res, API_ERR_MISSING_PARAMETER);
            return;
        }
        const char *module_id = json_object_get_string(id);
        const int output = json_object_get_int(io);
        // A relay of a REM that is not there or not online would switch
        // nothing while the operator is told it did.
        if (output >= kRemFirstPort && !rem_output_reachable(module_id, output)) {
            tul_log_warning(kOlepTag, "Output %d of module %s is on a REM that cannot be reached\n", output,
                            module_id ? module_id : "");
            api_set_error(res, API_ERR_SYSTEM);
            return;
        }
        olep_send_output_command(module_id ? module_id : "", output, OLEP_OUTPUT_SET,
                                 json_object_get_boolean(state) != 0, 0);
    }
}

} // namespace

void olep_register_routes() { api_add_rest_route(TUL_SERV_PUT, "/apiv1/io/output/state", true, rest_output_state); }
