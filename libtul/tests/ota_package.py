#!/usr/bin/python3
"""Builds an update package for the tests, hostile ones included.

Usage: ota_package.py OUT DESCRIPTION_JSON

DESCRIPTION is {"payload": [entry...], "package": [entry...], "key": path,
"sign": "payload" | "other" | "none"}. An entry is {"name", "type": "file" |
"dir" | "symlink" | "hardlink", "data" (file), "target" (links), "mode"}.
The payload is packed with tarfile, signed with "openssl dgst -sha256 -sign",
and the package (gzip compressed) holds "payload.tar", "signature" and then
the extra "package" entries.
"""
import io
import json
import os
import subprocess
import sys
import tarfile
import tempfile


def add(tar, entry):
    info = tarfile.TarInfo(entry["name"])
    info.mode = entry.get("mode", 0o644)
    kind = entry.get("type", "file")
    data = entry.get("data", "").encode()
    if kind == "file":
        info.size = len(data)
        tar.addfile(info, io.BytesIO(data))
        return
    if kind == "dir":
        info.type = tarfile.DIRTYPE
        info.mode = entry.get("mode", 0o755)
    elif kind == "symlink":
        info.type = tarfile.SYMTYPE
        info.linkname = entry["target"]
    elif kind == "hardlink":
        info.type = tarfile.LNKTYPE
        info.linkname = entry["target"]
    tar.addfile(info)


def tar_bytes(entries, mode="w"):
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode=mode, format=tarfile.GNU_FORMAT) as tar:
        for entry in entries:
            add(tar, entry)
    return out.getvalue()


def main():
    out_path, description = sys.argv[1], json.loads(sys.argv[2])
    payload = tar_bytes(description.get("payload", []))
    sign = description.get("sign", "payload")
    signature = b""
    if sign != "none":
        with tempfile.NamedTemporaryFile() as signed:
            signed.write(payload if sign == "payload" else payload + b"tampered")
            signed.flush()
            signature = subprocess.run(
                ["/usr/bin/openssl", "dgst", "-sha256", "-sign", description["key"], signed.name],
                check=True, capture_output=True).stdout
    with tarfile.open(out_path, mode="w:gz", format=tarfile.GNU_FORMAT) as tar:
        for name, data in (("payload.tar", payload), ("signature", signature)):
            info = tarfile.TarInfo(name)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
        for entry in description.get("package", []):
            add(tar, entry)
    os.chmod(out_path, 0o644)


if __name__ == "__main__":
    main()
