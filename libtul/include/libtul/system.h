#pragma once

#include <libtul/export.h>

#include <stddef.h>
#include <stdint.h>

TUL_BEGIN_DECLS

TUL_API bool tul_system_daemonize(const char *pidfile);
TUL_API bool tul_system_write_pidfile(const char *path);
TUL_API bool tul_system_start_detached_thread(void *(*function)(void *), void *arg);
// interval < 0: run once; 0: back to back; else sleep that many ms between runs.
TUL_API bool tul_system_start_worker(void (*function)(void *), void *arg, int64_t interval_ms);
TUL_API bool tul_system_start_worker_i64(void (*function)(int64_t), int64_t arg, int64_t interval_ms);
TUL_API void tul_system_sleep_ms(int64_t ms);
TUL_API int64_t tul_system_time_now_ms(void);
TUL_API int64_t tul_system_time_now_us(void);
// Local wall-clock time read as if it were UTC.
TUL_API int64_t tul_system_time_now_local_s(void);
TUL_API bool tul_system_mkdir(const char *path);
// Empties the directory without following symbolic links; it stays itself.
TUL_API bool tul_system_rmall(const char *dir);
TUL_API bool tul_system_write_binfile(const char *dir, const char *name, const void *bytes, size_t size, bool overwrite);
TUL_API bool tul_system_delete_file(const char *dir, const char *name);
// Runs a program found on PATH with the argument vector (argv[0] is the
// program; no shell), writes input to its standard input and waits for it
// up to timeout_ms (then kills it). True only when it exited with status 0;
// exit_status (may be null) gets the status, -1 when it did not exit.
TUL_API bool tul_system_run(const char *const *argv, const void *input, size_t input_len, int64_t timeout_ms,
                            int *exit_status);
// The same, with the program started in dir (null: the caller's directory).
// A relative argv[0] with a slash is found from dir.
TUL_API bool tul_system_run_in(const char *const *argv, const char *dir, const void *input, size_t input_len,
                               int64_t timeout_ms, int *exit_status);
// As tul_system_run, with nothing on standard input and standard output
// taken into out: the first out_size bytes are kept (out_len gets how many),
// the rest is read and dropped.
TUL_API bool tul_system_run_output(const char *const *argv, int64_t timeout_ms, char *out, size_t out_size,
                                   size_t *out_len, int *exit_status);

// Replaces the file as a whole: written to a temporary file beside it,
// synced, then renamed over it, so a crash leaves the old or the new
// contents, never a mix. The old file's permission bits are kept.
TUL_API bool tul_system_write_file_atomic(const char *path, const void *bytes, size_t size);

TUL_END_DECLS
