#pragma once

// Feeds fuzz input to the MDBP frame reader over a socket, frame after
// frame, and hands every payload to the decoders under test.
#include <libmdbp/frame.hpp>
#include <libtul/handles.hpp>

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <vector>

template <typename Decode>
void feed_mdbp_frames(const std::uint8_t *data, std::size_t size, mdbp::Side receiver, Decode decode) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        return;
    tul::UniqueFd reader(fds[0]), writer(fds[1]);
    // What one socket buffer takes without a reader on the other side.
    const std::size_t chunk = size < 200000 ? size : 200000;
    if (chunk && ::send(writer.get(), data, chunk, MSG_NOSIGNAL) < 0)
        return;
    writer.reset();
    std::vector<char> buffer;
    mdbp::Header header;
    while (mdbp::read_frame(reader.get(), receiver, header, buffer) == mdbp::ReadResult::ok)
        if (header.length)
            decode(buffer.data(), header.length);
}
