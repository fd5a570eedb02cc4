/*
 * Translates a result code into its name for messages, by way of a constant table, so the returned
 * string is never null and needs no freeing.
 */
#include <mqtt/mqtt_result.h>

#include <array>
#include <cstdint>

namespace {

// Indexed by the distance of the code from INT_MIN.
constexpr std::array<const char *, 27> kErrorNames = {
    "MQTT_UNKNOWN_ERROR",
    "MQTT_ERROR_NULLPTR",
    "MQTT_ERROR_CONTROL_FORBIDDEN_TYPE",
    "MQTT_ERROR_CONTROL_INVALID_FLAGS",
    "MQTT_ERROR_CONTROL_WRONG_TYPE",
    "MQTT_ERROR_CONNECT_NULL_CLIENT_ID",
    "MQTT_ERROR_CONNECT_NULL_WILL_MESSAGE",
    "MQTT_ERROR_CONNECT_FORBIDDEN_WILL_QOS",
    "MQTT_ERROR_CONNACK_FORBIDDEN_FLAGS",
    "MQTT_ERROR_CONNACK_FORBIDDEN_CODE",
    "MQTT_ERROR_PUBLISH_FORBIDDEN_QOS",
    "MQTT_ERROR_SUBSCRIBE_TOO_MANY_TOPICS",
    "MQTT_ERROR_MALFORMED_RESPONSE",
    "MQTT_ERROR_UNSUBSCRIBE_TOO_MANY_TOPICS",
    "MQTT_ERROR_RESPONSE_INVALID_CONTROL_TYPE",
    "MQTT_ERROR_CONNECT_NOT_CALLED",
    "MQTT_ERROR_SEND_BUFFER_IS_FULL",
    "MQTT_ERROR_SOCKET_ERROR",
    "MQTT_ERROR_MALFORMED_REQUEST",
    "MQTT_ERROR_RECV_BUFFER_TOO_SMALL",
    "MQTT_ERROR_ACK_OF_UNKNOWN",
    "MQTT_ERROR_NOT_IMPLEMENTED",
    "MQTT_ERROR_CONNECTION_REFUSED",
    "MQTT_ERROR_SUBSCRIBE_FAILED",
    "MQTT_ERROR_CONNECTION_CLOSED",
    "MQTT_ERROR_INITIAL_RECONNECT",
    "MQTT_ERROR_INVALID_REMAINING_LENGTH",
};

// Compares only the number of entries with the span of codes. The order of the names must be kept
// in step with the codes by hand.
static_assert(MQTT_ERROR_INVALID_REMAINING_LENGTH - MQTT_UNKNOWN_ERROR + 1 == kErrorNames.size());

} // namespace

extern "C" const char *mqtt_client_error_name(int result) {
    if (result == MQTT_OK)
        return "MQTT_OK";
    // Widened first, because subtracting INT_MIN from a result of 0 or more overflows int. INT_MIN
    // + 3 gives index 3; a result of 5 gives 2147483653, far past the table, and so the unknown
    // name.
    const std::int64_t index = static_cast<std::int64_t>(result) - INT_MIN;
    if (index < 0 || index >= static_cast<std::int64_t>(kErrorNames.size()))
        return kErrorNames[0];
    return kErrorNames[static_cast<std::size_t>(index)];
}
