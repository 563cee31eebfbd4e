/*
 * Makes test data for a mounted disk and takes one disk through mount, transfer and unmount.
 * MountOnE must run first: it opens the handle in disk_ that ReadDisk, WriteDisk and Query use.
 * UnmountE clears disk_ and mounted_, so TearDown can call it again after a test has unmounted.
 */
#include "tests/driver/disk_test_support.h"

#include <openssl/evp.h>

#include <cstring>

namespace marovel::test {

std::vector<uint8_t> Pattern(size_t length, uint64_t start)
{
    std::vector<uint8_t> data(length);
    for (size_t i = 0; i < length; i++) {
        uint64_t at = start + i;
        // Each byte depends only on its absolute position, so Pattern(4096, 4096) equals the
        // second block of Pattern(8192). The second term sets blocks apart: position 4096 gives
        // (28672 + 13) % 251 = 71, not 58.
        data[i] = static_cast<uint8_t>((at * 7 + (at >> 12) * 13) % 251);
    }
    return data;
}

std::vector<uint8_t> ReferenceEncrypt(const Key& key, uint64_t diskOffset, const std::vector<uint8_t>& plain)
{
    std::vector<uint8_t> out(plain.size());
    for (size_t block = 0; block * 4096 < plain.size(); block++) {
        uint64_t offset = diskOffset + block * 4096;
        uint8_t iv[16];
        for (int i = 0; i < 16; i++) {
            // The offset's eight bytes, lowest first, are XORed over the seed twice: at offset
            // 4096 only iv[1] and iv[9] differ from the seed, by 0x10.
            iv[i] = static_cast<uint8_t>(key.seed[i] ^ static_cast<uint8_t>(offset >> (8 * (i % 8))));
        }
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.aes, iv);
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        int produced = 0;
        EVP_EncryptUpdate(ctx, out.data() + block * 4096, &produced, plain.data() + block * 4096, 4096);
        EVP_CIPHER_CTX_free(ctx);
    }
    return out;
}

void DiskTest::MountOnE(const Image& image, const Key* key, ULONG flags, uint64_t dataOffset, uint64_t length)
{
    ASSERT_NT_SUCCESS(MountDrive(DriveMountRequest(u'E', image.ntPath, flags, dataOffset, length, key)));
    mounted_ = true;
    // The volume opens for writing also on a read-only mount (its image does
    // not): queries that need write access must reach the driver.
    ASSERT_NT_SUCCESS(OpenDisk(u"\\\\.\\E:", GENERIC_READ | GENERIC_WRITE, &disk_));
}

Reply DiskTest::ReadDisk(uint64_t offset, std::vector<uint8_t>* data, ULONG length)
{
    // The fill shows which bytes a failed read left untouched.
    data->assign(length, 0xEE);
    Reply reply{STATUS_UNSUCCESSFUL, 0};
    reply.status = system_->Read(disk_, offset, data->data(), length, &reply.information);
    return reply;
}

Reply DiskTest::WriteDisk(uint64_t offset, const std::vector<uint8_t>& data)
{
    Reply reply{STATUS_UNSUCCESSFUL, 0};
    reply.status = system_->Write(disk_, offset, data.data(), static_cast<ULONG>(data.size()), &reply.information);
    return reply;
}

Reply DiskTest::Query(ULONG code, const void* input, ULONG inputLength, void* output, ULONG outputLength)
{
    return Control(*system_, disk_, code, input, inputLength, output, outputLength);
}

void DiskTest::UnmountE()
{
    // The handle goes first, since an open one keeps the volume from being locked for the
    // dismount.
    if (disk_ != 0) {
        EXPECT_NT_SUCCESS(system_->Close(disk_));
        disk_ = 0;
    }
    if (mounted_) {
        EXPECT_NT_SUCCESS(UnmountDrive(u'E'));
        mounted_ = false;
    }
}

void DiskTest::TearDown()
{
    if (system_) {
        UnmountE();
    }
    DriverTest::TearDown();
}

}  // namespace marovel::test
