// The daemon protocol's messages (docs/daemon-protocol.md describes them for
// clients in other languages). Every message is a frame: a u32 body length,
// then the body: u16 type, u16 reserved (0), then the type's fields. The
// client sends one request and reads its reply before it sends the next; a
// reply's type is the request's with bit 15 set. The first request of a
// connection is Hello. A frame that breaks these rules ends the connection,
// after an Error message when the daemon can still send one.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace marovel::protocol {

constexpr uint32_t kMagic = 0x4C56524D;  // the bytes "MRVL"
// Hello settles one version per connection, and the daemon sends each
// client the layouts of the version it settled on: a message that grows
// gets a new version, never new bytes inside an old one. Version 1 is the
// first one documented (its ListMounts records end at sessionUid); version 2
// adds the records' data offset and length, key source and mount time, and
// pages the listing; version 3 lets a mount request choose its image's cache
// mode and say its key source, and adds that mode to the records.
constexpr uint16_t kOldestProtocolVersion = 1;
constexpr uint16_t kProtocolVersion = 3;
// The most data one Read, Write or DeviceControl moves.
constexpr uint32_t kMaxTransfer = 1u << 20;
// The largest body a frame may announce.
constexpr uint32_t kMaxBody = kMaxTransfer + 4096;
constexpr uint32_t kMaxString = 4096;
constexpr uint32_t kMaxRecords = 4096;

enum class MessageType : uint16_t {
    Hello = 1,
    Open = 2,
    DeviceControl = 3,
    Read = 4,
    Write = 5,
    Close = 6,
    ListMounts = 7,
    Holders = 8,
    Flush = 9,
    Error = 0xFFFF,
};
constexpr uint16_t kReplyBit = 0x8000;

// Identity kinds, as the daemon tells the client who it is.
enum class PeerKind : uint8_t { System = 0, Administrator = 1, User = 2 };

struct HelloRequest {
    uint32_t magic = kMagic;
    uint16_t minVersion = kProtocolVersion;
    uint16_t maxVersion = kProtocolVersion;
};
struct HelloReply {
    uint16_t version = kProtocolVersion;
    uint32_t uid = 0;
    uint32_t gid = 0;
    PeerKind kind = PeerKind::User;
    std::string name;
    uint32_t maxTransfer = kMaxTransfer;
};

struct OpenRequest {
    uint32_t access = 0;
    uint32_t shareAccess = 3;
    std::string path;  // UTF-8: \\.\E:, \??\E:, \\.\Marovel
};
struct OpenReply {
    uint32_t status = 0;
    uint64_t handle = 0;
};

// How the host caches a mounted disk's image file (version 3): Default is
// the daemon's own `--cache`, which a client of versions 1 and 2 always gets.
enum class CacheMode : uint8_t { Default = 0, None = 1, Writeback = 2 };

// How a mounted disk's key was given. Versions 1 and 2 know 0 to 3, which
// the daemon learns by looking at the image; from version 3 the mount
// request says it (the client's word: it only labels the listing), and the
// values from 4 tell a key file that opens a slot of the image's header and
// a header kept in a file of its own (`mount --header-file`) apart.
enum class KeySource : uint8_t {
    Unknown = 0,               // not said (a mount request) or not known
    Plain = 1,                 // not encrypted
    PassphraseHeader = 2,      // a passphrase opens a slot of the image's header
    KeyFile = 3,               // a headerless image: the key file holds the key
    KeyFileHeader = 4,         // a key file opens a slot of the image's header
    PassphraseHeaderFile = 5,  // a passphrase opens a slot of a header file
    KeyFileHeaderFile = 6,     // a key file opens a slot of a header file
};
constexpr KeySource kLastKeySource = KeySource::KeyFileHeaderFile;

struct DeviceControlRequest {
    uint64_t handle = 0;
    uint32_t code = 0;
    uint32_t outputLength = 0;
    std::vector<uint8_t> input;
    // Version 3 (on the wire before the input): for a mount request, its
    // image's cache mode and how its key was given; Default and Unknown for
    // every other request (anything else is refused).
    CacheMode cacheMode = CacheMode::Default;
    KeySource keySource = KeySource::Unknown;
};
// A DeviceControl request whose input stays in the caller's buffer or in
// the body it arrived in: the command encodes a mount request's key straight
// into the frame, and the daemon hands the driver the received bytes, with
// no copy of the key between them.
struct DeviceControlRequestView {
    uint64_t handle = 0;
    uint32_t code = 0;
    uint32_t outputLength = 0;
    std::span<const uint8_t> input;
    CacheMode cacheMode = CacheMode::Default;
    KeySource keySource = KeySource::Unknown;
};
struct DeviceControlReply {
    uint32_t status = 0;
    uint64_t information = 0;
    std::vector<uint8_t> output;  // min(information, outputLength) bytes
};

