// nb-identity: writes the factory and writable identity partitions as image
// files, for tests and the demo.
#include "image.h"
#include "output.h"

#include <array>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {

constexpr const char *kUsage =
    "usage:\n"
    "  nb-identity factory --out FILE --type-id ID8 --device-id ID8 --device-key KEY\n"
    "                      --firmware-key-file PEM --mac aa:bb:cc:dd:ee:ff\n"
    "                      [--serial QVX...] [--serial-in-oem2] [--oem1 TEXT] [--oem2 TEXT]\n"
    "  nb-identity writable --out FILE [--ssh-private-key-file FILE]\n"
    "                       [--ssh-public-key-file FILE] [--nimbra-active on|off]\n"
    "\n"
    "Images are 64 KiB of erased flash (0xFF) with each given field zero padded\n"
    "at its place. The serial number goes into OEM data 1, after any --oem1 text\n"
    "and a line feed, or into OEM data 2 with --serial-in-oem2.\n"
    "Exit status: 0 written, 1 the file could not be written, 2 bad usage.\n";

// The command line cannot be carried out as given.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Names stand without their dashes. An option that takes no value is stored with an empty string,
// so only its presence counts.
struct OptionSpec {
    std::string_view name;
    bool takes_value;
};

constexpr OptionSpec kFactoryOptions[] = {
    {"out", true}, {"type-id", true}, {"device-id", true},       {"device-key", true}, {"firmware-key-file", true},
    {"mac", true}, {"serial", true},  {"serial-in-oem2", false}, {"oem1", true},       {"oem2", true},
};

constexpr OptionSpec kWritableOptions[] = {
    {"out", true},
    {"ssh-private-key-file", true},
    {"ssh-public-key-file", true},
    {"nimbra-active", true},
};

using Options = std::map<std::string, std::string, std::less<>>;

// Turns the words after the image kind into a map from option name to value. Only options listed
// for that kind are accepted, and each word that is not taken as a value must begin with "--".
Options parse(std::span<char *const> arguments, std::span<const OptionSpec> specs, std::string_view mode) {
    Options options;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        std::string_view argument = arguments[i];
        if (!argument.starts_with("--")) {
            throw UsageError("unexpected argument '" + std::string(argument) + "'");
        }
        std::string_view name = argument.substr(2);
        // Tells "--oem1=", which gives an empty value, from "--oem1", which takes the next word.
        // The split is at the first equals sign, so "--oem1=a=b" has the value "a=b".
        std::optional<std::string_view> inline_value;
        if (auto equals = name.find('='); equals != std::string_view::npos) {
            inline_value = name.substr(equals + 1);
            name = name.substr(0, equals);
        }
        const OptionSpec *spec = nullptr;
        for (const auto &candidate : specs) {
            if (candidate.name == name) {
                spec = &candidate;
            }
        }
        if (spec == nullptr) {
            throw UsageError("unknown option '--" + std::string(name) + "' for '" + std::string(mode) + "'");
        }
        // Without this check emplace would keep the first value and drop the second without a
        // word.
        if (options.contains(name)) {
            throw UsageError("option '--" + std::string(name) + "' given twice");
        }
        std::string value;
        if (spec->takes_value) {
            if (inline_value) {
                value = *inline_value;
            } else if (i + 1 < arguments.size()) {
                // The next word is taken whatever it looks like: "--oem1 --oem2" gives oem1 the
                // text "--oem2". Advancing i keeps it from being read as an option as well.
                value = arguments[++i];
            } else {
                throw UsageError("option '--" + std::string(name) + "' needs a value");
            }
        } else if (inline_value) {
            throw UsageError("option '--" + std::string(name) + "' takes no value");
        }
        options.emplace(name, std::move(value));
    }
    return options;
}

// Refuses an absent option and an empty one with different messages. The reference points into the
// map, so it is valid only as long as the options are.
const std::string &required(const Options &options, std::string_view name) {
    auto found = options.find(name);
    if (found == options.end()) {
        throw UsageError("missing option '--" + std::string(name) + "'");
    }
    if (found->second.empty()) {
        throw UsageError("option '--" + std::string(name) + "' must not be empty");
    }
    return found->second;
}

// Null means the option was not given; an option given with an empty value yields a pointer to an
// empty string.
const std::string *optional(const Options &options, std::string_view name) {
    auto found = options.find(name);
    return found == options.end() ? nullptr : &found->second;
}

