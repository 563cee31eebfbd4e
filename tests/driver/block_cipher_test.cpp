// The block cipher's routines, driven directly on contexts made here: the
// IV rule, and the cipher's life on a disk context and refusal on others.
#include <gtest/gtest.h>

#include <cstring>

#include "driver/driver_routines.h"
#include "host/cng/cng_accounting.h"
#include "host/test_control.h"
#include "tests/support/status_assertions.h"

namespace {

// Expected bytes are spelled out low byte first, so 4096 = 0x1000 is 00 10. The eight offset bytes
// cover the 16-byte IV twice: with this seed, offset 4096 turns byte 1 from F1 into E1 and byte 9
// from F9 into E9, and leaves the others alone.
TEST(BlockIv, IsTheSeedXorTheOffsetsLittleEndianBytesTwice)
{
    UCHAR seed[16];
    for (int i = 0; i < 16; i++)
        seed[i] = static_cast<UCHAR>(0xF0 + i);
    struct Case {
        LONGLONG offset;
        UCHAR xorBytes[8];
    } cases[] = {
        {0, {0, 0, 0, 0, 0, 0, 0, 0}},
        {4096, {0x00, 0x10, 0, 0, 0, 0, 0, 0}},
        {8192, {0x00, 0x20, 0, 0, 0, 0, 0, 0}},
        {0x123456789ABCD000LL, {0x00, 0xD0, 0xBC, 0x9A, 0x78, 0x56, 0x34, 0x12}},
    };
    for (const Case& c : cases) {
        UCHAR iv[16];
        DeriveBlockIv(c.offset, seed, iv);
        for (int i = 0; i < 16; i++) {
            EXPECT_EQ(iv[i], static_cast<UCHAR>(seed[i] ^ c.xorBytes[i % 8])) << "offset " << c.offset << " byte " << i;
        }
        // Block offsets are multiples of 4096, so bytes 0 and 8 are the seed's.
        EXPECT_EQ(iv[0], seed[0]);
        EXPECT_EQ(iv[8], seed[8]);
    }
}

// Gives each test a zeroed disk context, with no device behind it, and a 16-byte key. TearDown
// counts providers, keys and pool blocks, so a test must have closed its cipher by its end.
class CipherContext : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::memset(&context_, 0, sizeof(context_));
        context_.IsDisk = TRUE;
        for (int i = 0; i < 16; i++)
            key_[i] = static_cast<UCHAR>(i);
    }
    void TearDown() override
    {
        EXPECT_EQ(host::cng::LiveProviderCount(), 0u);
        EXPECT_EQ(host::cng::LiveKeyCount(), 0u);
        EXPECT_EQ(host::pool::OutstandingCount(), 0u);
    }
    MAROVEL_DEVICE_EXTENSION context_;
    UCHAR key_[16];
};

TEST_F(CipherContext, RefusesTheControlDevicesContextAndCreatesNothing)
{
    context_.IsDisk = FALSE;
    EXPECT_NT_STATUS(STATUS_UNSUCCESSFUL, OpenCipher(&context_, key_));
    EXPECT_EQ(context_.Algorithm, nullptr);
    EXPECT_EQ(host::cng::LiveProviderCount(), 0u);
    // Closing is refused as well, unlike the second close of a disk context, which succeeds with
    // nothing to do.
    EXPECT_NT_STATUS(STATUS_UNSUCCESSFUL, CloseCipher(&context_));
    UCHAR iv[16] = {}, in[16] = {}, out[16];
    ULONG produced = 0;
    EXPECT_NT_STATUS(STATUS_UNSUCCESSFUL, CryptBlock(&context_, TRUE, iv, 16, in, 16, out, 16, &produced));
}

TEST_F(CipherContext, KeepsTheKeyInNonPagedMemoryAndReleasesEverythingOnClose)
{
    ASSERT_NT_SUCCESS(OpenCipher(&context_, key_));
    ASSERT_NE(context_.KeyObject, nullptr);
    EXPECT_TRUE(host::pool::IsLockedNonPaged(context_.KeyObject)) << "the key schedule could be paged out";
    // The one block under this tag is the key object, which CloseCipher has to give back.
    EXPECT_EQ(host::pool::Outstanding()["CRYP"].allocations, 1u);

    UCHAR iv[16] = {}, block[4096] = {}, out[4096];
    ULONG produced = 0;
    ASSERT_NT_SUCCESS(CryptBlock(&context_, TRUE, iv, 16, block, 4096, out, 4096, &produced));
    EXPECT_EQ(produced, 4096u);

    EXPECT_NT_SUCCESS(CloseCipher(&context_));
    EXPECT_EQ(context_.Key, nullptr);
    EXPECT_EQ(context_.KeyObject, nullptr);
    EXPECT_EQ(context_.Algorithm, nullptr);
    // The context is still a disk's but has no key, so the status differs from the
    // STATUS_UNSUCCESSFUL that a control device's context gets.
    EXPECT_NT_STATUS(STATUS_INVALID_HANDLE, CryptBlock(&context_, FALSE, iv, 16, out, 4096, block, 4096, &produced));
    // Nothing left to release: a second close changes nothing.
    EXPECT_NT_SUCCESS(CloseCipher(&context_));
}

// CNG still owns a key object whose key it could not destroy: the key object
// is neither wiped nor freed, and a later close releases everything.
TEST_F(CipherContext, KeepsTheKeyObjectOfAKeyThatCouldNotBeDestroyed)
{
    ASSERT_NT_SUCCESS(OpenCipher(&context_, key_));
    PVOID keyObject = context_.KeyObject;
    // Makes the first destroy fail. CloseCipher then has to keep key, key object and provider
    // together, since CNG works in the caller's key object memory until the key is destroyed.
    host::fault::FailOnCall("BCryptDestroyKey", 1, STATUS_UNSUCCESSFUL);
    EXPECT_NT_STATUS(STATUS_UNSUCCESSFUL, CloseCipher(&context_));
    // Taken away before the second close, which must succeed for the counts in TearDown to be
    // zero.
    host::fault::Reset();
    EXPECT_NE(context_.Key, nullptr);
    EXPECT_EQ(context_.KeyObject, keyObject);
    EXPECT_NE(context_.Algorithm, nullptr);
    EXPECT_EQ(host::pool::Outstanding()["CRYP"].allocations, 1u);
    UCHAR iv[16] = {}, block[16] = {}, out[16];
    ULONG produced = 0;
    EXPECT_NT_SUCCESS(CryptBlock(&context_, TRUE, iv, 16, block, 16, out, 16, &produced))
        << "the key's object was wiped while CNG still used it";

    EXPECT_NT_SUCCESS(CloseCipher(&context_));
    EXPECT_EQ(context_.KeyObject, nullptr);
}

}  // namespace
