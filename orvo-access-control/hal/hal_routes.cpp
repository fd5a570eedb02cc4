// REST access to the board's inputs and outputs and to the factory tests.
#include "hal.h"

#include "api/api_error.h"
#include "api/route_registry.h"

#include <libtul/types.h>

namespace {

// The routes that carry an id match it with \d+, so the handlers calling this get plain digits
// without a sign. Whether that number exists on the board is not checked here; the board's own
// input lookup answers false outside 1 to 4.
int id_of(const tul_serv_req *req) {
    return static_cast<int>(tul_type_kv_pair_get_int(&req->params, "id"));
}

// The `state` member of the body; false when it is missing.
bool state_of(const tul_serv_req *req, bool &state) {
    json_object *value = nullptr;
    if (req->json == nullptr || !json_object_object_get_ex(req->json, "state", &value))
        return false;
    // An explicit JSON null counts as present and reads as false. Numbers are coerced, so 0 gives
    // false and 1 gives true.
    state = json_object_get_boolean(value) != 0;
    return true;
}

void rest_input(tul_serv_req *req, tul_serv_res *res) {
    json_object_object_add(res->json, "state", json_object_new_boolean(hal_get_input_state(id_of(req))));
}

void rest_output(tul_serv_req *req, tul_serv_res *res) {
    bool state = false;
    // A body without the member ends the request here, so the false default above is not mistaken
    // for an order to switch the output off.
    if (!state_of(req, state)) {
        api_set_error(res, API_ERR_MISSING_PARAMETER);
        return;
    }
    hal_set_output_state(id_of(req), state);
}

void rest_panel(tul_serv_req *, tul_serv_res *res) {
    if (!hal_get_panel_state(res->json))
        api_set_error(res, API_ERR_NOT_FOUND);
}

void rest_test_result(tul_serv_req *, tul_serv_res *res) { hal_get_test_result(res->json); }

void rest_test_com(tul_serv_req *, tul_serv_res *res) {
    // The test runs within the request, and the reply carries one verdict, not one per port.
    json_object_object_add(res->json, "result", json_object_new_boolean(hal_test_com_ports()));
}

void rest_test_state(tul_serv_req *req, tul_serv_res *res) {
    bool state = false;
    if (!state_of(req, state)) {
        api_set_error(res, API_ERR_MISSING_PARAMETER);
        return;
    }
    if (state)
        hal_start_test_mode();
    else
        hal_stop_test_mode();
}

} // namespace

void hal_register_routes() {
    api_add_rest_route(TUL_SERV_GET, "/apiv1/hal/input/{id:\\d+}", false, rest_input);
    api_add_rest_route(TUL_SERV_GET, "/apiv1/hal/test/result", false, rest_test_result);
    api_add_rest_route(TUL_SERV_GET, "/apiv1/hal/test/com", false, rest_test_com);
    api_add_rest_route(TUL_SERV_GET, "/apiv1/hal/frontpanel", false, rest_panel);
    api_add_rest_route(TUL_SERV_PUT, "/apiv1/hal/output/{id:\\d+}", true, rest_output);
    api_add_rest_route(TUL_SERV_PUT, "/apiv1/hal/test/state", true, rest_test_state);
}