// Catches long values as bad usage, exit status 2. If one got as far as the image, the
// length_error thrown there would end in status 1.
void check_length(std::string_view name, const std::string &value, std::size_t most) {
    if (value.size() > most) {
        throw UsageError("option '--" + std::string(name) + "' has " + std::to_string(value.size()) +
                         " characters; at most " + std::to_string(most) + " fit");
    }
}

// Identifiers are printed in module ids and topics: visible ASCII only.
std::string identifier(const Options &options, std::string_view name, std::size_t length) {
    const std::string &value = required(options, name);
    // The length must match exactly, so these fields are filled without any padding.
    if (value.size() != length) {
        throw UsageError("option '--" + std::string(name) + "' must have exactly " + std::to_string(length) +
                         " characters, not " + std::to_string(value.size()));
    }
    // Unsigned because isgraph is undefined for negative values, which a plain char can have for
    // bytes above 127. A space does not pass here, though it does in printable().
    for (unsigned char c : value) {
        if (!std::isgraph(c)) {
            throw UsageError("option '--" + std::string(name) + "' must be visible ASCII characters");
        }
    }
    return value;
}

// Like identifier(), but with an upper limit instead of an exact length, and spaces are allowed.
std::string printable(const Options &options, std::string_view name, std::size_t most) {
    const std::string &value = required(options, name);
    check_length(name, value, most);
    for (unsigned char c : value) {
        if (!std::isprint(c)) {
            throw UsageError("option '--" + std::string(name) + "' must be printable ASCII characters");
        }
    }
    return value;
}

// Returns -1 for anything that is not a hexadecimal digit, which mac_address() takes as its sign
// to refuse the text.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

std::array<unsigned char, 6> mac_address(const std::string &text) {
    std::array<unsigned char, 6> mac{};
    // Six pairs of digits and five colons make 17 characters. Checking this first keeps the
    // indexing below inside the text.
    bool valid = text.size() == 17;
    for (std::size_t i = 0; valid && i < mac.size(); ++i) {
        // Byte i starts at character 3 * i: for i = 2 the digits are at 6 and 7 and the colon at
        // 8. The last byte has no colon after it.
        int high = hex_digit(text[3 * i]);
        int low = hex_digit(text[3 * i + 1]);
        valid = high >= 0 && low >= 0 && (i == 5 || text[3 * i + 2] == ':');
        // With a bad digit this stores a meaningless byte, but the loop then stops and the throw
        // below discards the array.
        mac[i] = static_cast<unsigned char>(high * 16 + low);
    }
    if (!valid) {
        throw UsageError("option '--mac' must be six hexadecimal bytes as aa:bb:cc:dd:ee:ff, not '" + text + "'");
    }
    return mac;
}

// Field texts are zero terminated in flash: a NUL inside would cut them.
std::string file_text(const Options &options, std::string_view name, std::size_t most, bool needed) {
    // With needed set, the option must be there and its file must not be empty. Otherwise an
    // absent option gives an empty text.
    const std::string *path = needed ? &required(options, name) : optional(options, name);
    if (path == nullptr) {
        return {};
    }
    std::ifstream in(*path, std::ios::binary);
    if (!in) {
        throw UsageError("cannot read the file of '--" + std::string(name) + "': " + *path);
    }
    // One byte more than allowed, so a file that is too long is noticed without reading all of it:
    // with a limit of 1024, a count of 1025 means too long.
    std::string text(most + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A file shorter than the buffer sets eof and fail, which is normal here. Only bad stands for
    // a read error.
    if (in.bad()) {
        throw UsageError("cannot read the file of '--" + std::string(name) + "': " + *path);
    }
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > most) {
        throw UsageError("the file of '--" + std::string(name) + "' is longer than " + std::to_string(most) +
                         " bytes: " + *path);
    }
    if (text.find('\0') != std::string::npos) {
        throw UsageError("the file of '--" + std::string(name) + "' contains a NUL byte: " + *path);
    }
    if (needed && text.empty()) {
        throw UsageError("the file of '--" + std::string(name) + "' is empty: " + *path);
    }
    return text;
}

// The limit of 15 characters includes the QVX prefix. Visible characters only, so no line feed can
// get into the serial number, which oem_text() sets off with one.
std::string serial_number(const std::string &serial) {
    if (!serial.starts_with("QVX")) {
        throw UsageError("option '--serial' must start with QVX, not '" + serial + "'");
    }
    check_length("serial", serial, nbid::kSerialNumberMax);
    for (unsigned char c : serial) {
        if (!std::isgraph(c)) {
            throw UsageError("option '--serial' must be visible ASCII characters");
        }
    }
    return serial;
}

