// A small file-backed store of system settings in the text format of
// /etc/config/<package>.
#include "uci_store.h"

#include "db/records.h"

#include <libtul/log.h>
#include <libtul/system.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

namespace {

// Gets or sets one option of a settings file, loading the file again for each call. Both public
// functions check the names, build the path, let load() split the file into lines and sections,
// and let select() find the section. The raw lines are kept beside the parsed records, which point
// into them by line number, so a set changes or inserts one line and writes the others back as
// they were. Lookup and write failures are logged and returned as false; when a load fails nothing
// is written.
constexpr const char *kTag = "HELPER";
constexpr const char *kDefaultRoot = "/etc/config";
// System settings files are small; a larger one is not read.
constexpr std::size_t kMaxFileSize = 1 << 20;

// Line by line as read, so that a write keeps everything it does not change.
struct OptionLine {
    // Index into Package::lines, counted from 0. It holds only until a line is inserted.
    std::size_t line;
    std::string name;
    std::string value;
};

// One config line with what follows it, up to the next config line. The name is empty for a
// section that has none.
struct Section {
    std::string type;
    std::string name;
    std::size_t first_line;
    std::size_t last_line; // the last line that belongs to it (not blank)
    std::vector<OptionLine> options;
};

struct Package {
    std::vector<std::string> lines;
    std::vector<Section> sections;
};

// Accepts 1 to 128 ASCII letters, digits, underscores and hyphens. Dots and slashes are out, so a
// package name that passes cannot lead to another directory.
bool is_name(std::string_view text) {
    if (text.empty() || text.size() > 128)
        return false;
    for (char c : text)
        if (!(c == '_' || c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
            return false;
    return true;
}

// The words of a line: bare, '...' (no escapes) or "..." (backslash
// escapes), adjacent parts joined; '#' at the start of a word ends the line.
// nullopt for an unterminated quote.
std::optional<std::vector<std::string>> split_words(std::string_view line) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r'))
            ++i;
        // Tested only where a word starts, so a#b stays one word.
        if (i >= line.size() || line[i] == '#')
            break;
        std::string word;
        // Goes on until a blank outside quotes, so the parts of 'it'\''s' are joined: it, then the
        // escaped quote, then s.
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') {
            const char c = line[i];
            if (c == '\'') {
                const std::size_t end = line.find('\'', i + 1);
                if (end == std::string_view::npos)
                    return std::nullopt;
                word.append(line.substr(i + 1, end - i - 1));
                i = end + 1;
            } else if (c == '"') {
                ++i;
                while (i < line.size() && line[i] != '"') {
                    // Steps over the backslash and takes the next character as it is, so \" does
                    // not end the quoted text.
                    if (line[i] == '\\' && i + 1 < line.size())
                        ++i;
                    word.push_back(line[i++]);
                }
                if (i >= line.size())
                    return std::nullopt;
                ++i;
            } else if (c == '\\' && i + 1 < line.size()) {
                word.push_back(line[i + 1]);
                i += 2;
            } else {
                // A backslash that is the last character of the line also ends up here and is
                // kept.
                word.push_back(c);
                ++i;
            }
        }
        // Reached for a pair of quotes with nothing between them too, so an empty value still
        // counts as a word.
        words.push_back(std::move(word));
    }
    return words;
}

// The counterpart of split_words(). Nothing can be escaped within single quotes, so a quote in the
// value closes the text, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string quote(const std::string &value) {
    std::string out = "'";
    for (char c : value) {
        if (c == '\'')
            out += "'\\''";
        else
            out.push_back(c);
    }
    out += "'";
    return out;
}

// The package name goes into the path unchecked, so valid_names() must have passed first. A root
// variable that is set but empty counts as not set.
std::string package_path(const char *package) {
    const char *root = std::getenv("ORVO_UCI_ROOT");
    std::string path = root && *root ? root : kDefaultRoot;
    path += "/";
    path += package;
    return path;
}

// Gives nothing for a file that cannot be opened, is over the size limit or has an unterminated
// quote on any line. An empty file is a package without sections.
std::optional<Package> load(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    const std::string text = buffer.str();
    if (text.size() > kMaxFileSize)
        return std::nullopt;
    Package package;
    std::size_t start = 0;
    // A final line break adds no empty line, and a last line without one is still taken.
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        package.lines.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    for (std::size_t n = 0; n < package.lines.size(); ++n) {
        auto words = split_words(package.lines[n]);
        if (!words)
            return std::nullopt;
        // Blank and comment lines leave last_line where it was, so a new option is put before them
        // and not after.
        if (words->empty())
            continue;
        const std::string &keyword = (*words)[0];
        if (keyword == "config" && words->size() >= 2) {
            package.sections.push_back(Section{(*words)[1], words->size() >= 3 ? (*words)[2] : "", n, n, {}});
        } else if (!package.sections.empty()) {
            Section &section = package.sections.back();
            // Moves on for lists and unknown keywords as well, so an inserted option never lands
            // between the lines of a section's end.
            section.last_line = n;
            // Only options are recorded. A list therefore cannot be found by name, but its line is
            // kept.
            if (keyword == "option" && words->size() >= 3)
                section.options.push_back(OptionLine{n, (*words)[1], (*words)[2]});
        }
    }
    return package;
}

