// The three walks over a message's one description of its fields
// (cli/protocol/messages.cpp): a sizer that counts the body's bytes, a writer
// that appends them and a reader that takes them off and checks every limit.
// A description is a function template called with one of them,
//     template <typename Walk> void Fields(Walk& walk, Walk::In<CloseRequest>& m)
//     { walk.Type(MessageType::Close, false); walk.U64(m.handle); }
// so that encoding and decoding cannot disagree on a field's order, width
// or limit. A writer and a sizer see the message as const (In<T> is const T),
// a reader as the record it fills.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "cli/protocol/messages.h"
#include "cli/protocol/wire_codec.h"

namespace marovel::protocol::walk {

inline uint16_t TypeCode(MessageType type, bool reply)
{
    uint16_t code = static_cast<uint16_t>(type);
    return reply ? static_cast<uint16_t>(code | kReplyBit) : code;
}

// What every walk knows besides the message: the protocol version whose
// layout it walks (the connection's, settled by Hello).
class Walk {
public:
    explicit Walk(uint16_t version) : version_(version) {}
    uint16_t version() const { return version_; }

private:
    uint16_t version_;
};

// Counts the bytes a writer would append.
class Sizer : public Walk {
public:
    template <typename T>
    using In = const T;

    explicit Sizer(uint16_t version = kProtocolVersion) : Walk(version) {}

    void Type(MessageType, bool) { size_ += 4; }
    void Reserved16() { size_ += 2; }
    void U8(uint8_t) { size_ += 1; }
    void U16(uint16_t) { size_ += 2; }
    void U32(uint32_t) { size_ += 4; }
    void U64(uint64_t) { size_ += 8; }
    void U32Upto(uint32_t, uint32_t) { size_ += 4; }
    template <typename E>
    void Enum(E, E, bool)
    {
        size_ += 1;
    }
    template <typename... Bools>
    void Bits(const Bools&...)
    {
        size_ += 1;
    }
    void String(const std::string& text, uint32_t) { size_ += 4 + text.size(); }
    void Blob(std::span<const uint8_t> data, uint32_t) { size_ += 4 + data.size(); }
    template <typename Record>
    void Records(const std::vector<Record>& records, uint32_t)
    {
        size_ += 4;
        for (const Record& record : records) {
            Fields(*this, record);
        }
    }

    size_t size() const { return size_; }
    void Add(size_t bytes) { size_ += bytes; }

private:
    size_t size_ = 0;
};

// Appends the fields to a body reserved at its full size up front, so that
// growing never leaves a copy of its bytes (a mount request's key) in freed
// memory.
class Writer : public Walk {
public:
    template <typename T>
    using In = const T;

    explicit Writer(size_t size, uint16_t version = kProtocolVersion) : Walk(version) { out_.Reserve(size); }

    void Type(MessageType type, bool reply)
    {
        out_.U16(TypeCode(type, reply));
        out_.U16(0);
    }
    void Reserved16() { out_.U16(0); }
    void U8(uint8_t value) { out_.U8(value); }
    void U16(uint16_t value) { out_.U16(value); }
    void U32(uint32_t value) { out_.U32(value); }
    void U64(uint64_t value) { out_.U64(value); }
    void U32Upto(uint32_t value, uint32_t) { out_.U32(value); }
    template <typename E>
    void Enum(E value, E, bool)
    {
        out_.U8(static_cast<uint8_t>(value));
    }
    // Bit i of one u8 is the i-th flag.
    template <typename... Bools>
    void Bits(const Bools&... flags)
    {
        uint8_t bits = 0;
        int bit = 0;
        ((bits = static_cast<uint8_t>(bits | (flags ? 1 << bit : 0)), ++bit), ...);
        out_.U8(bits);
    }
    void String(const std::string& text, uint32_t) { out_.String(text); }
    void Blob(std::span<const uint8_t> data, uint32_t) { out_.Blob(data); }
    template <typename Record>
    void Records(const std::vector<Record>& records, uint32_t)
    {
        out_.U32(static_cast<uint32_t>(records.size()));
        for (const Record& record : records) {
            Fields(*this, record);
        }
    }

