// Encoding and decoding the daemon protocol's messages.
#include "cli/protocol/messages.h"

#include <algorithm>

#include "cli/protocol/wire_codec.h"

namespace marovel::protocol {
namespace {

uint16_t Code(MessageType type, bool reply)
{
    uint16_t code = static_cast<uint16_t>(type);
    return reply ? static_cast<uint16_t>(code | kReplyBit) : code;
}

WireWriter Start(MessageType type, bool reply, size_t fieldBytes = 64)
{
    WireWriter writer;
    writer.Reserve(4 + fieldBytes);
    writer.U16(Code(type, reply));
    writer.U16(0);
    return writer;
}

// Checks the type and skips the reserved field; the reader then holds the
// type's own fields.
bool Begin(WireReader& reader, MessageType type, bool reply)
{
    uint16_t code = reader.U16();
    reader.U16();  // reserved: ignored on input
    return reader.ok() && code == Code(type, reply);
}

std::span<const uint8_t> Bytes(const std::vector<uint8_t>& data)
{
    return {data.data(), data.size()};
}

std::vector<uint8_t> Copy(std::span<const uint8_t> data)
{
    return std::vector<uint8_t>(data.begin(), data.end());
}

}  // namespace

std::optional<uint16_t> BodyType(std::span<const uint8_t> body)
{
    if (body.size() < 2) {
        return std::nullopt;
    }
    return static_cast<uint16_t>(body[0] | (body[1] << 8));
}

// --- Hello -----------------------------------------------------------------

std::vector<uint8_t> Encode(const HelloRequest& message)
{
    WireWriter w = Start(MessageType::Hello, false);
    w.U32(message.magic);
    w.U16(message.minVersion);
    w.U16(message.maxVersion);
    return std::move(w.bytes());
}

bool Decode(std::span<const uint8_t> body, HelloRequest* message)
{
    WireReader r(body);
    if (!Begin(r, MessageType::Hello, false)) {
        return false;
    }
    message->magic = r.U32();
    message->minVersion = r.U16();
    message->maxVersion = r.U16();
    return r.Finished();
}

std::vector<uint8_t> Encode(const HelloReply& message)
{
    WireWriter w = Start(MessageType::Hello, true);
    w.U16(message.version);
    w.U16(0);
    w.U32(message.uid);
    w.U32(message.gid);
    w.U8(static_cast<uint8_t>(message.kind));
    w.String(message.name);
    w.U32(message.maxTransfer);
    return std::move(w.bytes());
}

bool Decode(std::span<const uint8_t> body, HelloReply* message)
{
    WireReader r(body);
    if (!Begin(r, MessageType::Hello, true)) {
        return false;
    }
    message->version = r.U16();
    r.U16();
    message->uid = r.U32();
    message->gid = r.U32();
    uint8_t kind = r.U8();
    if (kind > static_cast<uint8_t>(PeerKind::User)) {
        return false;
    }
    message->kind = static_cast<PeerKind>(kind);
    message->name = r.String(kMaxString);
    message->maxTransfer = r.U32();
    return r.Finished();
}

// --- Open ------------------------------------------------------------------

std::vector<uint8_t> Encode(const OpenRequest& message)
{
    WireWriter w = Start(MessageType::Open, false);
    w.U32(message.access);
    w.U32(message.shareAccess);
    w.String(message.path);
    return std::move(w.bytes());
}

bool Decode(std::span<const uint8_t> body, OpenRequest* message)
{
    WireReader r(body);
    if (!Begin(r, MessageType::Open, false)) {
        return false;
    }
    message->access = r.U32();
    message->shareAccess = r.U32();
    message->path = r.String(kMaxString);
    return r.Finished();
}

std::vector<uint8_t> Encode(const OpenReply& message)
{
    WireWriter w = Start(MessageType::Open, true);
    w.U32(message.status);
    w.U64(message.handle);
    return std::move(w.bytes());
}

bool Decode(std::span<const uint8_t> body, OpenReply* message)
{
    WireReader r(body);
    if (!Begin(r, MessageType::Open, true)) {
        return false;
    }
    message->status = r.U32();
    message->handle = r.U64();
    return r.Finished();
}

// --- DeviceControl -----------------------------------------------------------

std::vector<uint8_t> Encode(const DeviceControlRequest& message)
{
    WireWriter w = Start(MessageType::DeviceControl, false, 20 + message.input.size());
    w.U64(message.handle);
    w.U32(message.code);
    w.U32(message.outputLength);
    w.Blob(Bytes(message.input));
    return std::move(w.bytes());
}

bool Decode(std::span<const uint8_t> body, DeviceControlRequest* message)
{
    WireReader r(body);
    if (!Begin(r, MessageType::DeviceControl, false)) {
        return false;
    }
    message->handle = r.U64();
    message->code = r.U32();
    message->outputLength = r.U32();
    message->input = Copy(r.Blob(kMaxTransfer));
    return r.Finished() && message->outputLength <= kMaxTransfer;
}

std::vector<uint8_t> Encode(const DeviceControlReply& message)
{
    WireWriter w = Start(MessageType::DeviceControl, true, 16 + message.output.size());
    w.U32(message.status);
    w.U64(message.information);
    w.Blob(Bytes(message.output));
    return std::move(w.bytes());
}

bool Decode(std::span<const uint8_t> body, DeviceControlReply* message)
{
    WireReader r(body);
    if (!Begin(r, MessageType::DeviceControl, true)) {
        return false;
    }
    message->status = r.U32();
    message->information = r.U64();
    message->output = Copy(r.Blob(kMaxTransfer));
    return r.Finished();
}

// --- Read ------------------------------------------------------------------

std::vector<uint8_t> Encode(const ReadRequest& message)
{
    WireWriter w = Start(MessageType::Read, false);
    w.U64(message.handle);
    w.U64(message.offset);
    w.U32(message.length);
    return std::move(w.bytes());
}

bool Decode(std::span<const uint8_t> body, ReadRequest* message)
{
    WireReader r(body);
    if (!Begin(r, MessageType::Read, false)) {
        return false;
    }
    message->handle = r.U64();
    message->offset = r.U64();
    message->length = r.U32();
    return r.Finished() && message->length <= kMaxTransfer;
}

std::vector<uint8_t> Encode(const ReadReply& message)
{
    WireWriter w = Start(MessageType::Read, true, 16 + message.data.size());
    w.U32(message.status);
    w.U64(message.information);
    w.Blob(Bytes(message.data));
    return std::move(w.bytes());
}

bool Decode(std::span<const uint8_t> body, ReadReply* message)
{
    WireReader r(body);
    if (!Begin(r, MessageType::Read, true)) {
        return false;
    }
    message->status = r.U32();
    message->information = r.U64();
    message->data = Copy(r.Blob(kMaxTransfer));
    return r.Finished();
}

// --- Write -----------------------------------------------------------------

std::vector<uint8_t> Encode(const WriteRequest& message)
{
    WireWriter w = Start(MessageType::Write, false, 20 + message.data.size());
    w.U64(message.handle);
    w.U64(message.offset);
    w.Blob(Bytes(message.data));
    return std::move(w.bytes());
}

bool Decode(std::span<const uint8_t> body, WriteRequest* message)
{
    WireReader r(body);
    if (!Begin(r, MessageType::Write, false)) {
        return false;
    }
    message->handle = r.U64();
    message->offset = r.U64();
    message->data = Copy(r.Blob(kMaxTransfer));
    return r.Finished();
}

std::vector<uint8_t> Encode(const WriteReply& message)
{
    WireWriter w = Start(MessageType::Write, true);
    w.U32(message.status);
    w.U64(message.information);
    return std::move(w.bytes());
}

bool Decode(std::span<const uint8_t> body, WriteReply* message)
{
    WireReader r(body);
    if (!Begin(r, MessageType::Write, true)) {
        return false;
    }
    message->status = r.U32();
    message->information = r.U64();
    return r.Finished();
}

// --- The data path's heads --------------------------------------------------

namespace {

template <size_t N>
std::array<uint8_t, N> Head(const WireWriter& writer)
{
    std::array<uint8_t, N> head{};
    const std::vector<uint8_t>& bytes = const_cast<WireWriter&>(writer).bytes();
    std::copy(bytes.begin(), bytes.end(), head.begin());
    return head;
}

}  // namespace

WriteRequestHead EncodeWriteRequestHead(uint64_t handle, uint64_t offset, uint32_t count)
{
    WireWriter w = Start(MessageType::Write, false, kWriteRequestHead);
    w.U64(handle);
    w.U64(offset);
    w.U32(count);
    return Head<kWriteRequestHead>(w);
}

ReadReplyHead EncodeReadReplyHead(uint32_t status, uint64_t information, uint32_t count)
{
    WireWriter w = Start(MessageType::Read, true, kReadReplyHead);
    w.U32(status);
    w.U64(information);
    w.U32(count);
    return Head<kReadReplyHead>(w);
}

bool DecodeReadReplyHead(std::span<const uint8_t> head, uint32_t* status, uint64_t* information, uint32_t* count)
{
    WireReader r(head);
    if (!Begin(r, MessageType::Read, true)) {
        return false;
    }
    *status = r.U32();
    *information = r.U64();
    *count = r.U32();
    return r.Finished() && *count <= kMaxTransfer;
}

bool Decode(std::span<const uint8_t> body, WriteRequestView* message)
{
    WireReader r(body);
    if (!Begin(r, MessageType::Write, false)) {
        return false;
    }
    message->handle = r.U64();
    message->offset = r.U64();
    message->data = r.Blob(kMaxTransfer);
    return r.Finished();
}

// --- Close -----------------------------------------------------------------

std::vector<uint8_t> Encode(const CloseRequest& message)
{
    WireWriter w = Start(MessageType::Close, false);
    w.U64(message.handle);
    return std::move(w.bytes());
}

bool Decode(std::span<const uint8_t> body, CloseRequest* message)
{
    WireReader r(body);
    if (!Begin(r, MessageType::Close, false)) {
        return false;
    }
    message->handle = r.U64();
    return r.Finished();
}

std::vector<uint8_t> Encode(const CloseReply& message)
{
    WireWriter w = Start(MessageType::Close, true);
    w.U32(message.status);
    return std::move(w.bytes());
}

bool Decode(std::span<const uint8_t> body, CloseReply* message)
{
    WireReader r(body);
    if (!Begin(r, MessageType::Close, true)) {
        return false;
    }
    message->status = r.U32();
    return r.Finished();
}

// --- Flush -----------------------------------------------------------------

std::vector<uint8_t> Encode(const FlushRequest& message)
{
    WireWriter w = Start(MessageType::Flush, false);
    w.U64(message.handle);
    return std::move(w.bytes());
}

bool Decode(std::span<const uint8_t> body, FlushRequest* message)
{
    WireReader r(body);
    if (!Begin(r, MessageType::Flush, false)) {
        return false;
    }
    message->handle = r.U64();
    return r.Finished();
}

std::vector<uint8_t> Encode(const FlushReply& message)
{
    WireWriter w = Start(MessageType::Flush, true);
    w.U32(message.status);
    return std::move(w.bytes());
}

bool Decode(std::span<const uint8_t> body, FlushReply* message)
{
    WireReader r(body);
    if (!Begin(r, MessageType::Flush, true)) {
        return false;
    }
    message->status = r.U32();
    return r.Finished();
}

// --- ListMounts ----------------------------------------------------------------

std::vector<uint8_t> EncodeListMountsRequest()
{
    return std::move(Start(MessageType::ListMounts, false).bytes());
}

bool DecodeListMountsRequest(std::span<const uint8_t> body)
{
    WireReader r(body);
    return Begin(r, MessageType::ListMounts, false) && r.Finished();
}

namespace {

enum MountFlag : uint8_t { kReadOnly = 1, kEncrypted = 2, kSizeKnown = 4, kRecorded = 8, kWithheld = 16 };

}  // namespace

std::vector<uint8_t> Encode(const ListMountsReply& message)
{
    WireWriter w = Start(MessageType::ListMounts, true);
    w.U32(static_cast<uint32_t>(message.mounts.size()));
    for (const MountRecord& mount : message.mounts) {
        w.String(mount.mountPoint);
        w.String(mount.device);
        w.String(mount.image);
        w.U64(mount.size);
        w.U8(static_cast<uint8_t>((mount.readOnly ? kReadOnly : 0) | (mount.encrypted ? kEncrypted : 0) |
                                  (mount.sizeKnown ? kSizeKnown : 0) | (mount.recorded ? kRecorded : 0) |
                                  (mount.withheld ? kWithheld : 0)));
        w.U32(mount.ownerUid);
        w.String(mount.ownerName);
        w.U32(mount.openHandles);
        w.U32(mount.sessionUid);
        w.U64(mount.dataOffset);
        w.U64(mount.dataLength);
        w.U8(static_cast<uint8_t>(mount.keySource));
        w.U64(mount.mountedAt);
    }
    return std::move(w.bytes());
}

bool Decode(std::span<const uint8_t> body, ListMountsReply* message)
{
    WireReader r(body);
    if (!Begin(r, MessageType::ListMounts, true)) {
        return false;
    }
    uint32_t count = r.U32();
    if (count > kMaxRecords) {
        return false;
    }
    message->mounts.clear();
    for (uint32_t i = 0; i < count && r.ok(); ++i) {
        MountRecord mount;
        mount.mountPoint = r.String(kMaxString);
        mount.device = r.String(kMaxString);
        mount.image = r.String(kMaxString);
        mount.size = r.U64();
        uint8_t flags = r.U8();
        mount.readOnly = (flags & kReadOnly) != 0;
        mount.encrypted = (flags & kEncrypted) != 0;
        mount.sizeKnown = (flags & kSizeKnown) != 0;
        mount.recorded = (flags & kRecorded) != 0;
        mount.withheld = (flags & kWithheld) != 0;
        mount.ownerUid = r.U32();
        mount.ownerName = r.String(kMaxString);
        mount.openHandles = r.U32();
        mount.sessionUid = r.U32();
        mount.dataOffset = r.U64();
        mount.dataLength = r.U64();
        uint8_t source = r.U8();
        mount.keySource = source <= static_cast<uint8_t>(KeySource::KeyFile) ? static_cast<KeySource>(source)
                                                                             : KeySource::Unknown;
        mount.mountedAt = r.U64();
        message->mounts.push_back(std::move(mount));
    }
    return r.Finished();
}

// --- Holders -----------------------------------------------------------------

std::vector<uint8_t> Encode(const HoldersRequest& message)
{
    WireWriter w = Start(MessageType::Holders, false);
    w.String(message.path);
    return std::move(w.bytes());
}

bool Decode(std::span<const uint8_t> body, HoldersRequest* message)
{
    WireReader r(body);
    if (!Begin(r, MessageType::Holders, false)) {
        return false;
    }
    message->path = r.String(kMaxString);
    return r.Finished();
}

std::vector<uint8_t> Encode(const HoldersReply& message)
{
    WireWriter w = Start(MessageType::Holders, true);
    w.U32(static_cast<uint32_t>(message.holders.size()));
    for (const Holder& holder : message.holders) {
        w.U32(holder.pid);
        w.U32(holder.uid);
        w.String(holder.user);
        w.U32(holder.handles);
    }
    return std::move(w.bytes());
}

bool Decode(std::span<const uint8_t> body, HoldersReply* message)
{
    WireReader r(body);
    if (!Begin(r, MessageType::Holders, true)) {
        return false;
    }
    uint32_t count = r.U32();
    if (count > kMaxRecords) {
        return false;
    }
    message->holders.clear();
    for (uint32_t i = 0; i < count && r.ok(); ++i) {
        Holder holder;
        holder.pid = r.U32();
        holder.uid = r.U32();
        holder.user = r.String(kMaxString);
        holder.handles = r.U32();
        message->holders.push_back(std::move(holder));
    }
    return r.Finished();
}

// --- Error -----------------------------------------------------------------

std::vector<uint8_t> Encode(const ErrorMessage& message)
{
    WireWriter w;
    w.U16(static_cast<uint16_t>(MessageType::Error));
    w.U16(0);
    w.U32(message.status);
    w.String(message.message);
    return std::move(w.bytes());
}

bool Decode(std::span<const uint8_t> body, ErrorMessage* message)
{
    WireReader r(body);
    uint16_t code = r.U16();
    r.U16();
    if (!r.ok() || code != static_cast<uint16_t>(MessageType::Error)) {
        return false;
    }
    message->status = r.U32();
    message->message = r.String(kMaxString);
    return r.Finished();
}

}  // namespace marovel::protocol
