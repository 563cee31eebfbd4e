// Image headers and key files. The first byte chooses:
//  - a header: parsed; a header that parses and carries cheap scrypt
//    parameters (a cost setting only this target uses, so that unwrapping
//    runs at fuzzing speed) is unwrapped with the fixed passphrase. An
//    unwrap that succeeds is checked against an independent one made with
//    libcrypto directly from the input's own bytes: the tag must verify
//    over bytes 0..91 as given, and the key must be what GCM decrypts. So
//    a header whose tag does not verify can never be accepted, and no
//    public field can be changed by the parse without the unwrap failing.
//  - a version-2 header (bytes 8-9 say 2): its checksum is set right first,
//    so that the input reaches the fields behind it; one that parses must
//    serialise back to exactly its own bytes (nothing read is dropped or
//    changed), and with cheap scrypt in every slot it is unlocked with the
//    fixed passphrase: an unlock must pass the header MAC.
//  - a key file: written to a scratch file and read; one that is accepted
//    must be 32 bytes, or 64 hexadecimal digits with at most a final
//    newline (LF or CRLF), and give exactly those bytes.
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include <openssl/sha.h>

#include <vector>

#include "cli/image/header_v2.h"
#include "cli/image/image_header.h"
#include "cli/image/key_slots.h"
#include "cli/image/key_file.h"
#include "cli/image/key_wrap.h"
#include "fuzz/support/fuzz_checks.h"
#include "fuzz/support/scratch_folder.h"

namespace {

using marovel::fuzz::Require;
namespace image = marovel::image;

constexpr char kPassphrase[] = "fuzz passphrase";
// The cheap cost setting: at most 2^4 * r * p work, well under a millisecond.
bool Cheap(const image::ScryptParameters& scrypt)
{
    return scrypt.n <= 16 && scrypt.r * scrypt.p <= 8;
}

// The independent unwrap: scrypt, then AES-256-GCM with the input's bytes
// 0..91 as additional data. False when the tag does not verify.
bool ReferenceUnwrap(const uint8_t* header, const image::ScryptParameters& scrypt, uint8_t secret[32])
{
    uint8_t key[32];
    if (EVP_PBE_scrypt(kPassphrase, std::strlen(kPassphrase), header + 56, 32, scrypt.n, scrypt.r, scrypt.p, 64u << 20,
                       key, sizeof(key)) != 1) {
        return false;
    }
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    int length = 0;
    bool ok = context != nullptr && EVP_DecryptInit_ex(context, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
              EVP_DecryptInit_ex(context, nullptr, nullptr, key, header + 92) == 1 &&
              EVP_DecryptUpdate(context, nullptr, &length, header, 92) == 1 &&
              EVP_DecryptUpdate(context, secret, &length, header + 104, 32) == 1 &&
              EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, 16, const_cast<uint8_t*>(header + 136)) == 1 &&
              EVP_DecryptFinal_ex(context, secret + 32, &length) == 1;
    EVP_CIPHER_CTX_free(context);
    return ok;
}

void HeaderVersion2(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> bytes(data, data + size);
    if (bytes.size() >= image::kHeaderV2Bytes) {
        SHA256(bytes.data(), image::kChecksumOffset, bytes.data() + image::kChecksumOffset);
    }
    std::string problem;
    std::optional<image::HeaderV2> header = image::ParseHeaderV2(bytes, &problem);
    if (!header) {
        Require(!problem.empty(), "a refused version-2 header without a reason");
        return;
    }
    image::HeaderV2Bytes again = image::SerializeHeaderV2(*header);
    Require(std::memcmp(again.data(), bytes.data(), again.size()) == 0,
            "a parsed version-2 header does not serialise to its own bytes");
    for (const image::KeySlot& slot : header->slots) {
        if (slot.kind == image::SlotKind::Passphrase && !Cheap(slot.scrypt)) {
            return;
        }
    }
    image::SlotSecret secret{image::SlotKind::Passphrase, image::SecretBytes(kPassphrase, std::strlen(kPassphrase))};
    image::ImageKey key;
    image::UnlockResult result;
    try {
        result = image::UnlockV2(*header, secret, {}, &key);
    } catch (const std::runtime_error&) {
        return;
    }
    if (result.status == image::UnlockStatus::Unlocked) {
        Require(image::HeaderMacMatches(*header, key), "a version-2 header was unlocked whose MAC does not match");
    }
}

void Header(const uint8_t* data, size_t size)
{
    if (size >= 10 && data[8] == 2 && data[9] == 0) {
        HeaderVersion2(data, size);
        return;
    }
    std::string problem;
    std::optional<image::ImageHeader> header = image::ParseHeader({data, size}, &problem);
    if (!header) {
        Require(!problem.empty(), "a refused header without a reason");
        return;
    }
    Require(size >= image::kHeaderBytes, "a header shorter than its 256 bytes parsed");
    Require(image::CheckScryptParameters(header->scrypt).empty(), "a header with refused scrypt parameters parsed");
    if (!Cheap(header->scrypt)) {
        return;
    }
    image::SecretBytes passphrase(kPassphrase, std::strlen(kPassphrase));
    image::ImageKey key;
    image::UnwrapResult result;
    try {
        result = image::UnwrapKey(*header, passphrase, &key);
    } catch (const std::runtime_error&) {
        return;  // libcrypto refused; reported to the user as such
    }
    uint8_t secret[48];
    bool verifies = ReferenceUnwrap(data, header->scrypt, secret);
    if (std::getenv("MAROVEL_FUZZ_TRACE") != nullptr) {
        std::fprintf(stderr, "header %s, reference tag %s\n",
                     result == image::UnwrapResult::Unlocked ? "unlocked" : "refused", verifies ? "verifies" : "fails");
    }
    if (result == image::UnwrapResult::Unlocked) {
        Require(verifies, "a header was unlocked whose tag does not verify over its own bytes");
        Require(std::memcmp(key.material().data(), secret, 32) == 0, "the unlocked key is not the wrapped one");
    } else {
        Require(!verifies, "a header whose tag verifies was refused");
    }
}

bool IsHex(uint8_t c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

void KeyFile(const uint8_t* data, size_t size)
{
    static const std::string path = marovel::fuzz::ScratchFolder() + "/key";
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    image::ImageKey key;
    try {
        key = image::ReadKeyFile(path);
    } catch (const image::KeyFileError&) {
        return;
    }
    uint8_t expected[32];
    if (size == 32) {
        std::memcpy(expected, data, 32);
    } else {
        Require(size == 64 || (size == 65 && data[64] == '\n') || (size == 66 && data[64] == '\r' && data[65] == '\n'),
                "a key file of a wrong length or ending was accepted");
        for (size_t i = 0; i < 64; i++) {
            Require(IsHex(data[i]), "a key file with a non-hexadecimal digit was accepted");
        }
        for (size_t i = 0; i < 32; i++) {
            char pair[3] = {static_cast<char>(data[2 * i]), static_cast<char>(data[2 * i + 1]), 0};
            expected[i] = static_cast<uint8_t>(std::strtoul(pair, nullptr, 16));
        }
    }
    Require(std::memcmp(key.material().data(), expected, 32) == 0, "a key file gave other bytes than it holds");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    if (data[0] % 2 == 0) {
        Header(data + 1, size - 1);
    } else {
        KeyFile(data + 1, size - 1);
    }
    return 0;
}
