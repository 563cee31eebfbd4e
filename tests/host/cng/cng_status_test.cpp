// CNG statuses: what each routine refuses and with which status, the
// properties the provider reports, and the stops a verifier would make.
#include <algorithm>
#include <cstring>
#include <functional>

#include "host/test_control.h"
#include "tests/host/cng/cng_fixture.h"

namespace host::test {
namespace {

using CngStatus = CngTest;

// Drives the CNG routines with bad handles, lengths, names and levels, and checks the status
// returned or the stop made. Argument tables hold one fault per row, and after a refusal the tests
// also look at what must not have changed: the IV, the output, the key handle and the live counts.
// Those counts include the provider and key that the fixture opens, so 1 is the resting value.
// Stops are checked in death tests, whose statement runs in a child process.
struct TransformCase {
    const char* name;
    bool destroyKeyFirst;
    bool nullKey;
    ULONG inputLength;
    ULONG outputLength;
    // The length passed to the routine. The IV buffer itself is 16 bytes in every row, so it can
    // be compared whole afterwards.
    ULONG ivLength;
    NTSTATUS expected;
};

TEST_F(CngStatus, EncryptAndDecryptRefuseBadArgumentsWithThePlatformsStatuses)
{
    const TransformCase cases[] = {
        {"null key", false, true, 16, 16, 16, STATUS_INVALID_HANDLE},
        {"destroyed key", true, false, 16, 16, 16, STATUS_INVALID_HANDLE},
        {"input not a whole block", false, false, 15, 16, 16, STATUS_INVALID_BUFFER_SIZE},
        {"input of one block and a bit", false, false, 17, 32, 16, STATUS_INVALID_BUFFER_SIZE},
        {"output shorter than input", false, false, 32, 16, 16, STATUS_BUFFER_TOO_SMALL},
        {"IV shorter than a block", false, false, 16, 16, 8, STATUS_INVALID_PARAMETER},
    };
    for (const TransformCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool encrypt : {true, false}) {
            SCOPED_TRACE(encrypt ? "encrypt" : "decrypt");
            // Each run makes its own key, so the destroyed-key row leaves the fixture's `key_`
            // intact for teardown.
            Bytes keyObject(objectLength_, 0);
            Bytes secret = kNistKey;
            BCRYPT_KEY_HANDLE key = nullptr;
            ASSERT_NT_SUCCESS(
                BCryptGenerateSymmetricKey(algorithm_, &key, keyObject.data(), objectLength_, secret.data(), 16, 0));
            if (c.destroyKeyFirst) {
                // The handle keeps its old value and `keyObject` stays allocated, so the routine
                // is given a stale handle into memory that still exists.
                ASSERT_NT_SUCCESS(BCryptDestroyKey(key));
            }
            Bytes input(c.inputLength, 0x5A), output(c.outputLength, 0), iv(16, 0x11);
            const Bytes ivBefore = iv;
            ULONG result = 0;
            // Both routines have the same signature, so one pointer serves for either direction.
            auto routine = encrypt ? BCryptEncrypt : BCryptDecrypt;
            EXPECT_NT_STATUS(c.expected, routine(c.nullKey ? nullptr : key, input.data(), c.inputLength, nullptr,
                                                 iv.data(), c.ivLength, output.data(), c.outputLength, &result, 0));
            EXPECT_EQ(ivBefore, iv) << "a refused call leaves the IV alone";
            EXPECT_EQ(Bytes(c.outputLength, 0), output) << "a refused call writes no output";
            // The null-key row made a real key too. It must be destroyed here, or teardown would
            // find a key still alive.
            if (!c.destroyKeyFirst) {
                ASSERT_NT_SUCCESS(BCryptDestroyKey(key));
            }
        }
    }
}

TEST_F(CngStatus, KeyGenerationRefusesBadProvidersKeyObjectsAndSecrets)
{
    struct Case {
        const char* name;
        bool badProvider;
        ULONG keyObjectLength;  // 0: the reported ObjectLength
        ULONG secretLength;
        NTSTATUS expected;
    };
    const Case cases[] = {
        {"not a provider", true, 0, 16, STATUS_INVALID_HANDLE},
        {"key object one byte short", false, objectLength_ - 1, 16, STATUS_BUFFER_TOO_SMALL},
        {"empty key object", false, 1, 16, STATUS_BUFFER_TOO_SMALL},
        {"15-byte secret", false, 0, 15, STATUS_INVALID_PARAMETER},
        {"empty secret", false, 0, 0, STATUS_INVALID_PARAMETER},
        {"24-byte secret", false, 0, 24, STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes keyObject(objectLength_, 0);
        // Longer than any secret length in the table, so the 24-byte row stays inside the buffer.
        Bytes secret(32, 0x42);
        // Its address serves as a handle that is not null but was never returned by an open.
        int notAProvider = 0;
        BCRYPT_KEY_HANDLE key = nullptr;
        // A length of 0 in the row selects the full objectLength_, so the smallest key object a
        // row can ask for is 1 byte.
        EXPECT_NT_STATUS(c.expected,
                         BCryptGenerateSymmetricKey(c.badProvider ? (BCRYPT_ALG_HANDLE)&notAProvider : algorithm_, &key,
                                                    keyObject.data(),
                                                    c.keyObjectLength ? c.keyObjectLength : objectLength_,
                                                    secret.data(), c.secretLength, 0));
        EXPECT_EQ(nullptr, key);
        EXPECT_EQ(1u, host::cng::LiveKeyCount()) << "only the fixture's key lives";
    }
}

TEST_F(CngStatus, ProviderLookupAndPropertiesAnswerAsThePlatformDoes)
{
    BCRYPT_ALG_HANDLE other = nullptr;
    EXPECT_NT_STATUS(STATUS_NOT_FOUND, BCryptOpenAlgorithmProvider(&other, u"SHA256", nullptr, 0));
    EXPECT_NT_STATUS(STATUS_NOT_FOUND, BCryptOpenAlgorithmProvider(&other, u"AES128", nullptr, 0));
    EXPECT_EQ(nullptr, other);
    EXPECT_EQ(1u, host::cng::LiveProviderCount());

    struct SetCase {
        const char* name;
        std::u16string value;
        ULONG bytes;  // counted length passed
        NTSTATUS expected;
    };
    // The count of 16 takes in the literal's NUL: 15 characters and the NUL, at 2 bytes each, make
    // 32 bytes. The row without a count stops before the NUL, which gives 15 characters and 30
    // bytes.
    const SetCase sets[] = {
        {"CBC with its NUL", std::u16string(u"ChainingModeCBC", 16), 32, STATUS_SUCCESS},
        {"CBC without its NUL", u"ChainingModeCBC", 30, STATUS_INVALID_PARAMETER},
        {"unknown mode", std::u16string(u"ChainingModeXTS", 16), 32, STATUS_INVALID_PARAMETER},
        {"odd byte count", std::u16string(u"ChainingModeCBC", 16), 31, STATUS_INVALID_PARAMETER},
    };
    // The one accepted row sets the mode already in force, so the provider is in CBC mode
    // throughout. The ChainingMode query further down confirms that the refused rows changed
    // nothing.
    for (const SetCase& c : sets) {
        SCOPED_TRACE(c.name);
        EXPECT_NT_STATUS(c.expected,
                         BCryptSetProperty(algorithm_, u"ChainingMode", (PUCHAR)c.value.data(), c.bytes, 0));
    }

    ULONG value = 0, result = 0;
    ASSERT_NT_SUCCESS(BCryptGetProperty(algorithm_, u"BlockLength", (PUCHAR)&value, sizeof(value), &result, 0));
    EXPECT_EQ(16u, value);
    EXPECT_EQ(sizeof(ULONG), result);
    // Two bytes cannot hold the 4-byte ULONG.
    UCHAR small[2] = {};
    EXPECT_NT_STATUS(STATUS_BUFFER_TOO_SMALL,
                     BCryptGetProperty(algorithm_, u"ObjectLength", small, sizeof(small), &result, 0));
    EXPECT_EQ(sizeof(ULONG), result) << "the size needed is reported";
    // The previous call already left 4 here. Clearing it proves that the query without a buffer
    // writes the size itself.
    result = 0;
    EXPECT_NT_SUCCESS(BCryptGetProperty(algorithm_, u"ObjectLength", nullptr, 0, &result, 0));
    EXPECT_EQ(sizeof(ULONG), result);

    char16_t mode[32] = {};
    ASSERT_NT_SUCCESS(BCryptGetProperty(algorithm_, u"ChainingMode", (PUCHAR)mode, sizeof(mode), &result, 0));
    EXPECT_EQ(std::u16string(u"ChainingModeCBC"), std::u16string(mode));
    // The reported size counts the NUL: 16 characters of 2 bytes.
    EXPECT_EQ(32u, result);
    ASSERT_NT_SUCCESS(BCryptGetProperty(key_, u"BlockLength", (PUCHAR)&value, sizeof(value), &result, 0));
    EXPECT_EQ(16u, value);
}

TEST_F(CngStatus, ClosingOrUsingAProviderThatIsNotOpenIsAnInvalidHandle)
{
    BCRYPT_ALG_HANDLE second = nullptr;
    // The lower-case name opens the same algorithm, so the lookup ignores case.
    ASSERT_NT_SUCCESS(BCryptOpenAlgorithmProvider(&second, u"aes", nullptr, 0));
    EXPECT_EQ(2u, host::cng::LiveProviderCount());
    ASSERT_NT_SUCCESS(BCryptCloseAlgorithmProvider(second, 0));
    EXPECT_EQ(1u, host::cng::LiveProviderCount());
    // `second` still holds the closed handle, so this is a double close and must be refused rather
    // than lower the count again.
    EXPECT_NT_STATUS(STATUS_INVALID_HANDLE, BCryptCloseAlgorithmProvider(second, 0));
    EXPECT_NT_STATUS(STATUS_INVALID_HANDLE, BCryptCloseAlgorithmProvider(nullptr, 0));
    ULONG value = 0, result = 0;
    EXPECT_NT_STATUS(STATUS_INVALID_HANDLE,
                     BCryptGetProperty(second, u"BlockLength", (PUCHAR)&value, sizeof(value), &result, 0));
    EXPECT_NT_STATUS(STATUS_INVALID_HANDLE, BCryptDestroyKey(nullptr));
}

TEST_F(CngStatus, AnInjectedFailureIsReturnedUnchangedAndMakesNothing)
{
    // The fixture made its own key before this plan was set, so the call that fails is the one
    // below.
    host::fault::FailOnCall("BCryptGenerateSymmetricKey", 1, STATUS_INSUFFICIENT_RESOURCES);
    Bytes keyObject(objectLength_, 0);
    Bytes secret = kNistKey;
    BCRYPT_KEY_HANDLE key = nullptr;
    EXPECT_NT_STATUS(STATUS_INSUFFICIENT_RESOURCES, BCryptGenerateSymmetricKey(algorithm_, &key, keyObject.data(),
                                                                               objectLength_, secret.data(), 16, 0));
    EXPECT_EQ(nullptr, key);
    EXPECT_EQ(1u, host::cng::LiveKeyCount());
    // The buffer is still all zeros, so the failure came before anything was written to the key
    // object.
    EXPECT_EQ(Bytes(objectLength_, 0), keyObject);
}

// The platform wipes nothing on the caller's behalf: the key's bytes stay in
// the key object after the key is destroyed, for its owner to wipe.
TEST_F(CngStatus, TheKeyLivesInTheCallersKeyObjectAndOutlivesTheKeyUntilTheOwnerWipesIt)
{
    // The three extra bytes in front hold a pattern that shows any write before the key object.
    Bytes keyObject(objectLength_ + 3, 0xAA);
    // An odd start: the key must still fit in what ObjectLength promised.
    PUCHAR start = keyObject.data() + 3;
    Bytes secret = kNistKey;
    BCRYPT_KEY_HANDLE key = nullptr;
    ASSERT_NT_SUCCESS(BCryptGenerateSymmetricKey(algorithm_, &key, start, objectLength_, secret.data(), 16, 0));
    // The handle is itself an address inside the caller's key object, which the two range checks
    // below confirm.
    auto address = (const UCHAR*)key;
    EXPECT_GE(address, start);
    EXPECT_LT(address, start + objectLength_);
    EXPECT_EQ(2u, host::cng::LiveKeyCount());
    // Looks for the 16 secret bytes in a row anywhere in the key object. std::search returns the
    // end of the range when there is no match.
    auto holdsSecret = [&] {
        return std::search(start, start + objectLength_, secret.begin(), secret.end()) != start + objectLength_;
    };
    EXPECT_TRUE(holdsSecret()) << "the key object does not carry the key";

    ASSERT_NT_SUCCESS(BCryptDestroyKey(key));
    // Reading here after the destroy is valid because `keyObject`, not the key, owns the memory.
    EXPECT_TRUE(holdsSecret()) << "destroying the key wiped the caller's memory for it";
    EXPECT_EQ(Bytes(3, 0xAA), Bytes(keyObject.begin(), keyObject.begin() + 3))
        << "nothing outside the key object is touched";
    EXPECT_EQ(1u, host::cng::LiveKeyCount());
    EXPECT_NT_STATUS(STATUS_INVALID_HANDLE, BCryptDestroyKey(key));
}

using CngStatusDeathTest = CngTest;

TEST_F(CngStatusDeathTest, ClosingAProviderThatStillHasAKeyStopsTheSystem)
{
    // The one key is the fixture's. The close happens only in the child process, so teardown can
    // still destroy the key and close the provider here.
    EXPECT_DEATH(BCryptCloseAlgorithmProvider(algorithm_, 0), "STOP 0x000000C4.*still has 1 key");
}

TEST_F(CngStatusDeathTest, ChainingModesOutsideTheSubsetStopLoudly)
{
    // A real mode that the host does not offer stops the system, unlike the made-up XTS name in
    // the table above, which is refused with a status.
    static const char16_t kEcb[] = u"ChainingModeECB";
    EXPECT_DEATH(BCryptSetProperty(algorithm_, u"ChainingMode", (PUCHAR)kEcb, sizeof(kEcb), 0),
                 "STOP 0x484F5354.*chaining mode other than CBC");
}

TEST_F(CngStatusDeathTest, KeyGenerationAbovePassiveLevelStopsTheSystem)
{
    EXPECT_DEATH(
        {
            host::IrqlScope raised(DISPATCH_LEVEL);
            Bytes keyObject(objectLength_);
            Bytes secret = kNistKey;
            BCRYPT_KEY_HANDLE key = nullptr;
            BCryptGenerateSymmetricKey(algorithm_, &key, keyObject.data(), objectLength_, secret.data(), 16, 0);
        },
        "STOP 0x0000000A.*BCryptGenerateSymmetricKey");
}

}  // namespace
}  // namespace host::test
