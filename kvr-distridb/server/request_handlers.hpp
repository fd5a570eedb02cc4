#pragma once

// What the daemon does for each MDBP request, and the events it pushes to
// every client.
#include "db/log_position.hpp"
#include "db/sql_db.hpp"
#include "server/commit_groups.hpp"

#include <libmdbp/types.h>
#include <json-c/json.h>

#include <cstdint>

namespace distridb {

class MetaDb;
class LogDb;
class LogTraffic;
class MemberService;
class Replication;
class MdbpServer;

struct Services {
    SqlDb &sql;
    MetaDb &meta;
    LogDb &log;
    LogTraffic &log_traffic;
    MemberService &members;
    Replication &replication;
    MdbpServer &server;
};

class RequestHandlers {
  public:
    explicit RequestHandlers(Services services);

    // False closes the client's connection.
    bool handle(int slot, std::uint8_t type, json_object *payload);

    bool broadcast_sql_event(const void *changeset, int size);
    bool broadcast_log_insert(const mdbp_log &entry);
    bool broadcast_meta(json_object *event);

  private:
    // A client's transaction while its group is committed and answered.
    struct PendingTransaction : CommitGroups::Item {
        int slot = -1;
        TransactionRun run;
        Entry entry;
        bool recorded = true;
        bool sent = false;
    };
    void commit_group(const std::vector<CommitGroups::Item *> &group);
    void deliver_group(const std::vector<CommitGroups::Item *> &group);

    bool transaction(int slot, json_object *payload);
    bool local_statement(int slot, json_object *payload);
    bool log_insert(int slot, json_object *payload);
    bool log_delete(int slot, json_object *payload);
    bool member_status(int slot);

    Services s_;
    CommitGroups groups_;
};

} // namespace distridb
