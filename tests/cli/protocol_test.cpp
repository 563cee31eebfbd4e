// The daemon protocol's messages and frames: the bytes other clients rely
// on, and the refusal of anything malformed.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "cli/protocol/framing.h"
#include "cli/protocol/messages.h"

namespace marovel::test {
namespace {

using namespace protocol;

// Pins the wire format by comparing encoded messages with bytes written out by hand, then decodes
// bodies again and feeds the decoders damaged ones. Numbers go out little-endian, and a body opens
// with a 16-bit type and two reserved bytes. Messages whose layout differs between protocol
// versions are encoded and decoded with the version as the last argument. The Framing tests put
// bodies behind a four-byte length and pass them through a socket pair, where they arrive in
// pieces, cut short, over the limit or back to back.
TEST(WireMessages, HelloIsTheDocumentedTwelveBytes)
{
    // Type and reserved bytes take four bytes, the letters four more, and two 16-bit values of 3
    // the rest: 4 + 4 + 2 + 2 = 12.
    std::vector<uint8_t> expected = {0x01, 0x00, 0x00, 0x00, 'M', 'R', 'V', 'L', 0x03, 0x00, 0x03, 0x00};
    EXPECT_EQ(expected, Encode(HelloRequest{}));
}

// Version 1's record ends at sessionUid; version 2 adds 25 bytes to each
// record, the request's `first` and the reply's `total`; version 3 one more
// byte to each record, its cache mode. A body of one version is malformed in
// the others.
TEST(WireMessages, AListingIsLaidOutAsItsConnectionsVersionSays)
{
    ListMountsReply reply;
    reply.mounts.resize(2);
    reply.mounts[0].mountPoint = "\\??\\E:\\";
    reply.mounts[1].keySource = KeySource::KeyFile;
    reply.mounts[1].cacheMode = CacheMode::None;
    reply.total = 2;
    constexpr size_t kFirstRecord = 4 * 3 + 8 + 1 + 4 + 4 + 4 + 4;  // three strings' counts .. sessionUid
    std::vector<uint8_t> first = Encode(reply, 1);
    std::vector<uint8_t> second = Encode(reply, 2);
    std::vector<uint8_t> third = Encode(reply, 3);
    // A version 1 record without string contents is 12 + 8 + 1 + 16 = 37 bytes, and the only text
    // in either record is the seven-byte mount point. With four bytes of type and reserved and
    // four of record count, version 1 gives 4 + 4 + 7 + 74 = 89 bytes. Version 2 adds 2 * 25 and
    // the four-byte total, which makes 143, and version 3 two cache mode bytes, which makes 145.
    EXPECT_EQ(4 + 4 + 7 + 2 * kFirstRecord, first.size());
    EXPECT_EQ(4 + 4 + 7 + 2 * (kFirstRecord + 25) + 4, second.size());
    EXPECT_EQ(4 + 4 + 7 + 2 * (kFirstRecord + 26) + 4, third.size());
    ListMountsReply back;
    EXPECT_FALSE(Decode(first, &back, 2));
    EXPECT_FALSE(Decode(second, &back, 1));
    EXPECT_FALSE(Decode(second, &back, 3));
    EXPECT_FALSE(Decode(third, &back, 2));
    ASSERT_TRUE(Decode(first, &back, 1));
    EXPECT_EQ("\\??\\E:\\", back.mounts[0].mountPoint);
    EXPECT_EQ(KeySource::Unknown, back.mounts[1].keySource) << "version 1 carries no key source";
    ASSERT_TRUE(Decode(second, &back, 2));
    EXPECT_EQ(KeySource::KeyFile, back.mounts[1].keySource);
    EXPECT_EQ(CacheMode::Default, back.mounts[1].cacheMode) << "version 2 carries no cache mode";
    EXPECT_EQ(2u, back.total);
    ASSERT_TRUE(Decode(third, &back, 3));
    EXPECT_EQ(CacheMode::None, back.mounts[1].cacheMode);
    EXPECT_EQ(CacheMode::Default, back.mounts[0].cacheMode);
    // A mode a later version may name reads as unknown, not as a failure.
    third[third.size() - 5] = 9;
    // The last four of the 145 bytes are total, so the byte just changed, at index 140, ends the
    // second record and is its cache mode. The previous decode left None in back, so finding
    // Default also shows that the field is set afresh and not left over. A device-control request
    // with an unnamed mode is refused instead, as a test below checks.
    ASSERT_TRUE(Decode(third, &back, 3));
    EXPECT_EQ(CacheMode::Default, back.mounts[1].cacheMode);

    // Version 1 has no place for first, so the encoder drops the 5 and the body is only type and
    // reserved bytes; version 2 appends it in four bytes.
    EXPECT_EQ((std::vector<uint8_t>{7, 0, 0, 0}), Encode(ListMountsRequest{5}, 1));
    EXPECT_EQ((std::vector<uint8_t>{7, 0, 0, 0, 5, 0, 0, 0}), Encode(ListMountsRequest{5}, 2));
}

// Version 2 names key sources 0 to 3 only: the encoder gives a record of it
// what the daemon would have seen in the image, and version 3 carries each
// source as it is.
TEST(WireMessages, AVersion2RecordNamesOnlyTheKeySourcesVersion2Knows)
{
    const struct {
        KeySource source;
        KeySource inVersion2;
    } cases[] = {
        {KeySource::Plain, KeySource::Plain},
        {KeySource::PassphraseHeader, KeySource::PassphraseHeader},
        {KeySource::KeyFile, KeySource::KeyFile},
        {KeySource::KeyFileHeader, KeySource::PassphraseHeader},
        {KeySource::PassphraseHeaderFile, KeySource::KeyFile},
        {KeySource::KeyFileHeaderFile, KeySource::KeyFile},
    };
    // The version 2 mapping loses information: KeyFile and both kinds ending in HeaderFile read
    // back as KeyFile, so a version 2 client cannot tell the three apart. The same record sent as
    // version 3 must come back unchanged.
    for (const auto& c : cases) {
        ListMountsReply reply;
        reply.mounts.resize(1);
        reply.mounts[0].keySource = c.source;
        ListMountsReply back;
        ASSERT_TRUE(Decode(Encode(reply, 2), &back, 2)) << static_cast<int>(c.source);
        EXPECT_EQ(c.inVersion2, back.mounts[0].keySource) << static_cast<int>(c.source);
        ASSERT_TRUE(Decode(Encode(reply, 3), &back, 3));
        EXPECT_EQ(c.source, back.mounts[0].keySource) << static_cast<int>(c.source);
    }
}

// Version 3's DeviceControl carries the mount's cache mode in one byte after
// outputLength; versions 1 and 2 have none (a mount of theirs gets the
// daemon's default). A mode version 3 does not name is malformed.
TEST(WireMessages, ADeviceControlCarriesItsCacheModeAndKeySourceFromVersionThreeOn)
{
    DeviceControlRequest request{7, 0x0022E000, 0, {0xAA, 0xBB}, CacheMode::Writeback, KeySource::KeyFileHeaderFile};
    std::vector<uint8_t> second = Encode(request, 2);
    std::vector<uint8_t> third = Encode(request, 3);
    // Four bytes of type and reserved, eight of handle, four of code (0x0022E000 goes out as 00 E0
    // 22 00) and four of outputLength put the input's byte count at index 20. In version 3 the
    // cache mode (2) and the key source (6) take indexes 20 and 21 and push the count to 22, so
    // the body grows from 26 to 28 bytes.
    EXPECT_EQ((std::vector<uint8_t>{3,    0,    0,    0, 7, 0, 0, 0, 0, 0, 0, 0,    0x00,
                                    0xE0, 0x22, 0x00, 0, 0, 0, 0, 2, 0, 0, 0, 0xAA, 0xBB}),
              second);
    EXPECT_EQ((std::vector<uint8_t>{3,    0,    0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0x00, 0xE0,
                                    0x22, 0x00, 0, 0, 0, 0, 2, 6, 2, 0, 0, 0, 0xAA, 0xBB}),
              third);
    DeviceControlRequest back;
    ASSERT_TRUE(Decode(second, &back, 2));
    EXPECT_EQ(CacheMode::Default, back.cacheMode);
    EXPECT_EQ(KeySource::Unknown, back.keySource);
    ASSERT_TRUE(Decode(third, &back, 3));
    EXPECT_EQ(CacheMode::Writeback, back.cacheMode);
    EXPECT_EQ(KeySource::KeyFileHeaderFile, back.keySource);
    EXPECT_EQ((std::vector<uint8_t>{0xAA, 0xBB}), back.input);
    // Read in the wrong version, the input's count falls on other bytes. The version 2 body read
    // as version 3 takes 00 00 AA BB as its count, and the version 3 body read as version 2 takes
    // 02 06 02 00, which is 132610, with only four bytes left after it.
    EXPECT_FALSE(Decode(second, &back, 3));
    EXPECT_FALSE(Decode(third, &back, 2));
    // Index 20 is the cache mode and 21 the key source. The request above sends them as 2 and 6,
    // and 3 and 7 are the next numbers up.
    for (auto [at, value] : {std::pair{20, 3}, std::pair{21, 7}}) {
        std::vector<uint8_t> unnamed = third;
        unnamed[at] = static_cast<uint8_t>(value);
        EXPECT_FALSE(Decode(unnamed, &back, 3)) << "a value version 3 does not name, at byte " << at;
    }
}

// A page holds as many records as one reply may carry: never more than the
// record limit, never a body over the frame limit, whichever comes first.
TEST(WireMessages, APageOfMountsStaysWithinTheRecordAndBodyLimits)
{
    MountRecord small;
    MountRecord large;
    // Two strings at their full allowed length make a record so big that 400 of them pass the body
    // limit while still under the record limit; the small record, with empty strings, reaches the
    // record limit first.
    large.image.assign(kMaxString, 'i');
    large.ownerName.assign(kMaxString, 'o');
    struct Case {
        const char* name;
        MountRecord record;
        size_t count;
        uint16_t version;
        size_t fit;  // 0: as many as the body allows, checked below
    } cases[] = {
        {"few", small, 3, 2, 3},
        {"exactly the record limit", small, kMaxRecords, 2, kMaxRecords},
        {"past the record limit", small, kMaxRecords + 5, 2, kMaxRecords},
        {"past the record limit, version 1", small, kMaxRecords + 5, 1, kMaxRecords},
        {"past the body limit", large, 400, 2, 0},
        {"past the body limit, version 1", large, 400, 1, 0},
        {"none", small, 0, 2, 0},
    };
    for (const Case& c : cases) {
        std::vector<MountRecord> mounts(c.count, c.record);
        size_t fit = MountsThatFit(mounts, c.version);
        // A fit of 0 normally means that the expected number is worked out below, but for the case
        // with no mounts 0 is the real answer. Without the test on count that case would go on to
        // the check that one more record is too many, and fail there.
        if (c.fit != 0 || c.count == 0) {
            EXPECT_EQ(c.fit, fit) << c.name;
            continue;
        }
        ListMountsReply page;
        page.mounts.assign(mounts.begin(), mounts.begin() + fit);
        EXPECT_LE(Encode(page, c.version).size(), kMaxBody) << c.name;
        page.mounts.push_back(c.record);
        // Together with the check above this proves that fit is the largest possible page: fit
        // records stay within kMaxBody and fit + 1 do not. It relies on Encode building a body
        // over the limit without refusing it, so that its size can be measured.
        EXPECT_GT(Encode(page, c.version).size(), kMaxBody) << c.name << ": one more would still have fit";
        ListMountsReply back;
        page.mounts.pop_back();
        EXPECT_TRUE(Decode(Encode(page, c.version), &back, c.version)) << c.name;
    }
}

TEST(WireMessages, AnOpenRequestLaysOutItsFieldsInOrder)
{
    // A string travels as a four-byte count and then its bytes, with no terminator: the path here
    // has four characters, so the count is 4 and the body 20 bytes.
    std::vector<uint8_t> expected = {0x02, 0x00, 0x00, 0x00,  // type Open, reserved
                                     0x00, 0x00, 0x00, 0x80,  // access GENERIC_READ
                                     0x03, 0x00, 0x00, 0x00,  // share read|write
                                     0x04, 0x00, 0x00, 0x00, '\\', '\\', '.', '\\'};
    EXPECT_EQ(expected, Encode(OpenRequest{0x80000000u, 3, "\\\\.\\"}));
}

TEST(WireMessages, AFlushIsItsTypeAndHandleAndItsReplyAStatus)
{
    // The handle has a nonzero byte at each end, 07 first and 01 last, so a handle cut to 32 bits
    // or sent in the other byte order would show. The reply's type is the request's 0x0009 with
    // the top bit set, 0x8009, which is how the decoder below can tell the two apart.
    std::vector<uint8_t> expected = {0x09, 0x00, 0x00, 0x00, 0x07, 0, 0, 0, 0, 0, 0, 0x01};
    EXPECT_EQ(expected, Encode(FlushRequest{0x0100000000000007ull}));
    std::vector<uint8_t> reply = {0x09, 0x80, 0x00, 0x00, 0x22, 0x00, 0x00, 0xC0};
    EXPECT_EQ(reply, Encode(FlushReply{0xC0000022}));
    FlushReply replyBack;
    ASSERT_TRUE(Decode(reply, &replyBack));
    EXPECT_EQ(0xC0000022u, replyBack.status);
    FlushRequest requestBack;
    EXPECT_FALSE(Decode(reply, &requestBack)) << "a reply is no request";
}

TEST(WireMessages, EveryMessageDecodesToWhatWasEncoded)
{
    DeviceControlRequest control{7, 0x0022E000, 512, {1, 2, 3}};
    DeviceControlRequest controlBack;
    ASSERT_TRUE(Decode(Encode(control), &controlBack));
    EXPECT_EQ(control.handle, controlBack.handle);
    EXPECT_EQ(control.code, controlBack.code);
    EXPECT_EQ(control.outputLength, controlBack.outputLength);
    EXPECT_EQ(control.input, controlBack.input);

    // A failure status does not suppress the data: the four bytes still have to arrive beside it.
    ReadReply read{0xC000000D, 4, {9, 8, 7, 6}};
    ReadReply readBack;
    ASSERT_TRUE(Decode(Encode(read), &readBack));
    EXPECT_EQ(read.status, readBack.status);
    EXPECT_EQ(read.data, readBack.data);

    ListMountsReply list;
    MountRecord record;
    record.mountPoint = "\\??\\E:\\";
    record.device = "\\Device\\MarovelDiskVolume0";
    record.image = "\\??\\C:\\tmp\\a.img";
    record.size = 1 << 20;
    record.encrypted = true;
    record.sizeKnown = true;
    record.recorded = true;
    record.ownerUid = 1000;
    record.ownerName = "ann";
    record.openHandles = 2;
    record.dataOffset = 4096;
    record.dataLength = 1 << 20;
    record.keySource = KeySource::PassphraseHeader;
    record.mountedAt = 1'700'000'000;
    // The second record sets only withheld and a key source, while the first leaves withheld and
    // readOnly false among flags that are true. Flags swapped with one another, or carried over
    // between records, would therefore show in the checks below.
    MountRecord withheld;
    withheld.withheld = true;
    withheld.keySource = KeySource::KeyFile;
    list.mounts = {record, withheld};
    ListMountsReply listBack;
    ASSERT_TRUE(Decode(Encode(list), &listBack));
    ASSERT_EQ(2u, listBack.mounts.size());
    EXPECT_EQ("\\??\\E:\\", listBack.mounts[0].mountPoint);
    EXPECT_TRUE(listBack.mounts[0].encrypted);
    EXPECT_FALSE(listBack.mounts[0].readOnly);
    EXPECT_EQ(1000u, listBack.mounts[0].ownerUid);
    EXPECT_EQ(2u, listBack.mounts[0].openHandles);
    EXPECT_EQ(4096u, listBack.mounts[0].dataOffset);
    EXPECT_EQ(1u << 20, listBack.mounts[0].dataLength);
    EXPECT_EQ(KeySource::PassphraseHeader, listBack.mounts[0].keySource);
    EXPECT_EQ(1'700'000'000u, listBack.mounts[0].mountedAt);
    EXPECT_FALSE(listBack.mounts[0].withheld);
    EXPECT_FALSE(listBack.mounts[1].recorded);
    EXPECT_TRUE(listBack.mounts[1].withheld);
    EXPECT_EQ(KeySource::KeyFile, listBack.mounts[1].keySource);

    HoldersReply holders{{Holder{42, 1000, "ann", 1}}};
    HoldersReply holdersBack;
    ASSERT_TRUE(Decode(Encode(holders), &holdersBack));
    ASSERT_EQ(1u, holdersBack.holders.size());
    EXPECT_EQ(42u, holdersBack.holders[0].pid);

    ErrorMessage error{0xC000000D, "malformed"};
    ErrorMessage errorBack;
    ASSERT_TRUE(Decode(Encode(error), &errorBack));
    EXPECT_EQ("malformed", errorBack.message);
}

TEST(WireMessages, DecodersRefuseShortLongMistypedAndOverLimitBodies)
{
    std::vector<uint8_t> open = Encode(OpenRequest{1, 3, "\\\\.\\E:"});
    std::vector<uint8_t> shortBody(open.begin(), open.end() - 1);
    std::vector<uint8_t> longBody = open;
    longBody.push_back(0);
    std::vector<uint8_t> mistyped = open;
    mistyped[0] = static_cast<uint8_t>(MessageType::Close);
    // The encoder applies no length limit, which is what lets the test build over-limit messages
    // with it; the refusal has to come from the decoder.
    std::vector<uint8_t> hugeString = Encode(OpenRequest{1, 3, std::string(kMaxString + 1, 'x')});
    std::vector<uint8_t> lyingCount = open;
    lyingCount[12] = 0xFF;  // the path's byte count claims more than there is

    OpenRequest out;
    // The unaltered body must decode first. Otherwise the refusals that follow could have some
    // other cause than the single change made to each copy.
    EXPECT_TRUE(Decode(open, &out));
    EXPECT_FALSE(Decode(shortBody, &out)) << "short";
    EXPECT_FALSE(Decode(longBody, &out)) << "trailing bytes";
    EXPECT_FALSE(Decode(mistyped, &out)) << "wrong type";
    EXPECT_FALSE(Decode(hugeString, &out)) << "string over its limit";
    EXPECT_FALSE(Decode(lyingCount, &out)) << "count past the end";

    ReadRequest read{1, 0, kMaxTransfer + 1};
    ReadRequest readOut;
    EXPECT_FALSE(Decode(Encode(read), &readOut)) << "a read over the transfer limit";
    DeviceControlRequest control{1, 2, kMaxTransfer + 1, {}};
    DeviceControlRequest controlOut;
    EXPECT_FALSE(Decode(Encode(control), &controlOut)) << "an output over the transfer limit";
    // Indexes 4 and 5 are the low bytes of the record count, so the reply now claims 65535
    // records.
    std::vector<uint8_t> manyRecords = Encode(ListMountsReply{});
    manyRecords[4] = 0xFF;
    manyRecords[5] = 0xFF;
    ListMountsReply listOut;
    EXPECT_FALSE(Decode(manyRecords, &listOut)) << "more records than allowed";
}

// A device-control request's input needs no copy of its own on either
// side: the view encodes to the same bytes as the owning request, and a
// decoded view's input lies in the body it came in.
TEST(WireMessages, ADeviceControlViewIsTheSameMessageWithItsInputLeftInPlace)
{
    // At 300 bytes the count no longer fits in one byte, and the pattern runs through all 256 byte
    // values before it repeats.
    std::vector<uint8_t> input(300);
    for (size_t i = 0; i < input.size(); ++i) {
        input[i] = static_cast<uint8_t>(i * 13);
    }
    DeviceControlRequest owning{7, 0x0022E000, 64, input};
    DeviceControlRequestView view{7, 0x0022E000, 64, input};
    std::vector<uint8_t> body = Encode(view);
    EXPECT_EQ(Encode(owning), body);
    DeviceControlRequestView back;
    // The decoded view borrows from body, so body must outlive back and stay unresized while
    // back.input is in use. With no version given, the request has version 3's layout, and the
    // input starts at 2 + 2 + 8 + 4 + 4 + 1 + 1 + 4 = 26.
    ASSERT_TRUE(Decode(body, &back));
    EXPECT_EQ(7u, back.handle);
    EXPECT_EQ(64u, back.outputLength);
    ASSERT_EQ(input.size(), back.input.size());
    EXPECT_TRUE(std::equal(input.begin(), input.end(), back.input.begin()));
    // Type, reserved, handle, code, outputLength, the cache mode and the
    // key source (version 3), the input's byte count.
    EXPECT_EQ(body.data() + 26, back.input.data()) << "the input is not where it arrived";
    DeviceControlRequestView overLimit{1, 2, kMaxTransfer + 1, {}};
    EXPECT_FALSE(Decode(Encode(overLimit), &back)) << "an output over the transfer limit";
}

// Reads and writes send their fields ahead of the caller's buffer: the head
// and the data must be byte for byte the message the protocol documents.
TEST(WireMessages, TheDataPathsHeadsThenTheDataAreTheWholeMessages)
{
    std::vector<uint8_t> data(5000);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i * 7);
    }
    // The head is given the length of the data but not the data itself, so the caller's buffer can
    // follow it without being copied into a message first.
    WriteRequestHead writeHead = EncodeWriteRequestHead(9, 4096, static_cast<uint32_t>(data.size()));
    std::vector<uint8_t> write(writeHead.begin(), writeHead.end());
    write.insert(write.end(), data.begin(), data.end());
    EXPECT_EQ(Encode(WriteRequest{9, 4096, data}), write);
    WriteRequestView view;
    ASSERT_TRUE(Decode(write, &view));
    EXPECT_EQ(9u, view.handle);
    EXPECT_EQ(4096u, view.offset);
    EXPECT_EQ(data, std::vector<uint8_t>(view.data.begin(), view.data.end()));

