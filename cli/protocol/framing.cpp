// Reading and writing frames with the system calls, restarting after
// signals.
#include "cli/protocol/framing.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace marovel::protocol {
namespace {

// Reads exactly `size` bytes; returns the count read before an end of stream.
ssize_t ReadFully(int fd, uint8_t* data, size_t size)
{
    size_t done = 0;
    while (done < size) {
        ssize_t got = recv(fd, data + done, size - done, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return -1;
        }
        if (got == 0) {
            break;
        }
        done += static_cast<size_t>(got);
    }
    return static_cast<ssize_t>(done);
}

bool SendFully(int fd, const uint8_t* data, size_t size)
{
    size_t done = 0;
    while (done < size) {
        ssize_t sent = send(fd, data + done, size - done, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        done += static_cast<size_t>(sent);
    }
    return true;
}

}  // namespace

FrameResult ReadFrame(int fd, uint32_t limit, std::vector<uint8_t>* body)
{
    uint8_t prefix[4];
    ssize_t got = ReadFully(fd, prefix, sizeof(prefix));
    if (got < 0) {
        return FrameResult::Failed;
    }
    if (got == 0) {
        return FrameResult::Closed;
    }
    if (got < static_cast<ssize_t>(sizeof(prefix))) {
        return FrameResult::Truncated;
    }
    uint32_t length = static_cast<uint32_t>(prefix[0]) | (static_cast<uint32_t>(prefix[1]) << 8) |
                      (static_cast<uint32_t>(prefix[2]) << 16) | (static_cast<uint32_t>(prefix[3]) << 24);
    if (length > limit) {
        return FrameResult::Oversized;
    }
    if (length < 4) {
        // Read what was announced so the error reply is not lost in unread data.
        uint8_t scrap[4];
        if (length > 0 && ReadFully(fd, scrap, length) < static_cast<ssize_t>(length)) {
            return FrameResult::Truncated;
        }
        return FrameResult::Empty;
    }
    body->resize(length);
    got = ReadFully(fd, body->data(), length);
    if (got < 0) {
        return FrameResult::Failed;
    }
    if (got < static_cast<ssize_t>(length)) {
        return FrameResult::Truncated;
    }
    return FrameResult::Frame;
}

bool WriteFrame(int fd, std::span<const uint8_t> body)
{
    uint32_t length = static_cast<uint32_t>(body.size());
    uint8_t prefix[4] = {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
                         static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 24)};
    return SendFully(fd, prefix, sizeof(prefix)) && SendFully(fd, body.data(), body.size());
}

}  // namespace marovel::protocol
