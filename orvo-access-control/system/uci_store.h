#pragma once

// System settings in the text format of /etc/config/<package>:
//
//   config <type> ['<name>']
//           option <option> '<value>'
//
// under a root directory taken from ORVO_UCI_ROOT (default "/etc/config").
// A section is chosen by its name or as "@<type>[<index>]" (negative
// indexes count from the end). Package, section and option are names
// checked on their own, never a pointer text put together from input;
// a write replaces the package file as a whole.
#include <cstddef>
#include <string>

// The option's value, cut to at most limit characters. False (logged) when
// the package, section or option does not exist or cannot be read.
bool uci_store_get(const char *package, const char *section, const char *option, std::size_t limit,
                   std::string *value);

// Sets the option in the section, adding it when the section lacks it.
// False (logged) for an unknown package or section, a name that is not
// one, a value with a line break or NUL, or a failed write.
bool uci_store_set(const char *package, const char *section, const char *option, const std::string &value);
