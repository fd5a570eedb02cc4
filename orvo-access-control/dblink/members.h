#pragma once

// The controller modules among the members of the database cluster: which
// member is a controller and its module id, how many there are, and which
// one runs the cluster-wide purges.
#include <libmdbp/member.h>

#include <string>
#include <vector>

// A controller's host name is "<device id>.<board type id>.<more>".
bool member_is_controller(const char *hostname);
// The 16-character module id of a controller host name; false (out
// untouched) for any other name.
bool member_module_id(const char *hostname, std::string *out);

// Where the member list comes from; null restores mdbp_meta_get_member_status.
using members_status_fn = int (*)(mdbp_member_handler handler, void *arg);
void members_set_status_source(members_status_fn source);

// The member list as the database daemon reports it, in its order; false
// (logged) when it cannot be read.
bool members_read(std::vector<mdbp_member> *members);

// The first online module of the site among the given members: the online
// controller with the byte-wise smallest module id. A module that runs
// alone is in no member list of its own; when the list holds no controller
// at all, this module is the site and is elected. "" when no module is
// elected (controllers listed, none online).
std::string members_elect_first_online(const std::vector<mdbp_member> &members, const char *local_module_id);

// The one election of the module that does the site's work for all of it
// (the purges, schedule scenarios): reads the member list and elects as
// above. False when the list cannot be read (logged); true with "" when no
// module is elected, logged once until a module is elected again.
bool members_first_online_module(const char *local_module_id, std::string *first);

enum members_purge { MEMBERS_PURGE_USERS, MEMBERS_PURGE_TICKETS };
// Whether this module runs the purge now; logs why not.
bool members_autopurge_here(members_purge purge, const char *local_module_id);

// The number of controller members, counted on first use and kept until
// dropped. False (logged) when the member list cannot be read.
bool members_controller_count(int *count);
// For every change of the member list.
void members_controller_count_drop();
