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

#include <memory>
#include <string_view>

// Changes to one package, written together by commit (one atomic
// replacement of the file), so that a step is applied whole or not at all.
// Section names given by name are letters, digits and '_' only (what UCI
// takes); "@<type>[<index>]" selects by position. A refusal is logged with
// the names only, never a value (values may be passwords).
class UciEdit {
  public:
    // Loads the package; a missing file is an empty package.
    explicit UciEdit(const char *package);
    ~UciEdit();
    UciEdit(const UciEdit &) = delete;
    UciEdit &operator=(const UciEdit &) = delete;

    bool loaded() const;
    // Whether the name can be a section name.
    static bool section_name(std::string_view name);
    // Removes the section and its lines; an absent section is no fault.
    bool delete_section(std::string_view section);
    // A named section of the type at the end (replaces one of that name).
    bool add_section(std::string_view type, std::string_view name);
    bool set(std::string_view section, std::string_view option, const std::string &value);
    bool add_list(std::string_view section, std::string_view option, const std::string &value);
    // Removes every entry of the list with that value; none is no fault.
    bool delete_list(std::string_view section, std::string_view option, const std::string &value);
    bool get(std::string_view section, std::string_view option, std::string *value) const;
    // The section's type, "" when there is none.
    std::string type_of(std::string_view section) const;
    // The section's name ("" for an unnamed or absent one).
    std::string name_of(std::string_view section) const;
    bool commit();

  private:
    struct State;
    std::unique_ptr<State> state_;
};
