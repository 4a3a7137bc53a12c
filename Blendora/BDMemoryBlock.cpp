/*
 * Allocates a 64-byte-aligned block or throws std::bad_alloc, and frees it on destruction.
 */
#include "BDMemoryBlock.h"

#include <cstdlib>
#include <new>

BDMemoryBlock::BDMemoryBlock()
    : m_block(std::aligned_alloc(64, kSizeInBytes))
    , m_sizeInBytes(kSizeInBytes)
{
    if (!m_block)
        throw std::bad_alloc();
}

BDMemoryBlock::~BDMemoryBlock()
{
    std::free(m_block);
}
