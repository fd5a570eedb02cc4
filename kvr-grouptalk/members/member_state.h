#pragma once

// What the local daemons are told about the members: one state object per
// member, for "$SYS/members/state" and "$SYS/member/this".

#include "identity/identity.h"
#include "members/member_store.h"

#include <libtul/handles.hpp>

#include <chrono>

// A member is online while its last ping is younger than the limit, the
// configured "member-ping-timeout"; a session that stays silent that long
// is closed. The limit never goes below what two pings need
// (kMemberOnlineLimitLeast): a shorter one would drop every session between
// its pings.
constexpr std::chrono::milliseconds kMemberOnlineLimitDefault{6000};
constexpr std::chrono::milliseconds kMemberOnlineLimitLeast{6000};
// The limit actually used.
std::chrono::milliseconds member_online_limit_set(long long configured_ms);
std::chrono::milliseconds member_online_limit();

bool member_online(const MemberRecord &record, std::chrono::steady_clock::time_point now);
// Adds the state keys of `record` to `object`.
void member_state_fill(json_object *object, const MemberRecord &record, const Identity &self);
// The array of the state objects of every member in the store.
tul::JsonPtr member_state_array(MemberStore &store, const Identity &self);
// {"serialno"} with the state keys of this module, or only its host name
// when it is not in the store.
tul::JsonPtr member_state_this(MemberStore &store, const Identity &self);
