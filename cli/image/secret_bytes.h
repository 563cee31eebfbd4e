// Memory for key material: wiped with OPENSSL_cleanse before it is freed,
// never copied implicitly, and kept out of swap where the system lets us.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace marovel::image {

class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(size_t size);
    SecretBytes(const void* data, size_t size);
    ~SecretBytes();
    SecretBytes(SecretBytes&& other) noexcept;
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;

    uint8_t* data() { return data_; }
    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::span<const uint8_t> bytes() const { return {data_, size_}; }
    std::string_view text() const { return {reinterpret_cast<const char*>(data_), size_}; }

    // Drops the last bytes (a trailing newline of a passphrase), wiping them.
    void Truncate(size_t size);

private:
    void Release();

    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
    bool locked_ = false;
};

// Wipes any buffer that held key material: the one wipe of user mode, which
// the key census of the tests watches (host/pool/key_census.h).
void Wipe(void* data, size_t size);

}  // namespace marovel::image
