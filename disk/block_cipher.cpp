// Block cipher. PASSIVE_LEVEL, in system worker threads; no lock of its own:
// OpenCipher runs during the bind, before the disk receives requests,
// CryptBlock under the disk's Lock, CloseCipher during the unbind.
//
// Format of an encrypted image. The data region starts at the mount's data
// offset (a multiple of 4096) and is a run of 4096-byte blocks. Every block
// is encrypted by itself with AES-128 in CBC mode under the mount's 16-byte
// key. There is no padding, no block header and no authentication code: a
// block of the image is exactly 4096 bytes of ciphertext.
//
// IV rule. The IV of a block depends on the block's byte offset on the
// virtual disk (a multiple of 4096, counted from the start of the disk,
// never from the start of the file) and the mount's 16-byte IV seed:
//     IV[i] = Seed[i] XOR Offset.byte[i mod 8],   i = 0..15
// where Offset.byte[0] is the offset's lowest 8 bits and byte[7] its highest
// (little-endian), so the offset's eight bytes appear twice in a row. The
// first block uses the seed itself; the block at 4096 has bytes 1 and 9 of
// the seed XORed with 0x10. Moving the data region within the file (another
// data offset) does not change how it decrypts.
//
// The CNG calls of the driver stay in this file.
#include "driver/driver_routines.h"

#define AES_BLOCK_BYTES 16

// The IV of the block at DiskOffset. Any IRQL; no platform calls.
VOID DeriveBlockIv(LONGLONG DiskOffset, const UCHAR* IvSeed, PUCHAR Iv)
{
    ULONGLONG offset = (ULONGLONG)DiskOffset;
    for (ULONG i = 0; i < AES_BLOCK_BYTES; i++) {
        Iv[i] = (UCHAR)(IvSeed[i] ^ (UCHAR)(offset >> (8 * (i % 8))));
    }
}

// Releases the key, then its key object, then the provider, each only if
// present, so a partly opened cipher can be closed. Returns the status of
// the last CNG call made, STATUS_SUCCESS when there was nothing to release.
NTSTATUS CloseCipher(PMAROVEL_DEVICE_EXTENSION Context)
{
    PAGED_CODE();

    if (!Context->IsDisk) {
        return STATUS_UNSUCCESSFUL;
    }

    NTSTATUS status = STATUS_SUCCESS;
    if (Context->Key != NULL) {
        status = BCryptDestroyKey(Context->Key);
        if (!NT_SUCCESS(status)) {
            // The key object still belongs to CNG: keep it and the provider.
            return status;
        }
        Context->Key = NULL;
    }

    if (Context->KeyObject != NULL) {
        // The key schedule is secret; the pool would hand the memory on as it is.
        RtlSecureZeroMemory(Context->KeyObject, Context->KeyObjectLength);
        ExFreePoolWithTag(Context->KeyObject, 0);
        Context->KeyObject = NULL;
        Context->KeyObjectLength = 0;
    }

    if (Context->Algorithm != NULL) {
        status = BCryptCloseAlgorithmProvider(Context->Algorithm, 0);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        Context->Algorithm = NULL;
    }
    return status;
}

// Opens the AES provider in CBC mode and makes the disk's key, its schedule
// computed once into a key object from non-paged pool, so that it can never
// be paged out to disk. On success Algorithm, KeyObject and Key are set; on
// failure all three are released again. The caller wipes its copy of the key.
NTSTATUS OpenCipher(PMAROVEL_DEVICE_EXTENSION Context, const UCHAR* AesKey)
{
    PAGED_CODE();

    if (!Context->IsDisk) {
        return STATUS_UNSUCCESSFUL;
    }

    Context->Algorithm = NULL;
    Context->KeyObject = NULL;
    Context->KeyObjectLength = 0;
    Context->Key = NULL;

    NTSTATUS status = BCryptOpenAlgorithmProvider(&Context->Algorithm, BCRYPT_AES_ALGORITHM, NULL, 0);
    if (!NT_SUCCESS(status)) {
        Context->Algorithm = NULL;
        goto Close;
    }

    status = BCryptSetProperty(Context->Algorithm, BCRYPT_CHAINING_MODE, (PUCHAR)BCRYPT_CHAIN_MODE_CBC,
                               sizeof(BCRYPT_CHAIN_MODE_CBC), 0);
    if (!NT_SUCCESS(status)) {
        goto Close;
    }

    ULONG objectLength;
    ULONG resultLength;
    objectLength = 0;
    resultLength = 0;
    status = BCryptGetProperty(Context->Algorithm, BCRYPT_OBJECT_LENGTH, (PUCHAR)&objectLength, sizeof(objectLength),
                               &resultLength, 0);
    if (!NT_SUCCESS(status)) {
        goto Close;
    }
    if (resultLength != sizeof(objectLength)) {
        status = STATUS_UNSUCCESSFUL;
        goto Close;
    }

    Context->KeyObject = ExAllocatePoolWithTag(NonPagedPoolNx, objectLength, MAROVEL_TAG_CIPHER);
    if (Context->KeyObject == NULL) {
        status = STATUS_INVALID_DEVICE_REQUEST;
        goto Close;
    }
    Context->KeyObjectLength = objectLength;

    status = BCryptGenerateSymmetricKey(Context->Algorithm, &Context->Key, (PUCHAR)Context->KeyObject, objectLength,
                                        (PUCHAR)AesKey, MAROVEL_AES_KEY_BYTES, 0);
    if (!NT_SUCCESS(status)) {
        Context->Key = NULL;
        goto Close;
    }
    return status;

Close:
    (VOID) CloseCipher(Context);
    return status;
}

// Encrypts (TRUE) or decrypts one block under the disk's key. CNG leaves the
// last ciphertext block in the IV buffer, so callers derive a fresh IV
// before every block. A CNG failure is returned unchanged, every success as
// STATUS_SUCCESS.
NTSTATUS CryptBlock(PMAROVEL_DEVICE_EXTENSION Context, BOOLEAN Encrypt, PUCHAR Iv, ULONG IvLength, PUCHAR Input,
                    ULONG InputLength, PUCHAR Output, ULONG OutputLength, PULONG ResultLength)
{
    PAGED_CODE();

    if (!Context->IsDisk) {
        return STATUS_UNSUCCESSFUL;
    }
    if (Context->Algorithm == NULL || Context->Key == NULL) {
        return STATUS_INVALID_HANDLE;
    }

    // No padding: the input is a whole number of AES blocks, as 4096 is.
    NTSTATUS status;
    if (Encrypt) {
        status = BCryptEncrypt(Context->Key, Input, InputLength, NULL, Iv, IvLength, Output, OutputLength, ResultLength,
                               0);
    } else {
        status = BCryptDecrypt(Context->Key, Input, InputLength, NULL, Iv, IvLength, Output, OutputLength, ResultLength,
                               0);
    }
    return NT_SUCCESS(status) ? STATUS_SUCCESS : status;
}
