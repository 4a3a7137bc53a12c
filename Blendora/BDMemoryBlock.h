#pragma once

#include "BDExport.h"

#include <cstdint>

// One fixed 32 KiB heap block of the audio block pool.
class BD_EXPORT BDMemoryBlock {
public:
    static constexpr uint64_t kSizeInBytes = 0x8000;

    BDMemoryBlock();
    ~BDMemoryBlock();
    BDMemoryBlock(const BDMemoryBlock&) = delete;
    BDMemoryBlock& operator=(const BDMemoryBlock&) = delete;

    void* block() const { return m_block; }
    uint64_t sizeInBytes() const { return m_sizeInBytes; }

private:
    void* m_block;
    uint64_t m_sizeInBytes;
};
