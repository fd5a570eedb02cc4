#pragma once

// Signed update packages. A package is a tar archive (optionally gzip
// compressed) of exactly two files: "payload.tar", the update itself, and
// "signature", an RSA signature (PKCS#1 v1.5, SHA-256) over the payload's
// bytes. The payload holds "ota.manifest" and the install script "ota.sh".
//
// Call tul_ota_unpack, then tul_ota_prepare (which verifies), then, after
// the caller's own checks, tul_ota_install with the version prepare gave.
// Every failure is logged (tag "OTA") and gives false; from the signature
// check on, a failure empties the work directory.
#include <libtul/export.h>

#include <stdbool.h>
#include <stdint.h>

TUL_BEGIN_DECLS

// Creates the work directory (with its parents), empties it and extracts
// the package into it: true when it then holds exactly "payload.tar" and
// "signature", both regular files.
TUL_API bool tul_ota_unpack(const char *package_path, const char *work_dir);

// Whether "payload.tar" in the work directory matches "signature" under
// the RSA public key (PEM text).
TUL_API bool tul_ota_verify(const char *work_dir, const char *public_key_pem);

// Verifies, extracts the payload into the emptied work directory and checks
// the manifest against the device type (8 characters). version and reboot
// (may be null) receive the manifest's "ota_version" and
// "reboot_after_update".
TUL_API bool tul_ota_prepare(const char *work_dir, const char *public_key_pem, const char *device_type,
                             int64_t *version, bool *reboot);

// Checks the manifest again, with its version equal to expected_version,
// runs "./ota.sh" in a child started in the work directory (the caller's
// own directory does not change), stores the version in version_file
// ("%lld", replaced as a whole), empties the work directory and, when the
// manifest asks for it, runs "reboot". A failing script leaves the
// version file alone.
TUL_API bool tul_ota_install(const char *work_dir, const char *version_file, const char *device_type,
                             int64_t expected_version);

// Reads a version file written by tul_ota_install. False (version
// untouched) when it is missing or holds no decimal version.
TUL_API bool tul_ota_read_version(const char *version_file, int64_t *version);

TUL_END_DECLS
