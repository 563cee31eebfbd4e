// Reference data for disk tests: patterns and an independent AES-128-CBC
// encryption of blocks by the image format's IV rule, computed with
// libcrypto directly rather than through the platform.
#pragma once

#include <cstdint>
#include <vector>

#include "tests/driver/driver_fixture.h"

namespace marovel::test {

std::vector<uint8_t> Pattern(size_t length, uint64_t start = 0);
// Encrypts whole 4096-byte blocks of `plain` as the block at `diskOffset` onward.
std::vector<uint8_t> ReferenceEncrypt(const Key& key, uint64_t diskOffset, const std::vector<uint8_t>& plain);

class DiskTest : public DriverTest {
protected:
    // Mounts `image` on E: (read-write unless flags say otherwise) and opens \\.\E:.
    void MountOnE(const Image& image, const Key* key = nullptr, ULONG flags = 0, uint64_t dataOffset = 0,
                  uint64_t length = 0);
    Reply ReadDisk(uint64_t offset, std::vector<uint8_t>* data, ULONG length);
    Reply WriteDisk(uint64_t offset, const std::vector<uint8_t>& data);
    Reply Query(ULONG code, const void* input, ULONG inputLength, void* output, ULONG outputLength);
    void UnmountE();

    Handle disk_ = 0;
    bool mounted_ = false;
    void TearDown() override;
};

}  // namespace marovel::test
