// The broker's own "$SYS/" topics: member list, identity, adding and
// removing members on request of the local daemons.
#include "broker/system_topics.h"

#include "members/member_changes.h"
#include "members/member_codes.h"
#include "members/member_state.h"

#include <libtul/handles.hpp>
#include <libtul/json_access.hpp>
#include <libtul/log.h>

#include <climits>
#include <cstring>
#include <optional>
#include <string>

namespace {

// Answers what local clients publish under "$SYS/". system_request picks the branch by topic: the
// two state topics are serialised and sent back to the asking client through its reply function,
// while add and delete requests are parsed, checked and passed to the member functions. Their
// outcome goes through report to the subscribers of the same topic, at once for a refusal and from
// a callback otherwise. The boolean passed back up is not that outcome: it says whether the
// client's connection may stay open.
constexpr const char *kTag = "CLIENT-SYSTEM";

constexpr std::string_view kMembersState = "$SYS/members/state";
constexpr std::string_view kMemberThis = "$SYS/member/this";
constexpr std::string_view kMemberAdd = "$SYS/member/add";
constexpr std::string_view kMemberDel = "$SYS/member/del";
constexpr std::string_view kProvisioned = "$SYS/provisioned";
constexpr std::string_view kBrokerOnline = "$SYS/broker/online";

// The span leaves out the terminating NUL and only borrows the text, so the string must outlive
// it.
std::span<const uint8_t> bytes_of(const char *text) {
    return {reinterpret_cast<const uint8_t *>(text), std::strlen(text)};
}

// The returned text belongs to the JSON object and goes away with it, which is why callers hold
// their JsonPtr until the bytes have been handed over.
const char *serialise(json_object *value) {
    return json_object_to_json_string_ext(value, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
}

// A JSON document, nothing but blanks around it.
tul::JsonPtr parse(std::span<const uint8_t> payload) {
    // The tokener takes its length as an int; a larger size would not survive the cast below.
    if (payload.size() > INT_MAX)
        return nullptr;
    std::unique_ptr<json_tokener, decltype(&json_tokener_free)> tokener(json_tokener_new(), json_tokener_free);
    if (!tokener)
        return nullptr;
    const auto *text = reinterpret_cast<const char *>(payload.data());
    const int length = static_cast<int>(payload.size());
    tul::JsonPtr document(json_tokener_parse_ex(tokener.get(), text, length));
    if (!document) {
        // A lone number is complete only at the end of the input.
        if (json_tokener_get_error(tokener.get()) != json_tokener_continue)
            return nullptr;
        // A second call marks the end of the input. For the payload 12 the first call asks for
        // more and this one yields the number; an unfinished {"a": yields nothing here either and
        // is refused.
        document.reset(json_tokener_parse_ex(tokener.get(), "", 1));
        if (!document)
            return nullptr;
        return document;
    }
    // The tokener stops after the first complete value, so whatever follows has to be looked at
    // separately: "{} x" parses, but is refused at the x.
    for (size_t i = json_tokener_get_parse_end(tokener.get()); i < payload.size(); ++i)
        if (std::strchr(" \t\r\n", text[i]) == nullptr)
            return nullptr;
    return document;
}

// {"result", "hostname"} to every local subscriber of the topic.
void report(BrokerContext &context, std::string_view topic, bool result, std::string_view hostname) {
    // Both fields are present in each answer; the hostname is empty when the request failed before
    // a usable name was known.
    tul::JsonPtr outcome(json_object_new_object());
    json_object_object_add(outcome.get(), "result", json_object_new_boolean(result));
    json_object_object_add(outcome.get(), "hostname",
                           json_object_new_string_len(hostname.data(), static_cast<int>(hostname.size())));
    context.deliver(topic, bytes_of(serialise(outcome.get())));
}

// The checks of an add request, in order; the record on success.
std::optional<MemberRecord> validate_add(json_object *request) {
    // Presence is settled first because the steps below read these five keys without testing for
    // nullptr again. "address" is not listed, as only one resolve mechanism demands it.
    for (const char *key : {"hostname", "port", "connection_method", "resolve_mechanism", "namespaces"}) {
        if (tul::json::member(request, key) == nullptr) {
            tul_log_error(kTag, "Missing parameter in add member request\n");
            return std::nullopt;
        }
    }
    const char *method_text = json_object_get_string(tul::json::member(request, "connection_method"));
    std::optional<int> method = connection_method_from_name(method_text != nullptr ? method_text : "");
    if (!method) {
        tul_log_error(kTag, "Invalid member connection method (%s)\n", method_text);
        return std::nullopt;
    }
    const char *mechanism_text = json_object_get_string(tul::json::member(request, "resolve_mechanism"));
    std::optional<int> mechanism = resolve_mechanism_from_name(mechanism_text != nullptr ? mechanism_text : "");
    if (!mechanism) {
        tul_log_error(kTag, "Invalid member resolve mechanism (%s)\n", mechanism_text);
        return std::nullopt;
    }
    json_object *address = tul::json::member(request, "address");
    // Only static resolution needs an address from the request; with any other mechanism a missing
    // one is passed on as an empty view.
    if (*mechanism == kResolveStatic && address == nullptr) {
        tul_log_error(kTag, "Missing parameter in add member request\n");
        return std::nullopt;
    }
    // The list is checked here although only the record is returned: on_add later hands the raw
    // array to member_add, so a bad list has to stop the request now. fault.entry counts from 1.
    const NamespaceListFault fault = namespace_list_check(tul::json::member(request, "namespaces"));
    switch (fault.kind) {
    case NamespaceListFault::kNone:
        break;
    case NamespaceListFault::kNotArray:
        tul_log_error(kTag, "Namespaces in add member request is not an array\n");
        return std::nullopt;
    case NamespaceListFault::kMissingField:
        tul_log_error(kTag, "Namespace %d in add member request has missing parameters\n", fault.entry);
        return std::nullopt;
    case NamespaceListFault::kBadNameLength:
        tul_log_error(kTag, "Namespace %d doesn't have the required length\n", fault.entry);
        return std::nullopt;
    case NamespaceListFault::kNoDefault:
        tul_log_error(kTag, "Missing default namespace in add member request\n");
        return std::nullopt;
    }
    const int port = json_object_get_int(tul::json::member(request, "port"));
    return member_record(tul::json::text_of(tul::json::member(request, "hostname")), static_cast<uint16_t>(port), *method, *mechanism,
                         address != nullptr ? tul::json::text_of(address) : std::string_view());
}

// Returns true on every path: a refused request is answered with a false result, but the client
// stays connected.
bool on_add(BrokerContext &context, std::span<const uint8_t> payload) {
    tul::JsonPtr request = parse(payload);
    if (!request) {
        tul_log_error(kTag, "Add member request is malformed\n");
        report(context, kMemberAdd, false, "");
        return true;
    }
    std::optional<MemberRecord> record = validate_add(request.get());
    if (!record) {
        report(context, kMemberAdd, false, "");
        return true;
    }
    // Members are told apart by their first 63 characters (the mesh packets
    // carry no more): a longer name that matches this module or a member
    // there would be taken for it, and neither end would ever connect.
    const std::string_view full = tul::json::text_of(tul::json::member(request.get(), "hostname"));
    // Only names over the limit are tested here. With 63 characters allowed, a 70-character name
    // is refused when its shortened form in the record is already taken, while a short name goes
    // on to member_add even if it is known. The log shows the full name as sent, the report the
    // shortened one.
    if (full.size() > kHostnameMax && (context.members.is_own(record->hostname) || context.members.exists(record->hostname))) {
        tul_log_error(kTag,
                      "Member host name '%.*s' equals %s '%s' in its first %zu characters, refusing it: host names "
                      "must differ within %zu characters\n",
                      static_cast<int>(full.size()), full.data(),
                      context.members.is_own(record->hostname) ? "this module's" : "the member", record->hostname.c_str(),
                      kHostnameMax, kHostnameMax);
        report(context, kMemberAdd, false, record->hostname);
        return true;
    }
    // The callback owns a copy of the name, since the record is a local of this call. The context
    // is captured by reference and must outlive the pending change.
    const std::string hostname = record->hostname;
    member_add(context, *record, tul::json::member(request.get(), "namespaces"),
               [&context, hostname](bool result) { report(context, kMemberAdd, result, hostname); });
    return true;
}

bool on_del(BrokerContext &context, std::span<const uint8_t> payload) {
    tul::JsonPtr request = parse(payload);
    // A malformed document and a missing key both end as nullptr, so one branch reports them and
    // the log line tells them apart.
    json_object *hostname = request ? tul::json::member(request.get(), "hostname") : nullptr;
    if (hostname == nullptr) {
        if (!request)
            tul_log_error(kTag, "Delete member request is malformed\n");
        else
            tul_log_error(kTag, "Missing parameter in delete member request\n");
        report(context, kMemberDel, false, "");
        // Unlike on_add, a delete request without a usable hostname returns false and so costs the
        // client its connection.
        return false;
    }
    // Cut to the same limit that tells members apart, so the long name a member was added with
    // also removes it; substr leaves shorter names as they are. Whether the member exists is left
    // to member_remove.
    const std::string name(tul::json::text_of(hostname).substr(0, kHostnameMax));
    member_remove(context, name, [&context, name](bool result) { report(context, kMemberDel, result, name); });
    return true;
}

} // namespace

// Compares whole topics, not the prefix: "$SYS/member" is not a system topic. A topic added here
// also needs a branch in system_request, which otherwise accepts it without doing anything.
bool is_system_topic(std::string_view topic) {
    for (std::string_view known : {kMembersState, kMemberThis, kMemberAdd, kMemberDel, kProvisioned, kBrokerOnline})
        if (topic == known)
            return true;
    return false;
}

bool system_request(BrokerContext &context, std::string_view topic, std::span<const uint8_t> payload,
                    const SystemReply &reply) {
    // The payload is ignored for the two state topics; publishing to them is the whole request.
    // The array stays alive until reply returns because the bytes point into it.
    if (topic == kMembersState) {
        tul::JsonPtr states = member_state_array(context.members, context.self);
        return reply(topic, bytes_of(serialise(states.get())));
    }
    if (topic == kMemberThis) {
        tul::JsonPtr self = member_state_this(context.members, context.self);
        return reply(topic, bytes_of(serialise(self.get())));
    }
    if (topic == kMemberAdd)
        return on_add(context, payload);
    if (topic == kMemberDel)
        return on_del(context, payload);
    return true; // "$SYS/provisioned" and "$SYS/broker/online" ask for nothing
}
