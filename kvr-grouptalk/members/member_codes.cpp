// Reach methods and address sources of members: numbers in records and
// packets, names in files and requests.
#include "members/member_codes.h"

#include <utility>

namespace {

constexpr std::pair<int, std::string_view> kMethods[] = {
    {kConnectionNone, "NONE"},
    {kConnectionLan, "LAN"},
    {kConnectionBroker, "BROKER"},
};

constexpr std::pair<int, std::string_view> kMechanisms[] = {
    {kResolveStatic, "STATIC"},
    {kResolveDns, "DNS"},
    {kResolveBroker, "BROKER"},
    {kResolveDiscovery, "KVR-NETWORK-DISCOVERY"},
};

// The match is exact, including case: "LAN" gives 0, "lan" gives no value.
template <typename Table> std::optional<int> code_of(const Table &table, std::string_view name) {
    for (const auto &[code, text] : table)
        if (text == name)
            return code;
    return std::nullopt;
}

// Returning data() as a C string works because the views in the tables cover whole string
// literals, which end in a NUL.
template <typename Table> const char *name_of(const Table &table, int code) {
    for (const auto &[known, text] : table)
        if (known == code)
            return text.data();
    return "UNKNOWN";
}

} // namespace

std::optional<int> connection_method_from_name(std::string_view name) { return code_of(kMethods, name); }
std::optional<int> resolve_mechanism_from_name(std::string_view name) { return code_of(kMechanisms, name); }
const char *connection_method_name(int method) { return name_of(kMethods, method); }
const char *resolve_mechanism_name(int mechanism) { return name_of(kMechanisms, mechanism); }