    ReadReplyHead readHead = EncodeReadReplyHead(0x80000005u, 5000, static_cast<uint32_t>(data.size()));
    std::vector<uint8_t> read(readHead.begin(), readHead.end());
    read.insert(read.end(), data.begin(), data.end());
    EXPECT_EQ(Encode(ReadReply{0x80000005u, 5000, data}), read);
    uint32_t status = 0, count = 0;
    uint64_t information = 0;
    // The head decodes without any of the data, so a reader can learn and check the count before
    // it takes in the bytes that follow.
    ASSERT_TRUE(DecodeReadReplyHead(readHead, &status, &information, &count));
    EXPECT_EQ(0x80000005u, status);
    EXPECT_EQ(5000u, information);
    EXPECT_EQ(5000u, count);

    ReadReplyHead overLimit = EncodeReadReplyHead(0, 0, kMaxTransfer + 1);
    EXPECT_FALSE(DecodeReadReplyHead(overLimit, &status, &information, &count));
    ReadReplyHead mistyped = readHead;
    mistyped[1] = 0;  // a request's type, not a reply's
    EXPECT_FALSE(DecodeReadReplyHead(mistyped, &status, &information, &count));
}

// A connected pair of stream sockets stands in for client and daemon: the tests read from fds_[0]
// and write to fds_[1]. A value of -1 in fds_[1] means that Hangup has closed it already, and
// TearDown must not close it again, since the number may by then belong to another descriptor.
class Framing : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds_)); }
    void TearDown() override
    {
        close(fds_[0]);
        if (fds_[1] >= 0) {
            close(fds_[1]);
        }
    }
    void Send(const std::vector<uint8_t>& bytes)
    {
        ASSERT_EQ(ssize_t(bytes.size()), write(fds_[1], bytes.data(), bytes.size()));
    }
    // Closing the writing end lets the reader see the end of the stream once it has taken the
    // bytes sent. Without it, reading a cut frame would wait forever for the rest.
    void Hangup()
    {
        close(fds_[1]);
        fds_[1] = -1;
    }
    int fds_[2] = {-1, -1};
};

