// Frames on a stream socket: a u32 little-endian body length, then the body.
// A reader takes exactly one frame and tells a clean end of the stream (at a
// frame boundary) from a frame cut short or one over the size limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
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
    Late,       // the frame was not whole by its deadline (a reader given one)
};

FrameResult ReadFrame(int fd, uint32_t limit, std::vector<uint8_t>* body);

// A body buffer a connection keeps for all its frames: it grows to the
// largest frame read and is never filled with zeros first.
class FrameBuffer {
public:
    std::span<const uint8_t> body() const { return {data_.get(), size_}; }
    // Room for `size` bytes, now the body's size; their contents are stale.
    uint8_t* Resize(size_t size);
    // Zeroes the body (it may have carried a key).
    void Wipe();

private:
    std::unique_ptr<uint8_t[]> data_;
    size_t capacity_ = 0;
    size_t size_ = 0;
};
FrameResult ReadFrame(int fd, uint32_t limit, FrameBuffer* body);

// One bound for a whole frame, however its bytes trickle in. `at` is when
// the frame must be whole; `standing` is the receive time-out the socket
// keeps between frames (SO_RCVTIMEO, which bounds each receive call on its
// own). A frame that arrives at once costs no more system calls than
// without a deadline: the socket's time-out is lowered only after a receive
// came back short, and restored once the frame is read.
struct FrameDeadline {
    std::chrono::steady_clock::time_point at;
    std::chrono::milliseconds standing;
};
FrameResult ReadFrame(int fd, uint32_t limit, FrameBuffer* body, const FrameDeadline& deadline);

// For a reader that puts a body's data where it belongs: a frame's length
// from its 4-byte little-endian prefix, then exactly `size` bytes (false
// when the stream ends or fails first).
uint32_t DecodeFrameLength(const uint8_t* prefix);
bool ReadExactly(int fd, void* data, size_t size);

// Makes the socket's send buffer hold a whole frame of `frameBytes`, so that
// a large frame goes in one system call and its reader drains it in one,
// instead of sender and reader waking each other for every buffer's worth
// (the default buffer is 208 KiB, a fifth of a 1 MiB transfer). Where the
// system's limit (net.core.wmem_max) is lower and the process may not pass
// it, the buffer stays as large as the limit allows; nothing fails.
void ReserveSendBuffer(int fd, size_t frameBytes);

// Sends one frame; false when the peer is gone. Never raises SIGPIPE.
bool WriteFrame(int fd, std::span<const uint8_t> body);
// Sends one frame whose body is `head` then `payload`, in one system call
// when the socket takes it all: the payload is never copied.
bool WriteFrame(int fd, std::span<const uint8_t> head, std::span<const uint8_t> payload);

}  // namespace marovel::protocol
