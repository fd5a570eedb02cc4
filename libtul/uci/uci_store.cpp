// A small file-backed store of system settings in the text format of
// /etc/config/<package>. The controller and the network manager both
// write through it.
#include <libtul/uci_store.h>

#include <libtul/log.h>
#include <libtul/system.h>
#include <libtul/utf8.hpp>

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

// The log tag of uci_store_get and uci_store_set; UciEdit logs under kEditTag.
constexpr const char *kTag = "HELPER";
constexpr const char *kDefaultRoot = "/etc/config";
// System settings files are small; a larger one is not read.
constexpr std::size_t kMaxFileSize = 1 << 20;

// Line by line as read, so that a write keeps everything it does not change.
struct OptionLine {
    std::size_t line;
    std::string name;
    std::string value;
    bool list;
};

// Line numbers index Package::lines, so they hold only until a line is inserted or erased.
struct Section {
    std::string type;
    std::string name;
    std::size_t first_line;
    std::size_t last_line; // the last line that belongs to it (not blank)
    std::vector<OptionLine> options;
};

// The lines are the data that gets written back; the sections are an index derived from them by
// index_sections. Edits go to the lines, never to the index.
struct Package {
    std::vector<std::string> lines;
    std::vector<Section> sections;
};

// Since neither '/' nor '.' is accepted, a package name stays a single component of the path built
// by package_path. Blanks and quotes are excluded too, so a name can be written to a line
// unquoted.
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
        // '\r' counts as a blank, so lines that end in CR LF parse like the others.
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r'))
            ++i;
        if (i >= line.size() || line[i] == '#')
            break;
        // The word is pushed even if it stays empty, so "option x ''" has three words and sets x
        // to an empty value.
        std::string word;
        // Quoted parts do not end the word, only a blank outside quotes does. '#' is tested just
        // before a word starts, so a#b is kept whole.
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
                    // A backslash gives way to the character after it, so "a\"b" reads as a"b. One
                    // at the very end of the line has nothing to escape and is kept, but the quote
                    // is then unterminated.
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
                word.push_back(c);
                ++i;
            }
        }
        words.push_back(std::move(word));
    }
    return words;
}

// A single-quoted part has no escapes, so a quote inside the value closes the part, adds \' and
// opens a new one: it's becomes 'it'\''s'. split_words joins the three parts back into it's.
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

// The environment variable is read on each call, and an empty one counts as unset. The package
// must have passed is_name before it gets here.
std::string package_path(const char *package) {
    const char *root = std::getenv("ORVO_UCI_ROOT");
    std::string path = root && *root ? root : kDefaultRoot;
    path += "/";
    path += package;
    return path;
}

// The sections of the lines, again after every edit (the files are small).
bool index_sections(Package &package) {
    package.sections.clear();
    // One line that does not parse rejects the whole package, so a file that is not understood is
    // never rewritten.
    for (std::size_t n = 0; n < package.lines.size(); ++n) {
        auto words = split_words(package.lines[n]);
        if (!words)
            return false;
        // Blank lines and comments do not move last_line, so a line inserted after it lands before
        // the blank that parts two sections.
        if (words->empty())
            continue;
        const std::string &keyword = (*words)[0];
        if (keyword == "config" && words->size() >= 2) {
            package.sections.push_back(Section{(*words)[1], words->size() >= 3 ? (*words)[2] : "", n, n, {}});
        } else if (!package.sections.empty()) {
            // Other lines below a config line extend the section even if they are not understood,
            // so deleting the section removes them too. Lines before the first config belong to
            // none and are just kept.
            Section &section = package.sections.back();
            section.last_line = n;
            if ((keyword == "option" || keyword == "list") && words->size() >= 3)
                section.options.push_back(OptionLine{n, (*words)[1], (*words)[2], keyword == "list"});
        }
    }
    return true;
}

// nullopt stands alike for a file that cannot be opened, one above the limit and one that does not
// parse. An empty file is a valid package without sections.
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
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // The last line may lack its newline; joined adds one when the file is written. A final
        // newline does not produce an extra empty line: "a\n" is one line.
        if (end == std::string::npos)
            end = text.size();
        package.lines.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    if (!index_sections(package))
        return std::nullopt;
    return package;
}

