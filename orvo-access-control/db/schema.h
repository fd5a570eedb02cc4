#pragma once

// The access database: persistent tables with their seed rows and column
// migrations, and the module's private in-memory tables. Every function is
// safe to run at each start.

// Attaches "memdb" to the local connection and creates the volatile tables
// (once per process: the local connection keeps it). A failure leaves the
// library's status for the caller to report.
bool schema_attach_memdb();

// Creates the persistent tables and seed rows in one replicated
// transaction, then runs the column migrations (their errors are expected
// on any database that already has the columns).
bool schema_create();

// Empties the volatile passage, I/O and last-code state of this module.
bool schema_reset_volatile();

// The texts behind the functions above, for tests that build a database
// without the daemons.
const char *const *schema_table_statements(int &count);
const char *const *schema_seed_statements(int &count);
const char *const *schema_migration_statements(int &count);
const char *schema_memdb_statements();
const char *schema_volatile_reset_statement();