struct ReadRequest {
    uint64_t handle = 0;
    uint64_t offset = 0;
    uint32_t length = 0;
};
struct ReadReply {
    uint32_t status = 0;
    uint64_t information = 0;
    std::vector<uint8_t> data;
};

struct WriteRequest {
    uint64_t handle = 0;
    uint64_t offset = 0;
    std::vector<uint8_t> data;
};
struct WriteReply {
    uint32_t status = 0;
    uint64_t information = 0;
};

struct CloseRequest {
    uint64_t handle = 0;
};
struct CloseReply {
    uint32_t status = 0;
};

// Makes what was written to a disk durable in its image file.
struct FlushRequest {
    uint64_t handle = 0;
};
struct FlushReply {
    uint32_t status = 0;
};

// The namespace a mount's link lives in: ordinary users' drive letters and
// volume links are their own (a per-user DOS-device directory); others'
// are global.
constexpr uint32_t kGlobalSession = 0xFFFFFFFF;

// One mounted disk, as the namespace and the daemon's records know it.
struct MountRecord {
    std::string mountPoint;  // \??\E:\ or \??\MarovelDiskVolume0\ (UTF-8)
    std::string device;      // \Device\MarovelDiskVolume0
    std::string image;       // the image's object-manager path; empty when unknown
    uint64_t size = 0;
    bool readOnly = false;
    bool encrypted = false;
    bool sizeKnown = false;
    bool recorded = false;  // mounted through this daemon, so the fields above are known
    uint32_t ownerUid = 0;
    std::string ownerName;
    uint32_t openHandles = 0;              // handles clients hold on the disk now
    uint32_t sessionUid = kGlobalSession;  // whose DOS-device names hold the link
    // Shown only to the disk's owner and to administrators: for others the
    // image, owner and open handles are left empty (and `withheld` is set).
    bool withheld = false;
    uint64_t dataOffset = 0;  // where the disk's data starts in the image
    uint64_t dataLength = 0;  // the length the mount asked for; 0: to the end of the image
    KeySource keySource = KeySource::Unknown;
    uint64_t mountedAt = 0;  // seconds since 1970 (UTC); 0 when unknown
    // Version 3: how the image is cached (None or Writeback); Default when
    // unknown (a disk this daemon did not mount).
    CacheMode cacheMode = CacheMode::Default;
};
// From version 2 a listing comes in pages: `first` is the index of the
// first record wanted. A version-1 request has no fields (first is 0).
struct ListMountsRequest {
    uint32_t first = 0;
};
struct ListMountsReply {
    std::vector<MountRecord> mounts;
    uint32_t total = 0;  // version 2: the records the caller may see in all, this page's among them
};
// How many of `mounts`, from the first, fit in one reply of `version`: at
// most kMaxRecords, and a body of at most kMaxBody bytes.
size_t MountsThatFit(std::span<const MountRecord> mounts, uint16_t version);

struct HoldersRequest {
    std::string path;  // a mount point name, a device path or a device name
};
struct Holder {
    uint32_t pid = 0;
    uint32_t uid = 0;
    std::string user;
    uint32_t handles = 0;
};
struct HoldersReply {
    std::vector<Holder> holders;
};

struct ErrorMessage {
    uint32_t status = 0;
    std::string message;
};

