#pragma once

// Backups of the module's databases and their restore into the running
// system. A backup archive (tar) holds "sql.bak" (an image of the SQL
// database), "metadata.json" and, when included, "log.bak" (an image of the
// event log) and "meta.bak" (the member list). A restore replaces no file:
// it sends the statements that turn the live SQL database into the backed-up
// one as one transaction, and the log entries and member names through the
// ordinary requests. Functions give 1 on success and 0 on failure.
#include <libmdbp/types.h>

#include <stdbool.h>
#include <stdint.h>

MDBP_BEGIN_DECLS

// Writes the images and the metadata ("time", "sw_version", "sql", "log",
// "meta") into work_dir and packs them into archive_path. 0 when an image,
// the metadata or the archive could not be written; no archive is left then.
MDBP_API int mdbp_backup_create(const char *work_dir, const char *archive_path, bool include_log,
                                bool include_members, const char *sw_version);

// Extracts the archive into work_dir and reads its metadata. Only the four
// member files are taken, as regular files, and only into work_dir; anything
// else fails the unpack. time and sw_version (a new text to free(); both may
// be null) receive the metadata's values. The archive is deleted on success
// and left in place otherwise.
MDBP_API int mdbp_backup_unpack(const char *archive_path, const char *work_dir, int64_t *time, char **sw_version);

// Restores the unpacked backup in work_dir: the SQL difference as one
// transaction on the server (0 when it fails: nothing changed anywhere),
// then, when asked and present, the member names and the log entries
// (their failures do not change the result). The work directory is removed
// on success.
MDBP_API int mdbp_backup_restore(const char *work_dir, bool restore_log, bool restore_members);

// Writes the statements that turn the database at live_path into the one
// at backup_path, one per line, to output_path. Matched by declared primary
// keys (the rowid without one). A table only in the backup is written as
// its rows and indexes, never its CREATE TABLE text; an index definition
// of the backup is written only when it is one line of CREATE [UNIQUE]
// INDEX, else the comparison fails. 0 when a file cannot be opened or the
// comparison fails (reported on standard error).
MDBP_API int sqldiff_generate_diff(const char *live_path, const char *backup_path, const char *output_path);

MDBP_END_DECLS
