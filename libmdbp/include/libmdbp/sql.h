#pragma once

// Statements, their execution on the server or on the local connection,
// and the readers of result rows. Functions returning int give 1 on
// success and 0 on failure, with the outcome in the status record.
#include <libmdbp/types.h>

#include <stddef.h>

MDBP_BEGIN_DECLS

// A result row of the local connection.
typedef struct sqlite3_stmt mdbp_row;

typedef int (*mdbp_row_handler)(mdbp_row *row, void *arg);
typedef int (*mdbp_app_handler)(void *object, void *app_arg);
typedef int (*mdbp_row_parser)(mdbp_row *row, mdbp_app_handler app_handler, void *app_arg);

MDBP_API int mdbp_sql_prepare_statement(mdbp_statement *statement, const char *sql);
MDBP_API int mdbp_sql_bind_null(mdbp_statement *statement, int32_t index);
MDBP_API int mdbp_sql_bind_int(mdbp_statement *statement, int32_t index, int32_t value);
MDBP_API int mdbp_sql_bind_int64(mdbp_statement *statement, int32_t index, int64_t value);
MDBP_API int mdbp_sql_bind_double(mdbp_statement *statement, int32_t index, double value);
MDBP_API int mdbp_sql_bind_text(mdbp_statement *statement, int32_t index, const char *text);
MDBP_API int mdbp_sql_bind_blob(mdbp_statement *statement, int32_t index, const void *bytes, uint32_t length);
// Valid until the next append to the same transaction; null when out of memory.
MDBP_API mdbp_statement *mdbp_sql_transaction_new_statement(mdbp_transaction *transaction);

// On the server: replicated, 5 s.
MDBP_API int mdbp_sql_run_transaction(const mdbp_transaction *transaction);
MDBP_API int mdbp_sql_run_statement(const mdbp_statement *statement);
// On the server's database only, not replicated; 30 s.
MDBP_API int mdbp_sql_run_statement_local(const mdbp_statement *statement);

// On the local connection.
MDBP_API int mdbp_sql_local_run_query(const char *sql);
MDBP_API int mdbp_sql_local_run_prepared_statement(const mdbp_statement *statement, mdbp_row_handler row_handler,
                                                   void *arg);
MDBP_API int mdbp_sql_local_run_prepared_statement_with_parser(const mdbp_statement *statement,
                                                               mdbp_row_parser parser, mdbp_app_handler app_handler,
                                                               void *app_arg);
// The handler's result; 1 when there is no handler.
MDBP_API int mdbp_sql_local_call_app_handler(mdbp_app_handler app_handler, void *object, void *app_arg);
MDBP_API int mdbp_sql_local_run_transaction(const mdbp_transaction *transaction);
// Attaches a private in-memory database under name and creates its schema.
MDBP_API int mdbp_sql_attach_memdb(const char *name, const char *schema_sql);

// Column readers, column counted from 0.
MDBP_API int32_t mdbp_sql_column_int(mdbp_row *row, int column);
MDBP_API int64_t mdbp_sql_column_int64(mdbp_row *row, int column);
MDBP_API double mdbp_sql_column_double(mdbp_row *row, int column);
MDBP_API const char *mdbp_sql_column_text(mdbp_row *row, int column);
MDBP_API const void *mdbp_sql_column_text16(mdbp_row *row, int column);
MDBP_API const void *mdbp_sql_column_column_blob(mdbp_row *row, int column);
MDBP_API int mdbp_sql_column_bytes(mdbp_row *row, int column);
MDBP_API int mdbp_sql_column_bytes16(mdbp_row *row, int column);
MDBP_API int64_t mdbp_sql_column_uid(mdbp_row *row, int column);
// Copies at most size - 1 characters and terminates; a NULL column gives "".
// 0 when nothing could be written (size 0).
MDBP_API int mdbp_sql_column_text_copy(mdbp_row *row, int column, char *buffer, size_t size);

MDBP_END_DECLS