// "@type[index]" or a section name.
Section *select(Package &package, std::string_view selector) {
    if (!selector.empty() && selector[0] == '@') {
        const std::size_t open = selector.find('[');
        if (open == std::string_view::npos || selector.back() != ']')
            return nullptr;
        const std::string type(selector.substr(1, open - 1));
        // For @system[-1] the bracket is at 7 and the length is 11, so the type is the 6
        // characters from 1 and the index the 11 - 7 - 2 = 2 characters from 8.
        const std::string index_text(selector.substr(open + 1, selector.size() - open - 2));
        if (!is_name(type) || index_text.empty())
            return nullptr;
        char *end = nullptr;
        // strtol sets errno on overflow but does not clear it, so an old error would make a good
        // index fail.
        errno = 0;
        const long index = std::strtol(index_text.c_str(), &end, 10);
        if (errno != 0 || *end != '\0')
            return nullptr;
        // Pointers into the package's own vector: the result is valid only while the package lives
        // and its sections are not added to or removed.
        std::vector<Section *> of_type;
        for (Section &section : package.sections)
            if (section.type == type)
                of_type.push_back(&section);
        const long count = static_cast<long>(of_type.size());
        // Negative indexes count from the end. With two sections, -1 gives 1 and -3 gives -1,
        // which is refused below.
        const long position = index < 0 ? count + index : index;
        if (position < 0 || position >= count)
            return nullptr;
        return of_type[static_cast<std::size_t>(position)];
    }
    if (!is_name(selector))
        return nullptr;
    // The first section of that name wins, whatever its type.
    for (Section &section : package.sections)
        if (section.name == selector)
            return &section;
    return nullptr;
}

// A first check only. Anything after an @ passes, and select() refuses a malformed index.
bool valid_selector(std::string_view selector) {
    return selector.empty() ? false : selector[0] == '@' || is_name(selector);
}

bool valid_names(const char *package, const char *section, const char *option) {
    // The pointers are tested first, because a string_view must not be made from a null pointer.
    if (package && section && option && is_name(package) && valid_selector(section) && is_name(option))
        return true;
    tul_log_error(kTag, "Could not lookup '%s.%s.%s'\n", package ? package : "", section ? section : "",
                  option ? option : "");
    return false;
}

} // namespace

bool uci_store_get(const char *package, const char *section, const char *option, std::size_t limit,
                   std::string *value) {
    if (!value || !valid_names(package, section, option))
        return false;
    try {
        auto loaded = load(package_path(package));
        Section *found = loaded ? select(*loaded, section) : nullptr;
        if (found) {
            for (const OptionLine &line : found->options) {
                // The first option of that name wins, the same one that uci_store_set() would
                // replace. The value is written only here, so it stays unchanged on failure.
                if (line.name == option) {
                    *value = db_fitted_text(line.value, limit);
                    return true;
                }
            }
        }
    } catch (const std::bad_alloc &) {
        tul_log_error(kTag, "No memory for the settings of '%s' (%d): %s\n", package, ENOMEM, strerror(ENOMEM));
        return false;
    }
    tul_log_error(kTag, "Could not lookup '%s.%s.%s'\n", package, section, option);
    return false;
}

bool uci_store_set(const char *package, const char *section, const char *option, const std::string &value) {
    if (!valid_names(package, section, option))
        return false;
    // The view is given its length because the zero byte would otherwise end it. A line break in a
    // value would become a line of its own at the next load.
    if (value.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos) {
        tul_log_error(kTag, "Refusing a line break in the value of '%s.%s.%s'\n", package, section, option);
        return false;
    }
    try {
        const std::string path = package_path(package);
        auto loaded = load(path);
        Section *found = loaded ? select(*loaded, section) : nullptr;
        if (!found) {
            tul_log_error(kTag, "Could not lookup '%s.%s.%s'\n", package, section, option);
            return false;
        }
        const std::string line = "\toption " + std::string(option) + " " + quote(value);
        bool replaced = false;
        for (const OptionLine &existing : found->options) {
            if (existing.name == option) {
                // The whole line is replaced, including its indentation and anything after the
                // value.
                loaded->lines[existing.line] = line;
                replaced = true;
                break;
            }
        }
        if (!replaced)
            loaded->lines.insert(loaded->lines.begin() + static_cast<std::ptrdiff_t>(found->last_line) + 1, line);
        // Each line gets a line break, so a file whose last line had none gains one.
        std::string text;
        for (const std::string &l : loaded->lines) {
            text += l;
            text += '\n';
        }
        // The file is first touched here, with the complete new text, so a failure in any earlier
        // step leaves it as it was.
        if (!tul_system_write_file_atomic(path.c_str(), text.data(), text.size())) {
            tul_log_error(kTag, "Could not write '%s'\n", path.c_str());
            return false;
        }
        return true;
    } catch (const std::bad_alloc &) {
        tul_log_error(kTag, "No memory for the settings of '%s' (%d): %s\n", package, ENOMEM, strerror(ENOMEM));
        return false;
    }
}
