// Field encoding for the daemon protocol.
#include "cli/protocol/wire_codec.h"

namespace marovel::protocol {

// Turns message fields into little-endian bytes and back. The writer's multi-byte integers go
// through Put and all the reader's integers through Take, so these two loops alone fix the byte
// order: 0x0102 as a u16 becomes 02 01.
void WireWriter::Put(uint64_t value, int width)
{
    for (int i = 0; i < width; ++i) {
        bytes_.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

void WireWriter::String(const std::string& text)
{
    U32(static_cast<uint32_t>(text.size()));
    bytes_.insert(bytes_.end(), text.begin(), text.end());
}

void WireWriter::Blob(std::span<const uint8_t> data)
{
    U32(static_cast<uint32_t>(data.size()));
    bytes_.insert(bytes_.end(), data.begin(), data.end());
}

uint64_t WireReader::Take(int width)
{
    // offset_ moves only after a check like this one, so it never passes the end and the
    // subtraction cannot wrap.
    if (!ok_ || bytes_.size() - offset_ < static_cast<size_t>(width)) {
        ok_ = false;
        return 0;
    }
    uint64_t value = 0;
    for (int i = 0; i < width; ++i) {
        value |= static_cast<uint64_t>(bytes_[offset_ + i]) << (8 * i);
    }
    offset_ += static_cast<size_t>(width);
    return value;
}

std::string WireReader::String(uint32_t limit)
{
    std::span<const uint8_t> raw = Blob(limit);
    return std::string(raw.begin(), raw.end());
}

std::span<const uint8_t> WireReader::Blob(uint32_t limit)
{
    uint32_t count = U32();
    if (!ok_ || count > limit || bytes_.size() - offset_ < count) {
        ok_ = false;
        return {};
    }
    // A view into the reader's input, not a copy: it is valid only while those bytes are. String
    // copies them out.
    std::span<const uint8_t> raw = bytes_.subspan(offset_, count);
    offset_ += count;
    return raw;
}

}  // namespace marovel::protocol