// Cut at a whole character; ill-formed bytes read as U+FFFD.
std::string fitted(std::string_view text, std::size_t limit) { return tul::utf8_fitted(text, limit); }

std::string joined(const Package &package) {
    std::string text;
    for (const std::string &l : package.lines) {
        text += l;
        text += '\n';
    }
    return text;
}

// Lines are parsed one at a time, so a newline inside a quoted value would leave an unterminated
// quote and make the whole file unreadable to load. The length 3 is given because the set includes
// a zero byte.
bool has_line_break(const std::string &value) {
    return value.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos;
}

// "@type[index]" or a section name.
Section *select(Package &package, std::string_view selector) {
    if (!selector.empty() && selector[0] == '@') {
        const std::size_t open = selector.find('[');
        if (open == std::string_view::npos || selector.back() != ']')
            return nullptr;
        // For "@rule[-1]" open is 5, which gives the type "rule" and the index text "-1".
        const std::string type(selector.substr(1, open - 1));
        const std::string index_text(selector.substr(open + 1, selector.size() - open - 2));
        if (!is_name(type) || index_text.empty())
            return nullptr;
        char *end = nullptr;
        // strtol reports overflow only through errno and does not clear it, so a value left from
        // an earlier call would reject a good index.
        errno = 0;
        const long index = std::strtol(index_text.c_str(), &end, 10);
        if (errno != 0 || *end != '\0')
            return nullptr;
        std::vector<Section *> of_type;
        for (Section &section : package.sections)
            if (section.type == type)
                of_type.push_back(&section);
        const long count = static_cast<long>(of_type.size());
        // Negative indexes count from the end: of three sections, -1 is 3 - 1 = 2, the last one.
        // -4 gives -1 and is refused, as is 3.
        const long position = index < 0 ? count + index : index;
        if (position < 0 || position >= count)
            return nullptr;
        return of_type[static_cast<std::size_t>(position)];
    }
    // An empty selector fails here, so sections without a name, stored as "", cannot be hit by
    // accident. With duplicate names the first one wins.
    if (!is_name(selector))
        return nullptr;
    for (Section &section : package.sections)
        if (section.name == selector)
            return &section;
    return nullptr;
}

// A quick check for the error message. The rest of an '@' selector is parsed by select, where a
// malformed one finds nothing.
bool valid_selector(std::string_view selector) {
    return selector.empty() ? false : selector[0] == '@' || is_name(selector);
}

// Null pointers are accepted and logged as empty strings, so the callers can pass their arguments
// on unchecked.
bool valid_names(const char *package, const char *section, const char *option) {
    if (package && section && option && is_name(package) && valid_selector(section) && is_name(option))
        return true;
    tul_log_error(kTag, "Could not lookup '%s.%s.%s'\n", package ? package : "", section ? section : "",
                  option ? option : "");
    return false;
}

} // namespace

