// The daemon protocol's messages: one description of each message's fields,
// in wire order, that encoding and decoding both walk
// (cli/protocol/field_walkers.h).
#include "cli/protocol/messages.h"

#include <concepts>
#include <type_traits>

#include "cli/protocol/field_walkers.h"

namespace marovel::protocol {

// --- The descriptions ----------------------------------------------------------
//
// Each is found by argument-dependent lookup from the walkers, so they live
// in this namespace; nothing outside this file names them.

template <typename Walk>
void Fields(Walk& walk, typename Walk::template In<HelloRequest>& m)
{
    // The request form of the type, which for Hello puts 1 on the wire; the reply below passes
    // true and gets 0x8001, so neither side can take one for the other.
    walk.Type(MessageType::Hello, false);
    // Goes out low byte first, so 0x4C56524D appears as 4D 52 56 4C, the letters in reading order.
    walk.U32(m.magic);
    walk.U16(m.minVersion);
    walk.U16(m.maxVersion);
}

template <typename Walk>
void Fields(Walk& walk, typename Walk::template In<HelloReply>& m)
{
    walk.Type(MessageType::Hello, true);
    walk.U16(m.version);
    // Pads the two bytes after the version, so that uid starts at byte 8 of the body: type,
    // reserved, version and this are two bytes each. Dropping it would shift every later field.
    walk.Reserved16();
    walk.U32(m.uid);
    walk.U32(m.gid);
    // PeerKind::User is the highest value the enum names; a kind added after it needs this bound
    // raised as well.
    walk.Enum(m.kind, PeerKind::User, false);
    walk.String(m.name, kMaxString);
    walk.U32(m.maxTransfer);
}

template <typename Walk>
void Fields(Walk& walk, typename Walk::template In<OpenRequest>& m)
{
    walk.Type(MessageType::Open, false);
    walk.U32(m.access);
    walk.U32(m.shareAccess);
    walk.String(m.path, kMaxString);
}

template <typename Walk>
void Fields(Walk& walk, typename Walk::template In<OpenReply>& m)
{
    walk.Type(MessageType::Open, true);
    walk.U32(m.status);
    walk.U64(m.handle);
}

// Whether its input is copied out (DeviceControlRequest) or stays where it
// is (DeviceControlRequestView).
template <typename Walk, typename M>
requires std::same_as<std::remove_const_t<M>, DeviceControlRequest> ||
    std::same_as<std::remove_const_t<M>, DeviceControlRequestView>
void Fields(Walk& walk, M& m)
{
    walk.Type(MessageType::DeviceControl, false);
    walk.U64(m.handle);
    walk.U32(m.code);
    // The limit applies to what the caller wants back, not only to what it sends: 1048576 is
    // accepted, 1048577 is over the limit and fails the decoding.
    walk.U32Upto(m.outputLength, kMaxTransfer);
    // Encoder and decoder take this branch by the version they were given, so both ends must pass
    // the one Hello settled. For versions 1 and 2 nothing is read here and the message keeps what
    // it held before the call, which is Default and Unknown in a fresh one.
    if (walk.version() >= 3) {
        // A mode this version does not name is malformed, not a guess.
        walk.Enum(m.cacheMode, CacheMode::Writeback, false);
        walk.Enum(m.keySource, kLastKeySource, false);
    }
    // Wire order is the order of these calls, not of the struct's members: the input is declared
    // before the two modes but travels after them.
    walk.Blob(m.input, kMaxTransfer);
}

template <typename Walk>
void Fields(Walk& walk, typename Walk::template In<DeviceControlReply>& m)
{
    walk.Type(MessageType::DeviceControl, true);
    walk.U32(m.status);
    walk.U64(m.information);
    // The output carries its own byte count, so a decoder takes its length from there and not from
    // the information field.
    walk.Blob(m.output, kMaxTransfer);
}

template <typename Walk>
void Fields(Walk& walk, typename Walk::template In<ReadRequest>& m)
{
    walk.Type(MessageType::Read, false);
    walk.U64(m.handle);
    walk.U64(m.offset);
    // A read is bounded when it is asked for, so that the data it calls for stays within the limit
    // its reply's blob has.
    walk.U32Upto(m.length, kMaxTransfer);
}

// The reply's head (EncodeReadReplyHead) is these fields up to the data's
// byte count.
template <typename Walk>
void Fields(Walk& walk, typename Walk::template In<ReadReply>& m)
{
    walk.Type(MessageType::Read, true);
    walk.U32(m.status);
    walk.U64(m.information);
    // The data must stay the last field: the head is sent on its own with the payload straight
    // after it, and a field added behind the data would fall outside both.
    walk.Blob(m.data, kMaxTransfer);
}

// A Write request whether its data is copied out (WriteRequest) or stays in
// the body it arrived in (WriteRequestView); its head (EncodeWriteRequestHead)
// is these fields up to the data's byte count.
template <typename Walk, typename M>
requires std::same_as<std::remove_const_t<M>, WriteRequest> || std::same_as<std::remove_const_t<M>, WriteRequestView>
void Fields(Walk& walk, M& m)
{
    walk.Type(MessageType::Write, false);
    walk.U64(m.handle);
    walk.U64(m.offset);
    // Last for the same reason as in the Read reply: the caller's buffer follows the 24-byte head
    // directly on the wire.
    walk.Blob(m.data, kMaxTransfer);
}

template <typename Walk>
void Fields(Walk& walk, typename Walk::template In<WriteReply>& m)
{
    walk.Type(MessageType::Write, true);
    walk.U32(m.status);
    walk.U64(m.information);
}

template <typename Walk>
void Fields(Walk& walk, typename Walk::template In<CloseRequest>& m)
{
    walk.Type(MessageType::Close, false);
    walk.U64(m.handle);
}

template <typename Walk>
void Fields(Walk& walk, typename Walk::template In<CloseReply>& m)
{
    walk.Type(MessageType::Close, true);
    walk.U32(m.status);
}

template <typename Walk>
void Fields(Walk& walk, typename Walk::template In<FlushRequest>& m)
{
    // Flush and Close requests have the same layout, a type and a handle; only the type keeps a
    // body of one from decoding as the other.
    walk.Type(MessageType::Flush, false);
    walk.U64(m.handle);
}

template <typename Walk>
void Fields(Walk& walk, typename Walk::template In<FlushReply>& m)
{
    walk.Type(MessageType::Flush, true);
    walk.U32(m.status);
}

template <typename Walk>
void Fields(Walk& walk, typename Walk::template In<ListMountsRequest>& m)
{
    walk.Type(MessageType::ListMounts, false);
    // A version-1 body ends after its type and reserved fields, so reading an index there would
    // run past the end.
    if (walk.version() >= 2) {
        walk.U32(m.first);
    }
}

// The key source as a record of `version` carries it: version 2 names only
// 0 to 3, and gets what the daemon would have seen in the image (a header in
// it, or none).
static KeySource KeySourceIn(KeySource source, uint16_t version)
{
    // From version 3 every value has a name on the wire and passes unchanged.
    if (version >= 3) {
        return source;
    }
    // For version 2, 4 becomes 2 because the image still has a header, while 5 and 6 become 3
    // because their header lies outside the image. 0 to 3 stay as they are. A new KeySource value
    // falls to the default and would go out unmapped, so it needs a case here.
    switch (source) {
    case KeySource::KeyFileHeader: return KeySource::PassphraseHeader;
    case KeySource::PassphraseHeaderFile:
    case KeySource::KeyFileHeaderFile: return KeySource::KeyFile;
    default: return source;
    }
}

// A record of the ListMounts reply. Version 1's record ends at sessionUid.
template <typename Walk>
void Fields(Walk& walk, typename Walk::template In<MountRecord>& m)
{
    // A record has no type field: it is only walked inside a ListMounts reply, whose own
    // description wrote the type.
    walk.String(m.mountPoint, kMaxString);
    walk.String(m.device, kMaxString);
    walk.String(m.image, kMaxString);
    walk.U64(m.size);
    walk.Bits(m.readOnly, m.encrypted, m.sizeKnown, m.recorded, m.withheld);  // flags 1, 2, 4, 8, 16
    walk.U32(m.ownerUid);
    walk.String(m.ownerName, kMaxString);
    walk.U32(m.openHandles);
    walk.U32(m.sessionUid);
    // Everything above this line is version 1's layout and is fixed; a new field belongs behind a
    // check for a newer version, at the end of the record.
    if (walk.version() < 2) {
        return;
    }
    walk.U64(m.dataOffset);
    walk.U64(m.dataLength);
    // A const record means it is being encoded, a mutable one that it is being decoded. The
    // reference has to be stripped first, since is_const is false for any reference type.
    if constexpr (std::is_const_v<std::remove_reference_t<decltype(m)>>) {
        // Encoding converts the value on its way out and leaves the caller's record alone. The
        // converted value is a temporary, which a decoder could not store into; hence the two
        // branches.
        walk.Enum(KeySourceIn(m.keySource, walk.version()), kLastKeySource, true);
    } else {
        // The bound is the highest value the version names: 3 for version 2, 6 from version 3.
        walk.Enum(m.keySource, walk.version() >= 3 ? kLastKeySource : KeySource::KeyFile, true);
    }
    walk.U64(m.mountedAt);
    if (walk.version() < 3) {
        return;
    }
    walk.Enum(m.cacheMode, CacheMode::Writeback, true);
}

template <typename Walk>
void Fields(Walk& walk, typename Walk::template In<ListMountsReply>& m)
{
    walk.Type(MessageType::ListMounts, true);
    walk.Records(m.mounts, kMaxRecords);
    // The total follows the records, so a version-1 reply ends right after its last record.
    if (walk.version() >= 2) {
        walk.U32(m.total);
    }
}

template <typename Walk>
void Fields(Walk& walk, typename Walk::template In<HoldersRequest>& m)
{
    walk.Type(MessageType::Holders, false);
    walk.String(m.path, kMaxString);
}

// A record of the Holders reply.
template <typename Walk>
void Fields(Walk& walk, typename Walk::template In<Holder>& m)
{
    walk.U32(m.pid);
    walk.U32(m.uid);
    walk.String(m.user, kMaxString);
    walk.U32(m.handles);
}

template <typename Walk>
void Fields(Walk& walk, typename Walk::template In<HoldersReply>& m)
{
    walk.Type(MessageType::Holders, true);
    // Unlike the mount listing this reply has no pages and no total, so kMaxRecords bounds all the
    // holders one reply can name.
    walk.Records(m.holders, kMaxRecords);
}

// The Error message is no reply: its type is 0xFFFF whatever was asked.
template <typename Walk>
void Fields(Walk& walk, typename Walk::template In<ErrorMessage>& m)
{
    // 0xFFFF already has bit 15 set, so that bit alone does not prove a body to be a reply;
    // compare with the Error type first.
    walk.Type(MessageType::Error, false);
    walk.U32(m.status);
    walk.String(m.message, kMaxString);
}

// --- Encoding and decoding by the descriptions ---------------------------------------

namespace {

// Walks the description twice, once to measure and once to write. Messages whose layout never
// changes leave the version at its default, since their descriptions do not ask for it.
template <typename M>
std::vector<uint8_t> EncodeBody(const M& message, uint16_t version = kProtocolVersion)
{
    walk::Sizer sizer(version);
    Fields(sizer, message);
    // Both walkers must get the same version, or the measured size would not match the fields
    // written.
    walk::Writer writer(sizer.size(), version);
    Fields(writer, message);
    // The bytes belong to the local writer; without the move the return would copy the whole body,
    // up to a megabyte of payload.
    return std::move(writer.bytes());
}

// The descriptions return nothing, so a failure on the way shows only in the reader's final
// answer. On false the message may be partly filled and must not be used.
template <typename M>
bool DecodeBody(std::span<const uint8_t> body, M* message, uint16_t version = kProtocolVersion)
{
    walk::Reader reader(body, version);
    Fields(reader, *message);
    return reader.Finished();
}

// Encodes a message up to its data's byte count. The message is passed with empty data and the
// real count comes separately, because the payload stays in the caller's buffer.
template <size_t N, typename M>
std::array<uint8_t, N> EncodeHead(const M& message, uint32_t count)
{
    walk::HeadWriter writer(N, count);
    Fields(writer, message);
    std::array<uint8_t, N> head{};
    // The copy's length comes from the writer, not from N, so N must match the description: a
    // field added to Write requests or Read replies has to be added to kWriteRequestHead or
    // kReadReplyHead too.
    std::copy(writer.bytes().begin(), writer.bytes().end(), head.begin());
    return head;
}

}  // namespace

// Lets a receiver choose a decoder before decoding. The value is raw: the reply bit is still in
// it, and it may be a number MessageType does not name.
std::optional<uint16_t> BodyType(std::span<const uint8_t> body)
{
    if (body.size() < 2) {
        return std::nullopt;
    }
    // Low byte first: 01 80 gives 0x8001, the reply to Hello.
    return static_cast<uint16_t>(body[0] | (body[1] << 8));
}

// Hello is sent before any version is settled, so its layout must stay the same in every version.
std::vector<uint8_t> Encode(const HelloRequest& message)
{
    return EncodeBody(message);
}
std::vector<uint8_t> Encode(const HelloReply& message)
{
    return EncodeBody(message);
}
std::vector<uint8_t> Encode(const OpenRequest& message)
{
    return EncodeBody(message);
}
std::vector<uint8_t> Encode(const OpenReply& message)
{
    return EncodeBody(message);
}
std::vector<uint8_t> Encode(const DeviceControlRequest& message, uint16_t version)
{
    return EncodeBody(message, version);
}
std::vector<uint8_t> Encode(const DeviceControlRequestView& message, uint16_t version)
{
    return EncodeBody(message, version);
}
std::vector<uint8_t> Encode(const DeviceControlReply& message)
{
    return EncodeBody(message);
}
std::vector<uint8_t> Encode(const ReadRequest& message)
{
    return EncodeBody(message);
}
std::vector<uint8_t> Encode(const ReadReply& message)
{
    return EncodeBody(message);
}
std::vector<uint8_t> Encode(const WriteRequest& message)
{
    return EncodeBody(message);
}
std::vector<uint8_t> Encode(const WriteReply& message)
{
    return EncodeBody(message);
}
std::vector<uint8_t> Encode(const CloseRequest& message)
{
    return EncodeBody(message);
}
std::vector<uint8_t> Encode(const CloseReply& message)
{
    return EncodeBody(message);
}
std::vector<uint8_t> Encode(const FlushRequest& message)
{
    return EncodeBody(message);
}
std::vector<uint8_t> Encode(const FlushReply& message)
{
    return EncodeBody(message);
}
std::vector<uint8_t> Encode(const ListMountsRequest& message, uint16_t version)
{
    return EncodeBody(message, version);
}
std::vector<uint8_t> Encode(const ListMountsReply& message, uint16_t version)
{
    return EncodeBody(message, version);
}
std::vector<uint8_t> Encode(const HoldersRequest& message)
{
    return EncodeBody(message);
}
std::vector<uint8_t> Encode(const HoldersReply& message)
{
    return EncodeBody(message);
}
std::vector<uint8_t> Encode(const ErrorMessage& message)
{
    return EncodeBody(message);
}

bool Decode(std::span<const uint8_t> body, HelloRequest* message)
{
    return DecodeBody(body, message);
}
bool Decode(std::span<const uint8_t> body, HelloReply* message)
{
    return DecodeBody(body, message);
}
bool Decode(std::span<const uint8_t> body, OpenRequest* message)
{
    return DecodeBody(body, message);
}
bool Decode(std::span<const uint8_t> body, OpenReply* message)
{
    return DecodeBody(body, message);
}
bool Decode(std::span<const uint8_t> body, DeviceControlRequest* message, uint16_t version)
{
    return DecodeBody(body, message, version);
}
// The decoded input points into the body, so the body must outlive the message and stay unchanged
// while it is used.
bool Decode(std::span<const uint8_t> body, DeviceControlRequestView* message, uint16_t version)
{
    return DecodeBody(body, message, version);
}
bool Decode(std::span<const uint8_t> body, DeviceControlReply* message)
{
    return DecodeBody(body, message);
}
bool Decode(std::span<const uint8_t> body, ReadRequest* message)
{
    return DecodeBody(body, message);
}
bool Decode(std::span<const uint8_t> body, ReadReply* message)
{
    return DecodeBody(body, message);
}
bool Decode(std::span<const uint8_t> body, WriteRequest* message)
{
    return DecodeBody(body, message);
}
// As with the DeviceControl view, the data is valid only as long as the body it points into.
bool Decode(std::span<const uint8_t> body, WriteRequestView* message)
{
    return DecodeBody(body, message);
}
bool Decode(std::span<const uint8_t> body, WriteReply* message)
{
    return DecodeBody(body, message);
}
bool Decode(std::span<const uint8_t> body, CloseRequest* message)
{
    return DecodeBody(body, message);
}
bool Decode(std::span<const uint8_t> body, CloseReply* message)
{
    return DecodeBody(body, message);
}
bool Decode(std::span<const uint8_t> body, FlushRequest* message)
{
    return DecodeBody(body, message);
}
bool Decode(std::span<const uint8_t> body, FlushReply* message)
{
    return DecodeBody(body, message);
}
bool Decode(std::span<const uint8_t> body, ListMountsRequest* message, uint16_t version)
{
    return DecodeBody(body, message, version);
}
bool Decode(std::span<const uint8_t> body, ListMountsReply* message, uint16_t version)
{
    return DecodeBody(body, message, version);
}
bool Decode(std::span<const uint8_t> body, HoldersRequest* message)
{
    return DecodeBody(body, message);
}
bool Decode(std::span<const uint8_t> body, HoldersReply* message)
{
    return DecodeBody(body, message);
}
bool Decode(std::span<const uint8_t> body, ErrorMessage* message)
{
    return DecodeBody(body, message);
}

// Adds up record sizes by the same descriptions that encode them, so the answer holds for the
// encoded reply. No mounts give 0.
size_t MountsThatFit(std::span<const MountRecord> mounts, uint16_t version)
{
    walk::Sizer sizer(version);
    // An empty reply counts what every page carries whatever its records: the type, the record
    // count and, from version 2, the total.
    Fields(sizer, ListMountsReply{});
    size_t fit = 0;
    for (const MountRecord& mount : mounts) {
        // Each record is measured on its own, so one that does not fit leaves the running size
        // untouched.
        walk::Sizer record(version);
        Fields(record, mount);
        // A body of exactly kMaxBody, 1052672 bytes, still fits: at 1052600 a record of 72 bytes
        // is taken and one of 73 is not.
        if (fit == kMaxRecords || sizer.size() + record.size() > kMaxBody) {
            // Stops at the first record that does not fit instead of trying smaller ones after it:
            // a page is an unbroken run, so the next one can start at this page's first index plus
            // the count returned.
            break;
        }
        sizer.Add(record.size());
        ++fit;
    }
    return fit;
}

// --- The data path's heads ------------------------------------------------------

WriteRequestHead EncodeWriteRequestHead(uint64_t handle, uint64_t offset, uint32_t count)
{
    // 2 + 2 + 8 + 8 + 4 = 24 bytes. The view is filled by position, and handle and offset have the
    // same type, so swapping those members in the struct would compile and swap them on the wire.
    return EncodeHead<kWriteRequestHead>(WriteRequestView{handle, offset, {}}, count);
}

ReadReplyHead EncodeReadReplyHead(uint32_t status, uint64_t information, uint32_t count)
{
    // 2 + 2 + 4 + 8 + 4 = 20 bytes, the count being the last four.
    return EncodeHead<kReadReplyHead>(ReadReply{status, information, {}}, count);
}

bool DecodeReadReplyHead(std::span<const uint8_t> head, uint32_t* status, uint64_t* information, uint32_t* count)
{
    // Only a place for the walker to put the fields: its data is not in the head, so the byte
    // count comes from the reader.
    ReadReply reply;
    walk::HeadReader reader(head);
    Fields(reader, reply);
    *status = reply.status;
    *information = reply.information;
    *count = reader.count();
    // The three outputs are set whatever the outcome, so they count only when this returns true.
    return reader.Finished();
}

}  // namespace marovel::protocol