// The data path, without copies of the payload: a Write request and a Read
// reply are their fields, then a u32 byte count, then the data, so a sender
// sends the fields ahead of the caller's own buffer (WriteFrame with a head
// and a payload) and a receiver takes the data straight into its buffer.
constexpr size_t kWriteRequestHead = 24;  // type, reserved, handle, offset, count
constexpr size_t kReadReplyHead = 20;     // type, reserved, status, information, count
using WriteRequestHead = std::array<uint8_t, kWriteRequestHead>;
using ReadReplyHead = std::array<uint8_t, kReadReplyHead>;
WriteRequestHead EncodeWriteRequestHead(uint64_t handle, uint64_t offset, uint32_t count);
ReadReplyHead EncodeReadReplyHead(uint32_t status, uint64_t information, uint32_t count);
// A Read reply's fields; *count is the data's byte count that follows.
bool DecodeReadReplyHead(std::span<const uint8_t> head, uint32_t* status, uint64_t* information, uint32_t* count);
// A Write request whose data stays in the body it arrived in.
struct WriteRequestView {
    uint64_t handle = 0;
    uint64_t offset = 0;
    std::span<const uint8_t> data;
};
bool Decode(std::span<const uint8_t> body, WriteRequestView* message);

// A body's type; nothing when it is shorter than its type field.
std::optional<uint16_t> BodyType(std::span<const uint8_t> body);

// Encoders give a whole body (type and fields). Decoders take a whole body
// and fail on a wrong type, a short or long body, or a field over its limit.
std::vector<uint8_t> Encode(const HelloRequest& message);
std::vector<uint8_t> Encode(const HelloReply& message);
std::vector<uint8_t> Encode(const OpenRequest& message);
std::vector<uint8_t> Encode(const OpenReply& message);
// The DeviceControl request's layout depends on the connection's version.
std::vector<uint8_t> Encode(const DeviceControlRequest& message, uint16_t version = kProtocolVersion);
std::vector<uint8_t> Encode(const DeviceControlRequestView& message, uint16_t version = kProtocolVersion);
std::vector<uint8_t> Encode(const DeviceControlReply& message);
std::vector<uint8_t> Encode(const ReadRequest& message);
std::vector<uint8_t> Encode(const ReadReply& message);
std::vector<uint8_t> Encode(const WriteRequest& message);
std::vector<uint8_t> Encode(const WriteReply& message);
std::vector<uint8_t> Encode(const CloseRequest& message);
std::vector<uint8_t> Encode(const CloseReply& message);
std::vector<uint8_t> Encode(const FlushRequest& message);
std::vector<uint8_t> Encode(const FlushReply& message);
// The ListMounts messages' layout depends on the connection's version.
std::vector<uint8_t> Encode(const ListMountsRequest& message, uint16_t version = kProtocolVersion);
std::vector<uint8_t> Encode(const ListMountsReply& message, uint16_t version = kProtocolVersion);
std::vector<uint8_t> Encode(const HoldersRequest& message);
std::vector<uint8_t> Encode(const HoldersReply& message);
std::vector<uint8_t> Encode(const ErrorMessage& message);

bool Decode(std::span<const uint8_t> body, HelloRequest* message);
bool Decode(std::span<const uint8_t> body, HelloReply* message);
bool Decode(std::span<const uint8_t> body, OpenRequest* message);
bool Decode(std::span<const uint8_t> body, OpenReply* message);
bool Decode(std::span<const uint8_t> body, DeviceControlRequest* message, uint16_t version = kProtocolVersion);
bool Decode(std::span<const uint8_t> body, DeviceControlRequestView* message, uint16_t version = kProtocolVersion);
bool Decode(std::span<const uint8_t> body, DeviceControlReply* message);
bool Decode(std::span<const uint8_t> body, ReadRequest* message);
bool Decode(std::span<const uint8_t> body, ReadReply* message);
bool Decode(std::span<const uint8_t> body, WriteRequest* message);
bool Decode(std::span<const uint8_t> body, WriteReply* message);
bool Decode(std::span<const uint8_t> body, CloseRequest* message);
bool Decode(std::span<const uint8_t> body, CloseReply* message);
bool Decode(std::span<const uint8_t> body, FlushRequest* message);
bool Decode(std::span<const uint8_t> body, FlushReply* message);
bool Decode(std::span<const uint8_t> body, ListMountsRequest* message, uint16_t version = kProtocolVersion);
bool Decode(std::span<const uint8_t> body, ListMountsReply* message, uint16_t version = kProtocolVersion);
bool Decode(std::span<const uint8_t> body, HoldersRequest* message);
bool Decode(std::span<const uint8_t> body, HoldersReply* message);
bool Decode(std::span<const uint8_t> body, ErrorMessage* message);

}  // namespace marovel::protocol