std::string oem_text(const Options &options, std::string_view name, const std::string *serial) {
    std::string text;
    if (const std::string *given = optional(options, name)) {
        text = *given;
    }
    if (serial != nullptr) {
        // The text "abc" and the serial QVX1 become "abc", a line feed and "QVX1". Without text
        // the serial stands alone, with no line feed before it.
        text += text.empty() ? *serial : "\n" + *serial;
    }
    // Checked after joining, so the limit covers the text, the line feed and the serial together.
    check_length(name, text, nbid::kOemDataLength);
    return text;
}

// Checks all options before the image is built, so bad usage is reported without writing anything.
int factory(const Options &options) {
    nbid::FactoryIdentity identity;
    const std::string &out = required(options, "out");
    identity.type_id = identifier(options, "type-id", nbid::kTypeIdLength);
    identity.device_id = identifier(options, "device-id", nbid::kDeviceIdLength);
    identity.device_key = printable(options, "device-key", nbid::kDeviceKeyLength);
    identity.firmware_key = file_text(options, "firmware-key-file", nbid::kFirmwareKeyLength, true);
    identity.mac = mac_address(required(options, "mac"));

    std::string serial;
    if (const std::string *given = optional(options, "serial")) {
        // An empty "--serial" fails here on its prefix, so below an empty string can only mean
        // that none was given.
        serial = serial_number(*given);
    } else if (options.contains("serial-in-oem2")) {
        throw UsageError("option '--serial-in-oem2' needs '--serial'");
    }
    const bool in_oem2 = options.contains("serial-in-oem2");
    // At most one of these two is set, which puts the serial into one OEM field only. The other
    // gets just its own text, or stays empty.
    const std::string *serial_in_oem1 = !serial.empty() && !in_oem2 ? &serial : nullptr;
    const std::string *serial_in_oem2 = !serial.empty() && in_oem2 ? &serial : nullptr;
    identity.oem_data1 = oem_text(options, "oem1", serial_in_oem1);
    identity.oem_data2 = oem_text(options, "oem2", serial_in_oem2);

    return nbid::write_image(out, nbid::factory_image(identity)) ? 0 : 1;
}

// Options that are not given leave their part of the image erased, so "--out" alone is valid and
// gives an image of 0xFF bytes.
int writable(const Options &options) {
    nbid::WritableContents contents;
    const std::string &out = required(options, "out");
    if (options.contains("ssh-private-key-file")) {
        contents.ssh_private_key = file_text(options, "ssh-private-key-file", nbid::kSshKeyLength, true);
    }
    if (options.contains("ssh-public-key-file")) {
        contents.ssh_public_key = file_text(options, "ssh-public-key-file", nbid::kSshKeyLength, true);
    }
    if (const std::string *flag = optional(options, "nimbra-active")) {
        if (*flag != "on" && *flag != "off") {
            throw UsageError("option '--nimbra-active' must be on or off, not '" + *flag + "'");
        }
        // "on" leads to the same byte as leaving the option out; only "off" changes the image.
        contents.nimbra_active = *flag == "on";
    }
    return nbid::write_image(out, nbid::writable_image(contents)) ? 0 : 1;
}

int run(std::span<char *const> arguments) {
    if (arguments.empty()) {
        throw UsageError("missing the image kind: factory or writable");
    }
    const std::string_view mode = arguments[0];
    // Help is recognised only as the first word. After an image kind, "--help" is refused as an
    // unknown option.
    if (mode == "--help" || mode == "-h" || mode == "help") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (mode == "factory") {
        return factory(parse(arguments.subspan(1), kFactoryOptions, mode));
    }
    if (mode == "writable") {
        return writable(parse(arguments.subspan(1), kWritableOptions, mode));
    }
    throw UsageError("unknown image kind '" + std::string(mode) + "': factory or writable");
}

} // namespace

int main(int argc, char **argv) {
    // UsageError is itself a std::exception, so its handler must come first. Otherwise bad usage
    // would end with 1 instead of 2.
    try {
        // argc may be 0. Without the check, argc - 1 would be negative and the cast would make it
        // a huge length.
        return run(std::span<char *const>(argv + 1, static_cast<std::size_t>(argc > 0 ? argc - 1 : 0)));
    } catch (const UsageError &error) {
        std::fprintf(stderr, "nb-identity: %s\nRun 'nb-identity --help' for the options.\n", error.what());
        return 2;
    } catch (const std::exception &error) {
        std::fprintf(stderr, "nb-identity: %s\n", error.what());
        return 1;
    }
}
