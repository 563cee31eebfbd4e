// Little-endian fields of the daemon protocol: a writer that appends them to
// a message body and a reader that takes them off with bounds checks. A
// reader never reads past its end; after a short or bad field ok() is false
// and every later read yields zero.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace marovel::protocol {

class WireWriter {
public:
    void U8(uint8_t value) { bytes_.push_back(value); }
    void U16(uint16_t value) { Put(value, 2); }
    void U32(uint32_t value) { Put(value, 4); }
    void U64(uint64_t value) { Put(value, 8); }
    // u32 byte count, then the UTF-8 bytes.
    void String(const std::string& text);
    // u32 byte count, then the bytes.
    void Blob(std::span<const uint8_t> data);

    // Room for the whole message at once, so that growing never leaves a
    // copy of its bytes (a mount request's key) in freed memory.
    void Reserve(size_t size) { bytes_.reserve(size); }

    std::vector<uint8_t>& bytes() { return bytes_; }

private:
    void Put(uint64_t value, int width);
    std::vector<uint8_t> bytes_;
};

class WireReader {
public:
    explicit WireReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

    uint8_t U8() { return static_cast<uint8_t>(Take(1)); }
    uint16_t U16() { return static_cast<uint16_t>(Take(2)); }
    uint32_t U32() { return static_cast<uint32_t>(Take(4)); }
    uint64_t U64() { return Take(8); }
    // Fails when the count exceeds `limit` or the bytes left.
    std::string String(uint32_t limit);
    std::span<const uint8_t> Blob(uint32_t limit);

    bool ok() const { return ok_; }
    // Every byte consumed and nothing went wrong: a message with trailing
    // bytes is as malformed as a short one.
    bool Finished() const { return ok_ && offset_ == bytes_.size(); }

private:
    uint64_t Take(int width);
    std::span<const uint8_t> bytes_;
    size_t offset_ = 0;
    bool ok_ = true;
};

}  // namespace marovel::protocol
