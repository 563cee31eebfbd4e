// AES-128-CBC through the CNG routines: NIST SP 800-38A F.2.1 and F.2.2, the
// IV carried in place from call to call, in-place transforms.
#include "tests/host/cng/cng_fixture.h"

namespace host::test {
namespace {

// Runs the fixture's AES key over one four-block CBC vector, whole or cut at block boundaries, and
// compares both the output and the IV buffer with what the chain demands. The caller's `iv`
// carries the chain: Encrypt and Decrypt take it by reference, and after a transform it holds the
// last ciphertext block. A test that wants the chain to begin again must therefore copy kIv afresh
// before the next call.
const Bytes kIv = FromHex("000102030405060708090a0b0c0d0e0f");
const Bytes kPlaintext = FromHex(
    "6bc1bee22e409f96e93d7e117393172a"
    "ae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52ef"
    "f69f2445df4f9b17ad2b417be66c3710");
const Bytes kCiphertext = FromHex(
    "7649abac8119b246cee98e9b12e9197d"
    "5086cb9b507219ee95db113a917678b2"
    "73bed6b8e3c1743b7116e69e22229516"
    "3ff1caa1681fac09120eca307586e1a7");

// There is no bounds check, so `from + count` must not pass the end. Slice(kCiphertext, 48, 16) is
// the last block of the 64 bytes.
Bytes Slice(const Bytes& bytes, size_t from, size_t count)
{
    return Bytes(bytes.begin() + from, bytes.begin() + from + count);
}

using AesCbcKnownAnswer = CngTest;

TEST_F(AesCbcKnownAnswer, EncryptionGivesTheNistCiphertextAndLeavesTheLastBlockAsIv)
{
    Bytes iv = kIv;
    EXPECT_EQ(kCiphertext, Encrypt(kPlaintext, iv));
    EXPECT_EQ(Slice(kCiphertext, 48, 16), iv);
}

TEST_F(AesCbcKnownAnswer, DecryptionGivesTheNistPlaintextAndLeavesTheLastCiphertextBlockAsIv)
{
    Bytes iv = kIv;
    EXPECT_EQ(kPlaintext, Decrypt(kCiphertext, iv));
    EXPECT_EQ(Slice(kCiphertext, 48, 16), iv);
}

TEST_F(AesCbcKnownAnswer, TwoCallsSharingTheIvBufferChainLikeOneCall)
{
    Bytes iv = kIv;
    Bytes first = Encrypt(Slice(kPlaintext, 0, 16), iv);
    // The first call left ciphertext block one in `iv`, so these 48 bytes go on from block two.
    Bytes rest = Encrypt(Slice(kPlaintext, 16, 48), iv);
    first.insert(first.end(), rest.begin(), rest.end());
    EXPECT_EQ(kCiphertext, first);

    iv = kIv;
    // Decryption is cut at 32 bytes, so here the IV handed on is ciphertext block two, after a
    // call of more than one block.
    Bytes head = Decrypt(Slice(kCiphertext, 0, 32), iv);
    Bytes tail = Decrypt(Slice(kCiphertext, 32, 32), iv);
    head.insert(head.end(), tail.begin(), tail.end());
    EXPECT_EQ(kPlaintext, head);
}

TEST_F(AesCbcKnownAnswer, EachCallLoadsTheIvItIsGivenRatherThanContinuingTheKeysLastChain)
{
    Bytes iv = kIv;
    Encrypt(kPlaintext, iv);
    // Without this reset the second call would start from the last ciphertext block and give a
    // different result.
    iv = kIv;
    EXPECT_EQ(kCiphertext, Encrypt(kPlaintext, iv));
    iv = kIv;
    Decrypt(kCiphertext, iv);
    iv = kIv;
    EXPECT_EQ(kPlaintext, Decrypt(kCiphertext, iv));
}

// The key's contexts keep running one chain of their own; a call must still
// start from the IV it is given, whatever the key transformed last (one
// block, or a stretch under some other IV).
TEST_F(AesCbcKnownAnswer, AnIvFromTheMiddleOfTheNistChainGivesTheRestOfItAfterUnrelatedCalls)
{
    const Bytes unrelatedIv = FromHex("f0e0d0c0b0a090807060504030201000");
    for (size_t unrelatedLength : {16u, 48u}) {
        SCOPED_TRACE("after an unrelated call of " + std::to_string(unrelatedLength) + " bytes");
        Bytes other = unrelatedIv;
        Encrypt(Slice(kPlaintext, 0, unrelatedLength), other);
        // In CBC the ciphertext block before a plaintext block acts as its IV, so block one starts
        // the chain at block two.
        Bytes iv = Slice(kCiphertext, 0, 16);
        EXPECT_EQ(Slice(kCiphertext, 16, 48), Encrypt(Slice(kPlaintext, 16, 48), iv));
        EXPECT_EQ(Slice(kCiphertext, 48, 16), iv);

        other = unrelatedIv;
        Decrypt(Slice(kCiphertext, 0, unrelatedLength), other);
        // Blocks three and four need ciphertext block two, bytes 16 to 31, as their IV.
        iv = Slice(kCiphertext, 16, 16);
        EXPECT_EQ(Slice(kPlaintext, 32, 32), Decrypt(Slice(kCiphertext, 32, 32), iv));
        EXPECT_EQ(Slice(kCiphertext, 48, 16), iv);
    }
}

TEST_F(AesCbcKnownAnswer, TransformsInPlaceWhenInputAndOutputAreOneBuffer)
{
    Bytes buffer = kPlaintext;
    Bytes iv = kIv;
    ULONG result = 0;
    ASSERT_NT_SUCCESS(BCryptEncrypt(key_, buffer.data(), (ULONG)buffer.size(), nullptr, iv.data(), (ULONG)iv.size(),
                                    buffer.data(), (ULONG)buffer.size(), &result, 0));
    EXPECT_EQ(kCiphertext, buffer);

    iv = kIv;
    // In-place decryption overwrites each ciphertext block while the next one still needs it for
    // chaining, and the last one must also survive to become the new IV.
    ASSERT_NT_SUCCESS(BCryptDecrypt(key_, buffer.data(), (ULONG)buffer.size(), nullptr, iv.data(), (ULONG)iv.size(),
                                    buffer.data(), (ULONG)buffer.size(), &result, 0));
    EXPECT_EQ(kPlaintext, buffer);
    EXPECT_EQ(Slice(kCiphertext, 48, 16), iv);
}

TEST_F(AesCbcKnownAnswer, WithoutAnOutputBufferOnlyTheSizeIsReportedAndTheIvIsKept)
{
    Bytes iv = kIv;
    ULONG result = 0;
    ASSERT_NT_SUCCESS(BCryptEncrypt(key_, (PUCHAR)kPlaintext.data(), (ULONG)kPlaintext.size(), nullptr, iv.data(),
                                    (ULONG)iv.size(), nullptr, 0, &result, 0));
    EXPECT_EQ(kPlaintext.size(), result);
    EXPECT_EQ(kIv, iv);
}

TEST_F(AesCbcKnownAnswer, ZeroBytesSucceedWithoutTouchingTheIv)
{
    Bytes iv = kIv;
    UCHAR output[16] = {};
    // Starts at 1 so that the check for 0 proves the call wrote it.
    ULONG result = 1;
    ASSERT_NT_SUCCESS(
        BCryptEncrypt(key_, output, 0, nullptr, iv.data(), (ULONG)iv.size(), output, sizeof(output), &result, 0));
    EXPECT_EQ(0u, result);
    EXPECT_EQ(kIv, iv);
}

}  // namespace
}  // namespace host::test
