#pragma once

// The MQTT session of one local client: what each packet it sends does and
// what the broker answers.

#include "broker/broker_context.h"
#include "broker/client_list.h"
#include "broker/mqtt_packet.h"

// False closes the client's connection.
bool client_session_handle(BrokerContext &context, Client &client, const gtalk::mqtt::Packet &packet);
