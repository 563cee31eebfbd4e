// Cryptography Next Generation primitives. Declarations only.
#pragma once

#include "nt_base.h"

typedef PVOID BCRYPT_HANDLE;
typedef PVOID BCRYPT_ALG_HANDLE;
typedef PVOID BCRYPT_KEY_HANDLE;

#define BCRYPT_AES_ALGORITHM  L"AES"
#define BCRYPT_CHAINING_MODE  L"ChainingMode"
#define BCRYPT_CHAIN_MODE_CBC L"ChainingModeCBC"
#define BCRYPT_OBJECT_LENGTH  L"ObjectLength"
#define BCRYPT_BLOCK_LENGTH   L"BlockLength"

#define BCRYPT_BLOCK_PADDING 0x00000001

// Opens the provider of pszAlgId ("AES"). Flags 0. PASSIVE_LEVEL.
NTSYSAPI NTSTATUS NTAPI BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE* phAlgorithm, LPCWSTR pszAlgId,
                                                    LPCWSTR pszImplementation, ULONG dwFlags);

// Sets a property; "ChainingMode" takes "ChainingModeCBC" with its NUL.
// Fails with STATUS_INVALID_PARAMETER for a value it does not know.
// PASSIVE_LEVEL.
NTSYSAPI NTSTATUS NTAPI BCryptSetProperty(BCRYPT_HANDLE hObject, LPCWSTR pszProperty, PUCHAR pbInput, ULONG cbInput,
                                          ULONG dwFlags);

// Reads a property into pbOutput of cbOutput bytes; *pcbResult is its size.
// STATUS_BUFFER_TOO_SMALL when it does not fit. PASSIVE_LEVEL.
NTSYSAPI NTSTATUS NTAPI BCryptGetProperty(BCRYPT_HANDLE hObject, LPCWSTR pszProperty, PUCHAR pbOutput, ULONG cbOutput,
                                          ULONG* pcbResult, ULONG dwFlags);

// Makes a key from cbSecret secret bytes; its state lives in the caller's
// key object of cbKeyObject bytes (at least ObjectLength), which must stay
// valid until BCryptDestroyKey. PASSIVE_LEVEL.
NTSYSAPI NTSTATUS NTAPI BCryptGenerateSymmetricKey(BCRYPT_ALG_HANDLE hAlgorithm, BCRYPT_KEY_HANDLE* phKey,
                                                   PUCHAR pbKeyObject, ULONG cbKeyObject, PUCHAR pbSecret,
                                                   ULONG cbSecret, ULONG dwFlags);

// Encrypts or decrypts cbInput bytes. In CBC mode the IV buffer is updated in
// place with the last ciphertext block. Without BCRYPT_BLOCK_PADDING, cbInput
// must be a multiple of the block length (STATUS_INVALID_BUFFER_SIZE).
// STATUS_BUFFER_TOO_SMALL when the output is shorter than the input.
// PASSIVE_LEVEL (the host: any IRQL).
NTSYSAPI NTSTATUS NTAPI BCryptEncrypt(BCRYPT_KEY_HANDLE hKey, PUCHAR pbInput, ULONG cbInput, VOID* pPaddingInfo,
                                      PUCHAR pbIV, ULONG cbIV, PUCHAR pbOutput, ULONG cbOutput, ULONG* pcbResult,
                                      ULONG dwFlags);
NTSYSAPI NTSTATUS NTAPI BCryptDecrypt(BCRYPT_KEY_HANDLE hKey, PUCHAR pbInput, ULONG cbInput, VOID* pPaddingInfo,
                                      PUCHAR pbIV, ULONG cbIV, PUCHAR pbOutput, ULONG cbOutput, ULONG* pcbResult,
                                      ULONG dwFlags);

// Destroys a key; its key object may be freed afterwards. PASSIVE_LEVEL.
NTSYSAPI NTSTATUS NTAPI BCryptDestroyKey(BCRYPT_KEY_HANDLE hKey);

// Closes a provider. Flags 0. PASSIVE_LEVEL.
NTSYSAPI NTSTATUS NTAPI BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE hAlgorithm, ULONG dwFlags);
