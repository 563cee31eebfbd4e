// Key material buffers. The lock is best effort: an ordinary user's memlock
// limit may be small, and an unlocked buffer is still wiped.
#include "cli/image/secret_bytes.h"

#include <openssl/crypto.h>
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "host/pool/key_census.h"

namespace marovel::image {

void Wipe(void* data, size_t size)
{
    if (data != nullptr && size != 0) {
        // The census is told first, while the bytes are still in place. OPENSSL_cleanse follows
        // because a compiler may drop a plain memset on memory about to be freed.
        host::pool::NoteSecureWipe(data, size);
        OPENSSL_cleanse(data, size);
    }
}

SecretBytes::SecretBytes(size_t size) : size_(size), capacity_(size)
{
    if (size == 0) {
        return;
    }
    data_ = static_cast<uint8_t*>(std::calloc(size, 1));
    if (data_ == nullptr) {
        throw std::bad_alloc();
    }
    // A refused lock only leaves locked_ false, which makes Release skip munlock.
    locked_ = mlock(data_, size) == 0;
}

SecretBytes::SecretBytes(const void* data, size_t size) : SecretBytes(size)
{
    if (size != 0) {
        std::memcpy(data_, data, size);
    }
}

SecretBytes::~SecretBytes()
{
    Release();
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : data_(other.data_), size_(other.size_), capacity_(other.capacity_), locked_(other.locked_)
{
    // The emptied source makes its own Release return at once, so the block is freed only once.
    other.data_ = nullptr;
    other.size_ = other.capacity_ = 0;
    other.locked_ = false;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept
{
    // Without this test, self-assignment would free the buffer and lose the key.
    if (this != &other) {
        Release();
        data_ = other.data_;
        size_ = other.size_;
        capacity_ = other.capacity_;
        locked_ = other.locked_;
        other.data_ = nullptr;
        other.size_ = other.capacity_ = 0;
        other.locked_ = false;
    }
    return *this;
}

void SecretBytes::Truncate(size_t size)
{
    if (size < size_) {
        // capacity_ keeps the allocated length: cutting 40 bytes to 32 wipes 8 now, and Release
        // still wipes and unlocks all 40. A larger size changes nothing.
        Wipe(data_ + size, size_ - size);
        size_ = size;
    }
}

void SecretBytes::Release()
{
    if (data_ == nullptr) {
        return;
    }
    // Wiping comes before munlock, so the pages cannot be swapped out while they still hold the
    // key.
    Wipe(data_, capacity_);
    if (locked_) {
        munlock(data_, capacity_);
    }
    std::free(data_);
    data_ = nullptr;
    size_ = capacity_ = 0;
    locked_ = false;
}

}  // namespace marovel::image
