#pragma once

// The JSON forms of templates and tickets: which generic column each key
// of a template type maps to. The offline key (hmac_psk) is write-only.
#include "ticket_records.h"

#include <json-c/json.h>

// 0 or the API error code. For an update (with_id) of an offline template,
// an absent hmac_psk keeps the stored key: the key is never answered, so a
// client cannot send it back.
int ticket_template_from_json(json_object *body, bool update, TicketTemplateRecord &tpl);
json_object *ticket_template_to_json(const TicketTemplateRecord &tpl);
json_object *ticket_to_json(const TicketRecord &ticket);
json_object *ticket_config_to_json(const TicketConfigRecord &config);
