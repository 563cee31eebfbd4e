// Reading and writing frames with the system calls, restarting after
// signals.
#include "cli/protocol/framing.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cli/image/secret_bytes.h"

namespace marovel::protocol {
namespace {

// A reader's deadline, and the receive time-out it has left on the socket.
class Bound {
public:
    explicit Bound(const FrameDeadline* deadline) : deadline_(deadline)
    {
        if (deadline_ != nullptr) {
            set_ = deadline_->standing;
        }
    }
    ~Bound() = default;
    Bound(const Bound&) = delete;
    Bound& operator=(const Bound&) = delete;

    bool bounded() const { return deadline_ != nullptr; }

    // Before a receive: false when the deadline has passed; else the
    // socket's time-out no longer reaches past it. Lowered only when it
    // would overshoot by more than a little, so a frame that comes at once
    // never pays for the setsockopt.
    bool Narrow(int fd)
    {
        if (deadline_ == nullptr) {
            return true;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_->at -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        if (left + kSlack < set_) {
            Set(fd, left);
        }
        return true;
    }

    // After the frame: the socket's time-out as it was.
    void Restore(int fd)
    {
        if (deadline_ != nullptr && set_ != deadline_->standing) {
            Set(fd, deadline_->standing);
        }
    }

private:
    static constexpr std::chrono::milliseconds kSlack{20};

    void Set(int fd, std::chrono::milliseconds timeout)
    {
        timeval value{static_cast<time_t>(timeout.count() / 1000),
                      static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof(value));
        set_ = timeout;
    }

    const FrameDeadline* deadline_;
    std::chrono::milliseconds set_{0};
};

constexpr ssize_t kLate = -2;

// Reads exactly `size` bytes; returns the count read before an end of
// stream, -1 when the socket fails, kLate when a bounded read passes its
// deadline. A receive with MSG_WAITALL comes back short only on a signal,
// a time-out or the end of the stream, so the deadline is looked at only
// then, and before the first receive.
ssize_t ReadFully(int fd, uint8_t* data, size_t size, Bound* bound)
{
    size_t done = 0;
    while (done < size) {
        if (!bound->Narrow(fd)) {
            return kLate;
        }
        ssize_t got = recv(fd, data + done, size - done, MSG_WAITALL);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 && bound->bounded() && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            continue;  // the narrowed time-out ran out: Narrow says late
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

FrameResult ReadLength(int fd, uint32_t limit, uint32_t* length, Bound* bound)
{
    uint8_t prefix[4];
    ssize_t got = ReadFully(fd, prefix, sizeof(prefix), bound);
    if (got == kLate) {
        return FrameResult::Late;
    }
    if (got < 0) {
        return FrameResult::Failed;
    }
    if (got == 0) {
        return FrameResult::Closed;
    }
    if (got < static_cast<ssize_t>(sizeof(prefix))) {
        return FrameResult::Truncated;
    }
    *length = DecodeFrameLength(prefix);
    return *length > limit ? FrameResult::Oversized : FrameResult::Frame;
}

}  // namespace

uint32_t DecodeFrameLength(const uint8_t* prefix)
{
    return static_cast<uint32_t>(prefix[0]) | (static_cast<uint32_t>(prefix[1]) << 8) |
           (static_cast<uint32_t>(prefix[2]) << 16) | (static_cast<uint32_t>(prefix[3]) << 24);
}

bool ReadExactly(int fd, void* data, size_t size)
{
    Bound unbounded(nullptr);
    return ReadFully(fd, static_cast<uint8_t*>(data), size, &unbounded) == static_cast<ssize_t>(size);
}

namespace {

// The body after its length prefix, into `store(length)`'s memory.
template <typename Store>
FrameResult ReadBody(int fd, uint32_t limit, Bound* bound, Store&& store)
{
    uint32_t length = 0;
    FrameResult result = ReadLength(fd, limit, &length, bound);
    if (result != FrameResult::Frame) {
        return result;
    }
    if (length < 4) {
        // Read what was announced so the error reply is not lost in unread data.
        uint8_t scrap[4];
        ssize_t got = length > 0 ? ReadFully(fd, scrap, length, bound) : 0;
        if (got == kLate) {
            return FrameResult::Late;
        }
        if (got < static_cast<ssize_t>(length)) {
            return FrameResult::Truncated;
        }
        return FrameResult::Empty;
    }
    ssize_t got = ReadFully(fd, store(length), length, bound);
    if (got == kLate) {
        return FrameResult::Late;
    }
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
    Bound unbounded(nullptr);
    return ReadBody(fd, limit, &unbounded, [body](uint32_t length) {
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
        image::Wipe(data_.get(), size_);
    }
}

FrameResult ReadFrame(int fd, uint32_t limit, FrameBuffer* body)
{
    Bound unbounded(nullptr);
    return ReadBody(fd, limit, &unbounded, [body](uint32_t length) { return body->Resize(length); });
}

FrameResult ReadFrame(int fd, uint32_t limit, FrameBuffer* body, const FrameDeadline& deadline)
{
    Bound bound(&deadline);
    FrameResult result = ReadBody(fd, limit, &bound, [body](uint32_t length) { return body->Resize(length); });
    bound.Restore(fd);
    return result;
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
