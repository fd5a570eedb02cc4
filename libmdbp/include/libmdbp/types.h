#pragma once

// Records exchanged with the database daemon and handed to the application.
#include <libmdbp/export.h>

#include <json-c/json.h>

MDBP_BEGIN_DECLS

// Value type codes, as they travel in statement values and change operations.
enum mdbp_value_type {
    MDBP_TYPE_NULL = 0,
    MDBP_TYPE_BLOB = 1,
    MDBP_TYPE_DOUBLE = 2,
    MDBP_TYPE_INT = 3,
    MDBP_TYPE_INT64 = 4,
    MDBP_TYPE_TEXT = 5,
};

// Packet type codes of the wire protocol.
enum mdbp_packet_type {
    MDBP_PING = 0x00,
    MDBP_PONG = 0x01,
    MDBP_TRANSACTION_REQUEST = 0x10,
    MDBP_TRANSACTION_RESPONSE = 0x11,
    MDBP_LOCAL_STATEMENT_REQUEST = 0x12,
    MDBP_LOCAL_STATEMENT_RESPONSE = 0x13,
    MDBP_LOG_INSERT_REQUEST = 0x20,
    MDBP_LOG_INSERT_RESPONSE = 0x21,
    MDBP_LOG_DELETE_REQUEST = 0x22,
    MDBP_LOG_DELETE_RESPONSE = 0x23,
    MDBP_MEMBER_STATUS_REQUEST = 0x30,
    MDBP_MEMBER_STATUS_RESPONSE = 0x31,
    MDBP_MEMBER_INSERT_REQUEST = 0x32,
    MDBP_MEMBER_INSERT_RESPONSE = 0x33,
    MDBP_MEMBER_DELETE_REQUEST = 0x34,
    MDBP_MEMBER_DELETE_RESPONSE = 0x35,
    MDBP_MEMBER_UPDATE_REQUEST = 0x36,
    MDBP_MEMBER_UPDATE_RESPONSE = 0x37,
    MDBP_SQL_EVENT = 0x40,
    MDBP_LOG_INSERT_EVENT = 0x41,
    MDBP_META_EVENT = 0x42,
};

enum mdbp_operation_kind {
    MDBP_OP_INSERT = 0,
    MDBP_OP_UPDATE = 1,
    MDBP_OP_DELETE = 2,
};

// One bound parameter or one column of a changed row. BLOB and TEXT values
// own a copy of their bytes; length is the byte count of a BLOB and the
// string length + 1 of a TEXT, 0 otherwise.
typedef struct mdbp_value {
    int32_t index;
    int32_t type;
    uint32_t length;
    union {
        int32_t int32;
        int64_t int64;
        double real;
        uint8_t *blob;
        char *text;
    } value;
} mdbp_value;

typedef struct mdbp_statement {
    char *sql;
    uint32_t value_count;
    mdbp_value *values;
} mdbp_statement;

typedef struct mdbp_transaction {
    uint32_t statement_count;
    mdbp_statement *statements;
} mdbp_transaction;

// One changed row; value indexes are column numbers counted from 1.
typedef struct mdbp_operation {
    int32_t op;
    char *table;
    uint32_t old_value_count;
    mdbp_value *old_values;
    uint32_t new_value_count;
    mdbp_value *new_values;
} mdbp_operation;

typedef struct mdbp_sql_event {
    uint32_t operation_count;
    mdbp_operation *operations;
} mdbp_sql_event;

// An event log entry; data holds one reference.
typedef struct mdbp_log {
    int64_t time;
    int64_t id;
    int32_t level;
    int32_t origin;
    int32_t type;
    json_object *data;
} mdbp_log;

enum mdbp_meta_event_type {
    MDBP_META_POSITION = 0,
    MDBP_META_MEMBER_ADDED = 1,
    MDBP_META_MEMBER_REMOVED = 2,
    MDBP_META_DATABASE_INSTALLED = 3,
};

// The fields that a type does not carry are zero.
typedef struct mdbp_meta_event {
    int32_t type;
    char hostname[128];
    int64_t term;
    int64_t log_index;
    int32_t status;
    bool is_self;
} mdbp_meta_event;

// Name: exactly four characters, not terminated.
typedef struct mdbp_namespace {
    char name[4];
    char *key;
} mdbp_namespace;

enum mdbp_connection_method {
    MDBP_CONNECTION_LAN = 0,
    MDBP_CONNECTION_BROKER = 1,
};

enum mdbp_resolve_mechanism {
    MDBP_RESOLVE_STATIC = 0,
    MDBP_RESOLVE_DNS = 1,
    MDBP_RESOLVE_BROKER = 2,
    MDBP_RESOLVE_KVR_NETWORK_DISCOVERY = 3,
};

// A module of the group as the database daemon reports it. Texts are
// terminated and cut to their fields; absent ones are empty.
typedef struct mdbp_member {
    char hostname[128];
    char serialno[16];
    char name[64];
    char address[64];
    int32_t ping_time;
    bool online;
    int32_t role;
    int64_t term;
    int64_t log_index;
    uint16_t port;
    int32_t connection_method;
    int32_t resolve_mechanism;
} mdbp_member;

// Each frees what the record owns and zeroes it; a null record is ignored.
MDBP_API void mdbp_free_statement(mdbp_statement *statement);
MDBP_API void mdbp_free_transaction(mdbp_transaction *transaction);
MDBP_API void mdbp_free_sql_event(mdbp_sql_event *event);
MDBP_API void mdbp_free_log(mdbp_log *entry);
MDBP_API void mdbp_free_namespace(mdbp_namespace *entry);

// The value of the given column (old != 0: before the change), or null.
MDBP_API const mdbp_value *mdbp_operation_get_column(const mdbp_operation *operation, int old, int32_t column);

MDBP_END_DECLS
