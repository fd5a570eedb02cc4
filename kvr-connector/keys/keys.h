#pragma once

// The tunnel's SSH key pair: kept in the identity flash, written out for
// ssh, made anew by the key generator when the flash holds none that is
// usable.
#include "config/settings.h"

#include <string>

namespace connector {

// Whether the texts look like an RSA or OpenSSH private key and an ssh-rsa
// public key.
bool keys_look_valid(const std::string &private_key, const std::string &public_key);

// Reads the pair from flash and writes the identity file (mode 0600 from
// its creation on) and its ".pub" file. False when anything fails.
bool keys_install_from_flash(const Settings &settings);

// Removes both files, runs the key generator, stores the new pair in
// flash; public_key gets the new public key.
bool keys_generate(const Settings &settings, std::string &public_key);

// Writes bytes to path through a temporary file created with O_EXCL and
// the mode, renamed over the old file.
bool keys_write_file(const std::string &path, const std::string &bytes, unsigned mode);

} // namespace connector
