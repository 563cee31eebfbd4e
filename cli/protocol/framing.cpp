// Reading and writing frames with the system calls, restarting after
// signals.
#include "cli/protocol/framing.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace marovel::protocol {
namespace {

// Reads exactly `size` bytes; returns the count read before an end of stream.
ssize_t ReadFully(int fd, uint8_t* data, size_t size)
{
    size_t done = 0;
    while (done < size) {
        ssize_t got = recv(fd, data + done, size - done, MSG_WAITALL);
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

}  // namespace

FrameResult ReadFrameLength(int fd, uint32_t limit, uint32_t* length)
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
    *length = static_cast<uint32_t>(prefix[0]) | (static_cast<uint32_t>(prefix[1]) << 8) |
              (static_cast<uint32_t>(prefix[2]) << 16) | (static_cast<uint32_t>(prefix[3]) << 24);
    return *length > limit ? FrameResult::Oversized : FrameResult::Frame;
}

bool ReadExactly(int fd, void* data, size_t size)
{
    return ReadFully(fd, static_cast<uint8_t*>(data), size) == static_cast<ssize_t>(size);
}

namespace {

// The body after its length prefix, into `store(length)`'s memory.
template <typename Store>
FrameResult ReadBody(int fd, uint32_t limit, Store&& store)
{
    uint32_t length = 0;
    FrameResult result = ReadFrameLength(fd, limit, &length);
    if (result != FrameResult::Frame) {
        return result;
    }
    if (length < 4) {
        // Read what was announced so the error reply is not lost in unread data.
        uint8_t scrap[4];
        if (length > 0 && ReadFully(fd, scrap, length) < static_cast<ssize_t>(length)) {
            return FrameResult::Truncated;
        }
        return FrameResult::Empty;
    }
    ssize_t got = ReadFully(fd, store(length), length);
    if (got < 0) {
        return FrameResult::Failed;
    }
    if (got < static_cast<ssize_t>(length)) {
        return FrameResult::Truncated;
    }
    return FrameResult::Frame;
}

}  // namespace

FrameResult ReadFrame(int fd, uint32_t limit, std::vector<uint8_t>* body)
{
    return ReadBody(fd, limit, [body](uint32_t length) {
        body->resize(length);
        return body->data();
    });
}

uint8_t* FrameBuffer::Resize(size_t size)
{
    if (size > capacity_) {
        Wipe();
        data_.reset(new uint8_t[size]);  // default-initialised: no zero fill
        capacity_ = size;
    }
    size_ = size;
    return data_.get();
}

void FrameBuffer::Wipe()
{
    if (size_ != 0) {
        explicit_bzero(data_.get(), size_);
    }
}

FrameResult ReadFrame(int fd, uint32_t limit, FrameBuffer* body)
{
    return ReadBody(fd, limit, [body](uint32_t length) { return body->Resize(length); });
}

void ReserveSendBuffer(int fd, size_t frameBytes)
{
    // The kernel doubles the value, which leaves room for its own overhead
    // on each buffer it queues.
    int bytes = static_cast<int>(frameBytes);
    // Past net.core.wmem_max where the process may (CAP_NET_ADMIN), else
    // up to it.
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof(bytes)) != 0) {
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes));
    }
}

bool WriteFrame(int fd, std::span<const uint8_t> body)
{
    return WriteFrame(fd, body, {});
}

bool WriteFrame(int fd, std::span<const uint8_t> head, std::span<const uint8_t> payload)
{
    uint32_t length = static_cast<uint32_t>(head.size() + payload.size());
    uint8_t prefix[4] = {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
                         static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 24)};
    iovec parts[3] = {{prefix, sizeof(prefix)},
                      {const_cast<uint8_t*>(head.data()), head.size()},
                      {const_cast<uint8_t*>(payload.data()), payload.size()}};
    size_t first = 0;
    int count = payload.empty() ? 2 : 3;
    while (first < static_cast<size_t>(count)) {
        msghdr message{};
        message.msg_iov = parts + first;
        message.msg_iovlen = static_cast<size_t>(count) - first;
        ssize_t sent = sendmsg(fd, &message, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        // Skip what went; a part sent in part continues where it stopped.
        size_t done = static_cast<size_t>(sent);
        while (first < static_cast<size_t>(count) && done >= parts[first].iov_len) {
            done -= parts[first].iov_len;
            ++first;
        }
        if (first < static_cast<size_t>(count)) {
            parts[first].iov_base = static_cast<uint8_t*>(parts[first].iov_base) + done;
            parts[first].iov_len -= done;
        }
    }
    return true;
}

}  // namespace marovel::protocol