TEST_F(Framing, AFrameArrivesWholeEvenInPieces)
{
    std::vector<uint8_t> body = Encode(HelloRequest{});
    // The prefix goes out in two halves and the 12-byte body one byte at a time, so one read may
    // return any part of the frame and ReadFrame has to go on until it has the whole. A single
    // byte is enough for the length here, as the body is shorter than 256 bytes.
    std::thread sender([&] {
        std::vector<uint8_t> prefix = {static_cast<uint8_t>(body.size()), 0, 0, 0};
        Send({prefix[0], prefix[1]});
        Send({prefix[2], prefix[3]});
        for (uint8_t byte : body) {
            Send({byte});
        }
    });
    std::vector<uint8_t> got;
    EXPECT_EQ(FrameResult::Frame, ReadFrame(fds_[0], kMaxBody, &got));
    sender.join();
    EXPECT_EQ(body, got);
}

TEST_F(Framing, TellsACleanCloseFromACutFrameAndRefusesOversizeUnread)
{
    // Half a body announces 8 bytes and sends 3. The oversize length is 0x00101001, or 1052673,
    // with no body behind it: the answer is Oversized and not Truncated, so the length is judged
    // before any of the body is awaited. Empty also covers a body of two bytes, too short to hold
    // even the type and the reserved bytes.
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        FrameResult expected;
    } cases[] = {
        {"nothing", {}, FrameResult::Closed},
        {"half a length", {8, 0}, FrameResult::Truncated},
        {"half a body", {8, 0, 0, 0, 1, 0, 0}, FrameResult::Truncated},
        {"over the limit", {0x01, 0x10, 0x10, 0x00}, FrameResult::Oversized},
        {"an empty body", {0, 0, 0, 0}, FrameResult::Empty},
        {"a body of two bytes", {2, 0, 0, 0, 1, 0}, FrameResult::Empty},
    };
    for (const Case& c : cases) {
        // Hangup uses up the pair, so each case needs a new one. TearDown comes first, because
        // SetUp overwrites both descriptors and would leak the old ones; the last pair is closed
        // by the fixture's own TearDown.
        TearDown();
        SetUp();
        if (!c.bytes.empty()) {
            Send(c.bytes);
        }
        Hangup();
        std::vector<uint8_t> got;
        EXPECT_EQ(c.expected, ReadFrame(fds_[0], kMaxBody, &got)) << c.name;
    }
}