    std::vector<uint8_t>& bytes() { return out_.bytes(); }

private:
    WireWriter out_;
};

// The fields up to and including a blob's byte count, without the blob: the
// head that goes ahead of data sent from the caller's own buffer.
class HeadWriter : public Writer {
public:
    HeadWriter(size_t size, uint32_t count) : Writer(size), count_(count) {}
    template <typename Data>
    void Blob(const Data&, uint32_t)
    {
        U32(count_);
    }

private:
    uint32_t count_;
};

// Takes the fields off a body. Any short field, wrong type, field over its
// limit or unknown enumerator (where the description says so) fails the
// walk; ok() then stays false.
class Reader : public Walk {
public:
    template <typename T>
    using In = T;

    explicit Reader(std::span<const uint8_t> body, uint16_t version = kProtocolVersion) : Walk(version), in_(body) {}

    void Type(MessageType type, bool reply)
    {
        uint16_t code = in_.U16();
        in_.U16();  // reserved: ignored on input
        Require(code == TypeCode(type, reply));
    }
    void Reserved16() { in_.U16(); }
    void U8(uint8_t& value) { value = in_.U8(); }
    void U16(uint16_t& value) { value = in_.U16(); }
    void U32(uint32_t& value) { value = in_.U32(); }
    void U64(uint64_t& value) { value = in_.U64(); }
    void U32Upto(uint32_t& value, uint32_t limit)
    {
        value = in_.U32();
        Require(value <= limit);
    }
    // An enumerator beyond `last` fails the walk, or reads as E{} (the
    // enumeration's "unknown") when `unknownIsZero` says so.
    template <typename E>
    void Enum(E& value, E last, bool unknownIsZero)
    {
        uint8_t raw = in_.U8();
        if (raw <= static_cast<uint8_t>(last)) {
            value = static_cast<E>(raw);
            return;
        }
        value = E{};
        Require(unknownIsZero);
    }
    // Bits this reader does not know are ignored.
    template <typename... Bools>
    void Bits(Bools&... flags)
    {
        uint8_t bits = in_.U8();
        int bit = 0;
        ((flags = (bits & (1 << bit)) != 0, ++bit), ...);
    }
    void String(std::string& text, uint32_t limit) { text = in_.String(limit); }
    void Blob(std::vector<uint8_t>& data, uint32_t limit)
    {
        std::span<const uint8_t> raw = in_.Blob(limit);
        data.assign(raw.begin(), raw.end());
    }
    // The data stays in the body it arrived in.
    void Blob(std::span<const uint8_t>& data, uint32_t limit) { data = in_.Blob(limit); }
    template <typename Record>
    void Records(std::vector<Record>& records, uint32_t limit)
    {
        uint32_t count = in_.U32();
        Require(count <= limit);
        records.clear();
        for (uint32_t i = 0; i < count && ok(); ++i) {
            Record record;
            Fields(*this, record);
            records.push_back(std::move(record));
        }
    }

    bool ok() const { return ok_ && in_.ok(); }
    // Every byte consumed and nothing went wrong: a message with trailing
    // bytes is as malformed as a short one.
    bool Finished() const { return ok_ && in_.Finished(); }

protected:
    void Require(bool condition) { ok_ = ok_ && condition; }

    WireReader in_;
    bool ok_ = true;
};

// Reads a head that HeadWriter made: the blob's byte count, checked against
// its limit, stands for the blob.
class HeadReader : public Reader {
public:
    explicit HeadReader(std::span<const uint8_t> head) : Reader(head) {}
    template <typename Data>
    void Blob(Data&, uint32_t limit)
    {
        count_ = in_.U32();
        Require(count_ <= limit);
    }

    uint32_t count() const { return count_; }

private:
    uint32_t count_ = 0;
};

}  // namespace marovel::protocol::walk