// Reads the file afresh on each call. On failure *value is left untouched; a list of that name
// does not count as a match. The result is cut to limit by fitted.
bool uci_store_get(const char *package, const char *section, const char *option, std::size_t limit,
                   std::string *value) {
    if (!value || !valid_names(package, section, option))
        return false;
    try {
        auto loaded = load(package_path(package));
        Section *found = loaded ? select(*loaded, section) : nullptr;
        if (found) {
            for (const OptionLine &line : found->options) {
                if (line.name == option && !line.list) {
                    *value = fitted(line.value, limit);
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

// Changes one option of an existing section and writes the file at once. A missing file or section
// is an error; neither is created.
bool uci_store_set(const char *package, const char *section, const char *option, const std::string &value) {
    if (!valid_names(package, section, option))
        return false;
    if (has_line_break(value)) {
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
        // Replaces the same line that uci_store_get reads, the first plain option of that name.
        for (const OptionLine &existing : found->options) {
            if (existing.name == option && !existing.list) {
                loaded->lines[existing.line] = line;
                replaced = true;
                break;
            }
        }
        if (!replaced)
            loaded->lines.insert(loaded->lines.begin() + static_cast<std::ptrdiff_t>(found->last_line) + 1, line);
        // The index is out of date after an insertion, but joined needs only the lines, and the
        // package is dropped after the write.
        const std::string text = joined(*loaded);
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

namespace {

constexpr const char *kEditTag = "SYSCONFIG";

// Narrower than is_name: no '-' and at most 64 characters. A section called "my-lan" is therefore
// out of reach by name in UciEdit, though "@type[index]" still finds it.
bool plain_name(std::string_view text) {
    if (text.empty() || text.size() > 64)
        return false;
    for (char c : text)
        if (!(c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
            return false;
    return true;
}

bool valid_section(std::string_view section) {
    return !section.empty() && (section[0] == '@' ? true : plain_name(section));
}

} // namespace

// Edits change the lines in memory, and only commit writes them. loaded stays false after a failed
// construction, which makes each operation refuse.
struct UciEdit::State {
    std::string package;
    std::string path;
    Package lines;
    bool loaded = false;

    // The views need not end in a zero byte, hence the explicit lengths. The dot before the option
    // is left out when there is none: (network.lan) against (network.lan.proto).
    void log(const char *what, std::string_view section, std::string_view option) const {
        tul_log_error(kEditTag, "%s (%s.%.*s%s%.*s)\n", what, package.c_str(), static_cast<int>(section.size()),
                      section.data(), option.empty() ? "" : ".", static_cast<int>(option.size()), option.data());
    }

    // The pointer leads into the index and dies at the next reindex, so callers take the line
    // numbers they need first.
    Section *find(std::string_view section) { return select(lines, section); }

    // Must follow each edit of the lines, as the stored line numbers and option values would
    // otherwise be stale for the next call.
    bool reindex() { return index_sections(lines); }
};

UciEdit::UciEdit(const char *package) : state_(std::make_unique<State>()) {
    state_->package = package ? package : "";
    // A null package has become "" and fails here, before the raw pointer is used for the path.
    if (!is_name(state_->package)) {
        tul_log_error(kEditTag, "Could not allocate context\n");
        return;
    }
    state_->path = package_path(package);
    try {
        // load does not tell a file it could not open from one it rejected, so opening is tried
        // first. The former starts as an empty package; the latter leaves loaded false, and commit
        // then cannot replace its contents.
        std::ifstream probe(state_->path);
        if (!probe) {
            state_->loaded = true; // a package not written yet
            return;
        }
        auto loaded = load(state_->path);
        if (!loaded) {
            tul_log_error(kEditTag, "Could not allocate context (%s)\n", state_->package.c_str());
            return;
        }
        state_->lines = std::move(*loaded);
        state_->loaded = true;
    } catch (const std::bad_alloc &) {
        tul_log_error(kEditTag, "No memory for the settings of '%s' (%d): %s\n", package, ENOMEM, strerror(ENOMEM));
    }
}

// Defined here because unique_ptr can destroy State only where the type is complete.
UciEdit::~UciEdit() = default;

bool UciEdit::loaded() const { return state_->loaded; }

bool UciEdit::section_name(std::string_view name) { return plain_name(name); }

bool UciEdit::delete_section(std::string_view section) {
    if (!state_->loaded || !valid_section(section)) {
        state_->log("Could not parse pointer", section, "");
        return false;
    }
    Section *found = state_->find(section);
    // Deleting what is not there succeeds, which lets add_section call this without looking first.
    if (!found)
        return true;
    auto &l = state_->lines.lines;
    std::size_t end = found->last_line + 1;
    // The blank line that parted it from the next section goes with it.
    while (end < l.size() && l[end].find_first_not_of(" \t\r") == std::string::npos)
        ++end;
    std::size_t begin = found->first_line;
    l.erase(l.begin() + static_cast<std::ptrdiff_t>(begin), l.begin() + static_cast<std::ptrdiff_t>(end));
    return state_->reindex();
}

// Starts the section empty: an existing one of that name is deleted first, whatever its type, and
// the new one goes to the end of the file.
bool UciEdit::add_section(std::string_view type, std::string_view name) {
    if (!state_->loaded || !is_name(type) || !plain_name(name)) {
        state_->log("Could not parse pointer", name, "");
        return false;
    }
    if (!delete_section(name))
        return false;
    auto &l = state_->lines.lines;
    // Trailing blanks are reduced to exactly one separator, and an empty file gets none, so
    // repeated calls do not collect blank lines.
    while (!l.empty() && l.back().find_first_not_of(" \t\r") == std::string::npos)
        l.pop_back();
    if (!l.empty())
        l.emplace_back();
    l.push_back("config " + std::string(type) + " " + quote(std::string(name)));
    return state_->reindex();
}

// The section must exist already, so add_section comes first for a new one.
bool UciEdit::set(std::string_view section, std::string_view option, const std::string &value) {
    if (!state_->loaded || !valid_section(section) || !plain_name(option) || has_line_break(value)) {
        state_->log("Could not parse pointer", section, option);
        return false;
    }
    Section *found = state_->find(section);
    if (!found) {
        state_->log("Could not set pointer", section, option);
        return false;
    }
    const std::string line = "\toption " + std::string(option) + " " + quote(value);
    auto &l = state_->lines.lines;
    for (const OptionLine &existing : found->options) {
        if (existing.name == option && !existing.list) {
            l[existing.line] = line;
            // The line count is unchanged, but the index holds a copy of the old value, which get
            // would go on returning.
            return state_->reindex();
        }
    }
    l.insert(l.begin() + static_cast<std::ptrdiff_t>(found->last_line) + 1, line);
    return state_->reindex();
}

// Adds without looking for duplicates: the same value twice gives two lines. Each new line becomes
// the section's last_line on reindexing, so entries keep the order of the calls.
bool UciEdit::add_list(std::string_view section, std::string_view option, const std::string &value) {
    if (!state_->loaded || !valid_section(section) || !plain_name(option) || has_line_break(value)) {
        state_->log("Could not parse pointer", section, option);
        return false;
    }
    Section *found = state_->find(section);
    if (!found) {
        state_->log("Could not add pointer to list", section, option);
        return false;
    }
    auto &l = state_->lines.lines;
    l.insert(l.begin() + static_cast<std::ptrdiff_t>(found->last_line) + 1,
             "\tlist " + std::string(option) + " " + quote(value));
    return state_->reindex();
}

bool UciEdit::delete_list(std::string_view section, std::string_view option, const std::string &value) {
    if (!state_->loaded || !valid_section(section) || !plain_name(option)) {
        state_->log("Could not parse pointer", section, option);
        return false;
    }
    Section *found = state_->find(section);
    if (!found) {
        state_->log("Could not delete pointer from list", section, option);
        return false;
    }
    auto &l = state_->lines.lines;
    for (auto it = found->options.rbegin(); it != found->options.rend(); ++it)
        if (it->list && it->name == option && it->value == value)
            l.erase(l.begin() + static_cast<std::ptrdiff_t>(it->line));
    return state_->reindex();
}

// Sees edits that are not committed yet. Unlike uci_store_get it returns the value whole and logs
// nothing on failure, so it can be used to test whether an option exists.
bool UciEdit::get(std::string_view section, std::string_view option, std::string *value) const {
    if (!state_->loaded || !valid_section(section) || !plain_name(option))
        return false;
    // State is held by pointer, so the non-const find can be called from this const method.
    Section *found = state_->find(section);
    if (!found)
        return false;
    for (const OptionLine &line : found->options) {
        if (line.name == option && !line.list) {
            *value = line.value;
            return true;
        }
    }
    return false;
}

std::string UciEdit::type_of(std::string_view section) const {
    if (!state_->loaded || !valid_section(section))
        return "";
    Section *found = state_->find(section);
    return found ? found->type : "";
}

// An empty result may mean a section without a name as well as none at all; type_of tells the two
// apart.
std::string UciEdit::name_of(std::string_view section) const {
    if (!state_->loaded || !valid_section(section))
        return "";
    Section *found = state_->find(section);
    return found ? found->name : "";
}

// Writes all lines in one replacement of the file. After a failure the edits are still in memory,
// so the call can be repeated.
bool UciEdit::commit() {
    if (!state_->loaded)
        return false;
    try {
        const std::string text = joined(state_->lines);
        if (!tul_system_write_file_atomic(state_->path.c_str(), text.data(), text.size())) {
            tul_log_error(kEditTag, "Could not commit context (%s)\n", state_->package.c_str());
            return false;
        }
        return true;
    } catch (const std::bad_alloc &) {
        tul_log_error(kEditTag, "No memory for the settings of '%s' (%d): %s\n", state_->package.c_str(), ENOMEM,
                      strerror(ENOMEM));
        return false;
    }
}
