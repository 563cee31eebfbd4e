// An open "AES" provider in CBC mode and one key made from a secret, with its
// key object, torn down at the end; teardown checks that no provider or key
// is left.
// The platform header spells names as L"..." for the driver; host code, whose
// wchar_t is 32-bit, passes the same names as u"...".
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "cng.h"
#include "host/cng/cng_accounting.h"
#include "host/test_control.h"
#include "tests/support/status_assertions.h"

namespace host::test {

using Bytes = std::vector<UCHAR>;

// "2b7e1516..." -> bytes.
inline Bytes FromHex(const char* hex)
{
    Bytes out;
    auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (; hex[0] != '\0' && hex[1] != '\0'; hex += 2) {
        out.push_back(static_cast<UCHAR>(nibble(hex[0]) << 4 | nibble(hex[1])));
    }
    return out;
}

// The key of NIST SP 800-38A's AES-128 examples.
inline const Bytes kNistKey = FromHex("2b7e151628aed2a6abf7158809cf4f3c");

class CngTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        host::fault::Reset();
        ASSERT_EQ(0u, host::cng::LiveProviderCount());
        ASSERT_EQ(0u, host::cng::LiveKeyCount());
        ASSERT_NT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm_, u"AES", nullptr, 0));
        static const char16_t kCbc[] = u"ChainingModeCBC";
        ASSERT_NT_SUCCESS(BCryptSetProperty(algorithm_, u"ChainingMode", (PUCHAR)kCbc, sizeof(kCbc), 0));
        ULONG result = 0;
        ASSERT_NT_SUCCESS(
            BCryptGetProperty(algorithm_, u"ObjectLength", (PUCHAR)&objectLength_, sizeof(objectLength_), &result, 0));
        ASSERT_EQ(sizeof(ULONG), result);
        keyObject_.assign(objectLength_, 0);
        Bytes secret = kNistKey;
        ASSERT_NT_SUCCESS(BCryptGenerateSymmetricKey(algorithm_, &key_, keyObject_.data(), objectLength_, secret.data(),
                                                     (ULONG)secret.size(), 0));
    }

    void TearDown() override
    {
        if (key_ != nullptr) {
            EXPECT_NT_SUCCESS(BCryptDestroyKey(key_));
        }
        if (algorithm_ != nullptr) {
            EXPECT_NT_SUCCESS(BCryptCloseAlgorithmProvider(algorithm_, 0));
        }
        EXPECT_EQ(0u, host::cng::LiveProviderCount());
        EXPECT_EQ(0u, host::cng::LiveKeyCount());
        host::fault::Reset();
    }

    // Encrypts or decrypts `input` with `iv` (updated in place); the output
    // has the input's size.
    Bytes Encrypt(const Bytes& input, Bytes& iv)
    {
        Bytes output(input.size());
        ULONG result = 0;
        EXPECT_NT_SUCCESS(BCryptEncrypt(key_, (PUCHAR)input.data(), (ULONG)input.size(), nullptr, iv.data(),
                                        (ULONG)iv.size(), output.data(), (ULONG)output.size(), &result, 0));
        EXPECT_EQ(input.size(), result);
        return output;
    }
    Bytes Decrypt(const Bytes& input, Bytes& iv)
    {
        Bytes output(input.size());
        ULONG result = 0;
        EXPECT_NT_SUCCESS(BCryptDecrypt(key_, (PUCHAR)input.data(), (ULONG)input.size(), nullptr, iv.data(),
                                        (ULONG)iv.size(), output.data(), (ULONG)output.size(), &result, 0));
        EXPECT_EQ(input.size(), result);
        return output;
    }

    BCRYPT_ALG_HANDLE algorithm_ = nullptr;
    BCRYPT_KEY_HANDLE key_ = nullptr;
    ULONG objectLength_ = 0;
    Bytes keyObject_;
};

}  // namespace host::test