// A head and a payload larger than the socket's buffer go out as one
// frame; a reused buffer then holds each frame's body exactly, a short one
// after a long one included.
TEST_F(Framing, AHeadAndAPayloadArriveAsOneFrameInAReusedBuffer)
{
    std::vector<uint8_t> payload(kMaxTransfer);
    for (size_t i = 0; i < payload.size(); ++i) {
        // Mixing in the higher bits makes neighbouring blocks of 256 bytes differ (index 0 gives
        // 0, index 256 gives 1), so a block lost or repeated in a partial write would be noticed.
        payload[i] = static_cast<uint8_t>(i ^ (i >> 8));
    }
    std::vector<uint8_t> head = {4, 0, 0, 0, 1, 2, 3};
    std::vector<uint8_t> small = {6, 0, 0, 0, 9};
    bool sent = false;
    // Writing needs its own thread: a payload larger than the socket's buffer blocks the writer
    // until the other end reads, and on one thread that read would never start.
    std::thread sender([&] { sent = WriteFrame(fds_[1], head, payload) && WriteFrame(fds_[1], small, {}); });
    FrameBuffer buffer;
    ASSERT_EQ(FrameResult::Frame, ReadFrame(fds_[0], kMaxBody, &buffer));
    std::vector<uint8_t> whole = head;
    whole.insert(whole.end(), payload.begin(), payload.end());
    EXPECT_TRUE(std::equal(whole.begin(), whole.end(), buffer.body().begin(), buffer.body().end()));
    ASSERT_EQ(FrameResult::Frame, ReadFrame(fds_[0], kMaxBody, &buffer));
    // The comparison takes both ends of both ranges, so it checks the length too: after the long
    // frame, body() must be exactly these five bytes with nothing of the earlier payload behind
    // them.
    EXPECT_TRUE(std::equal(small.begin(), small.end(), buffer.body().begin(), buffer.body().end()));
    // The join has to come before sent is read, as the other thread writes it without a lock.
    sender.join();
    EXPECT_TRUE(sent);
}

}  // namespace
}  // namespace marovel::test
