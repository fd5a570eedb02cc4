#pragma once

// Static files of one directory (a web application's built files) for the
// requests no route matches: install tul_serv_static_fallback with
// tul_serv_set_fallback after tul_serv_static_set_root.
#include <libtul/export.h>
#include <libtul/serv.h>

TUL_BEGIN_DECLS

// Sets the directory the files are served from (a later call replaces
// it). False, and nothing changes, when it cannot be opened as one.
TUL_API bool tul_serv_static_set_root(const char *dir);

// "/" is "/index.html". Only regular files below the root are answered:
// no directory listing, no "." or ".." segment (also percent-encoded), no
// encoded "/" or NUL, no hidden names and no symbolic link anywhere on the
// way (opened component by component without following links). 400 for a
// malformed or overlong path, 404 for everything else. With "gzip" in
// Accept-Encoding a precompressed "NAME.gz" beside the file goes out in
// its place. Files under "/assets/" have content hashes in their names and
// may be kept for a year; every other file is revalidated each time.
TUL_API bool tul_serv_static_fallback(tul_serv_req *req, tul_serv_res *res);

TUL_END_DECLS
