// The workloads of the benchmark: request size, direction and order, and the
// offsets every contender of one workload uses.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace marovel::bench {

struct Workload {
    std::string name;  // "4K-rand-read"
    uint32_t request = 0;
    bool write = false;
    bool random = false;
    std::vector<uint64_t> offsets;  // one per request

    uint64_t Bytes() const { return offsets.size() * static_cast<uint64_t>(request); }
};

// Sequential offsets from 0, or random request-aligned offsets within the
// disk (the same ones for every contender, from a fixed seed).
Workload MakeWorkload(uint32_t request, bool write, bool random, uint64_t count, uint64_t diskSize);

// A 4096-aligned buffer, filled with a pattern.
struct AlignedBuffer {
    explicit AlignedBuffer(size_t size);
    ~AlignedBuffer();
    AlignedBuffer(const AlignedBuffer&) = delete;
    AlignedBuffer& operator=(const AlignedBuffer&) = delete;
    uint8_t* data;
    size_t size;
};

}  // namespace marovel::bench
