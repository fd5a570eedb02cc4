#pragma once

#include <libtul/handles.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace mdbp {

inline constexpr std::size_t kHeaderSize = 6;
inline constexpr std::uint8_t kVersion = 0x01;
inline constexpr std::uint32_t kTooLong = 0xFFFFFFFFu;

// After a header error the version and type hold what was read.
struct Header {
    std::uint8_t version = 0;
    std::uint8_t type = 0;
    std::uint32_t length = 0;
};

enum class HeaderError { none, version, type, too_long };
enum class Side { client, server };

void encode_header(std::uint8_t type, std::uint32_t length, std::uint8_t out[kHeaderSize]);
// Events are known only at the client, which is the only side receiving them.
HeaderError decode_header(const std::uint8_t in[kHeaderSize], Side receiver, Header &header);
bool known_type(std::uint8_t type, Side receiver);
// "Unknown" for codes outside the protocol.
const char *packet_name(std::uint8_t type);
// The response code of a request code the client may send.
std::optional<std::uint8_t> response_for(std::uint8_t request);

// A JSON payload: null for a text that is not exactly one JSON value.
tul::JsonPtr parse_payload(const char *text, std::size_t length);

enum class ReadResult { ok, closed, timeout, io_error, protocol_error, no_memory };

// Reads one frame from a socket with a receive time-out. The payload is
// NUL-terminated in buffer (which is reused and grows only as bytes arrive).
ReadResult read_frame(int fd, Side receiver, Header &header, std::vector<char> &buffer, int *err = nullptr);

// Writes header and payload, looping over short writes; false with errno set.
bool write_frame(int fd, std::uint8_t type, std::string_view payload);

} // namespace mdbp
