// Frames on a stream socket: a u32 little-endian body length, then the body.
// A reader takes exactly one frame and tells a clean end of the stream (at a
// frame boundary) from a frame cut short or one over the size limit.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace marovel::protocol {

enum class FrameResult {
    Frame,      // *body holds a whole frame's body
    Closed,     // the peer closed between frames
    Truncated,  // the stream ended inside a frame
    Oversized,  // the announced length is above the limit (nothing more is read)
    Empty,      // a body shorter than its type and reserved fields (4 bytes)
    Failed,     // the socket failed (errno says why)
};

FrameResult ReadFrame(int fd, uint32_t limit, std::vector<uint8_t>* body);

// Sends one frame; false when the peer is gone. Never raises SIGPIPE.
bool WriteFrame(int fd, std::span<const uint8_t> body);

}  // namespace marovel::protocol
