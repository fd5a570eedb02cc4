#pragma once

// How a member is reached and how its address is found, as numbers in
// records and packets and as names in files and requests.

#include <optional>
#include <string_view>

enum ConnectionMethod : int { kConnectionNone = -1, kConnectionLan = 0, kConnectionBroker = 1 };
enum ResolveMechanism : int { kResolveStatic = 0, kResolveDns = 1, kResolveBroker = 2, kResolveDiscovery = 3 };

std::optional<int> connection_method_from_name(std::string_view name);
std::optional<int> resolve_mechanism_from_name(std::string_view name);
// "UNKNOWN" for a number without a name.
const char *connection_method_name(int method);
const char *resolve_mechanism_name(int mechanism);
