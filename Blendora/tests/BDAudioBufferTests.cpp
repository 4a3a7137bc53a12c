#include "BDAudioBuffer.h"
#include "BDAudioBufferBackingMemoryCache.h"
#include "BDTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace bdtest;

TEST(BDAudioBuffer, PooledCapacityDependsOnTheFormatAndNeedsAPool)
{
    struct Case {
        AudioStreamBasicDescription format;
        uint64_t planes;
        uint64_t capacity;
    } cases[] = {
        { floatFormat(2, false), 2, 8192 },
        { int16Format(1, true), 1, 16384 },
        { floatFormat(2, true), 1, 4096 },
    };
    for (const auto& c : cases) {
        auto withoutPool = BDAudioBuffer::create(c.format);
        ASSERT_TRUE(withoutPool);
        EXPECT_EQ(withoutPool->maximalSamplesCount(), 0u);
        EXPECT_EQ(withoutPool->bufferAtIndex(0), nullptr);

        SharedPool pool;
        auto buffer = BDAudioBuffer::create(c.format);
        EXPECT_EQ(buffer->buffersCount(), c.planes);
        EXPECT_EQ(buffer->maximalSamplesCount(), c.capacity);
        EXPECT_EQ(buffer->currentSamplesCount(), 0u);
        EXPECT_TRUE(buffer->reusable());
    }
}

TEST(BDAudioBuffer, UnsupportedFormatsGiveNoBuffer)
{
    auto noRate = floatFormat(2);
    noRate.mSampleRate = 0;
    auto noFrameBytes = floatFormat(2);
    noFrameBytes.mBytesPerFrame = 0;
    for (const auto& f : { noRate, noFrameBytes }) {
        EXPECT_FALSE(BDAudioBuffer::create(f));
        EXPECT_FALSE(BDAudioBuffer::create(f, 10));
        auto list = platform::allocateAudioBufferList(2);
        EXPECT_FALSE(BDAudioBuffer::createWithAudioBuffersList(list, f));
        std::free(list);
    }
}

TEST(BDAudioBuffer, ExtendReduceAndCopyRespectCounts)
{
    SharedPool pool;
    auto buffer = BDAudioBuffer::create(floatFormat(2));
    std::memset(buffer->bufferAtIndex(0), 0xff, 4 * 480);
    ASSERT_TRUE(buffer->extendBySamplesNumber(480));
    EXPECT_EQ(plane(buffer)[479], 0.0f);
    EXPECT_FALSE(buffer->extendBySamplesNumber(8192 - 480 + 1));
    EXPECT_EQ(buffer->currentSamplesCount(), 480u);
    EXPECT_FALSE(buffer->reduceBySampleNumbers(481));
    EXPECT_TRUE(buffer->reduceBySampleNumbers(80));
    EXPECT_EQ(buffer->currentSamplesCount(), 400u);

    auto source = makeFloatBuffer(floatFormat(2), 100, [](uint64_t k, uint32_t c) { return float(k + 1000 * c); });
    EXPECT_TRUE(buffer->setContentsFromBuffer(source.get(), 300));
    EXPECT_EQ(plane(buffer, 1)[350], 1050.0f);
    EXPECT_FALSE(buffer->setContentsFromBuffer(source.get(), 301)); // past the current count
    EXPECT_EQ(buffer->currentSamplesCount(), 400u);

    auto reservedDiffers = floatFormat(2);
    reservedDiffers.mReserved = 1;
    auto other = BDAudioBuffer::create(reservedDiffers, 100);
    EXPECT_FALSE(buffer->setContentsFromBuffer(other.get(), 0));
    EXPECT_FALSE(AudioStreamBasicDescriptionsEqual(&buffer->format(), &reservedDiffers));

    buffer->setPresentationTimestamp(CMTime::make(5, 1));
    buffer->reset();
    EXPECT_EQ(buffer->currentSamplesCount(), 0u);
    EXPECT_EQ(buffer->presentationTimestamp(), CMTime::zero());
}

TEST(BDAudioBuffer, ChildViewsShareMemoryAndKeepTheParentAlive)
{
    auto parent = makeFloatBuffer(floatFormat(1), 150, [](uint64_t k, uint32_t) { return float(k); });
    EXPECT_FALSE(BDAudioBuffer::create(floatFormat(1), 120)->childBufferStartingWithSample(100, 50));
    auto child = parent->childBufferStartingWithSample(100, 50);
    ASSERT_TRUE(child);
    EXPECT_EQ(child->bufferAtIndex(0), plane(parent) + 100);
    EXPECT_EQ(child->currentSamplesCount(), 50u);
    auto grandchild = child->childBufferStartingWithSample(10, 5);
    parent = nullptr;
    child = nullptr;
    EXPECT_EQ(plane(grandchild)[0], 110.0f); // still valid: the chain keeps the memory
}

TEST(BDAudioBuffer, BufferListsAreViewsAndFillingChecksSizes)
{
    auto buffer = makeFloatBuffer(floatFormat(2), 64, [](uint64_t k, uint32_t c) { return float(k * 2 + c); });
    AudioBufferList* list = buffer->audioBuffersList();
    ASSERT_EQ(list->mNumberBuffers, 2u);
    EXPECT_EQ(list->mBuffers[1].mData, buffer->bufferAtIndex(1));
    EXPECT_EQ(list->mBuffers[1].mDataByteSize, 64u * 4);
    auto view = BDAudioBuffer::createWithAudioBuffersList(list, buffer->format());
    EXPECT_EQ(view->currentSamplesCount(), 64u);
    std::free(list);

    AudioBufferList* empty = platform::allocateAudioBufferList(2);
    EXPECT_TRUE(buffer->fillAudioBuffersListWithContent(empty));
    EXPECT_EQ(empty->mBuffers[0].mData, buffer->bufferAtIndex(0)); // pointed, not copied
    std::free(empty);

    float storage[2][64] = {};
    AudioBufferList* prepared = platform::allocateAudioBufferList(2);
    for (int i = 0; i < 2; ++i)
        prepared->mBuffers[i] = { 1, 64 * 4, storage[i] };
    EXPECT_TRUE(buffer->fillAudioBuffersListWithContent(prepared));
    EXPECT_EQ(storage[1][3], 7.0f);
    prepared->mBuffers[1].mDataByteSize = 60 * 4;
    EXPECT_FALSE(buffer->fillAudioBuffersListWithContent(prepared));
    prepared->mNumberBuffers = 1;
    EXPECT_FALSE(buffer->fillAudioBuffersListWithContent(prepared));
    std::free(prepared);

    // An interleaved format takes a one-entry list only.
    AudioBufferList* two = platform::allocateAudioBufferList(2);
    auto none = BDAudioBuffer::createWithAudioBuffersList(two, floatFormat(2, true));
    EXPECT_EQ(none->currentSamplesCount(), 0u);
    EXPECT_EQ(none->bufferAtIndex(0), nullptr);
    std::free(two);
}

TEST(BDAudioBuffer, SampleBufferRoundTripWithoutCopyKeepsTheOwnerAlive)
{
    CMSampleBufferRef sample;
    const void* planeMemory = nullptr;
    {
        auto buffer
            = makeFloatBuffer(floatFormat(2), 480, [](uint64_t k, uint32_t c) { return c ? -float(k) : float(k); });
        buffer->setPresentationTimestamp(CMTime::make(7, 1));
        planeMemory = buffer->bufferAtIndex(1);
        sample = buffer->generateRetainedSampleBufferNoCopy();
    }
    ASSERT_TRUE(sample);
    EXPECT_EQ(sample->numSamples(), 480);
    EXPECT_EQ(sample->presentationTimeStamp(), CMTime::zero());
    // The creator is gone; the sample buffer's blocks still read the planes (ASan checks this).
    auto view = BDAudioBuffer::createWithSampleBuffer(sample);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->bufferAtIndex(1), planeMemory);
    EXPECT_EQ(view->currentSamplesCount(), 480u);
    EXPECT_EQ(plane(view, 1)[479], -479.0f);

    auto copy = BDAudioBuffer::createWithCopyingSampleBuffer(sample);
    EXPECT_NE(copy->bufferAtIndex(1), planeMemory);
    EXPECT_EQ(plane(copy, 1)[479], -479.0f);
    sample = nullptr;
    view = nullptr;
    EXPECT_EQ(plane(copy, 0)[3], 3.0f);

    // Pieces of unequal size cannot be planes.
    static float a[10], b[6];
    auto uneven = platform::SampleBuffer::createAudio(floatFormat(2),
        { { reinterpret_cast<uint8_t*>(a), sizeof a }, { reinterpret_cast<uint8_t*>(b), sizeof b } }, 8,
        CMTime::zero());
    EXPECT_FALSE(BDAudioBuffer::createWithSampleBuffer(uneven));
    EXPECT_FALSE(BDAudioBuffer::createWithSampleBuffer(nullptr));
}

TEST(BDAudioBuffer, PoolGrowsOnDemandAndKeepsReturnedBlocks)
{
    BDAudioBufferBackingMemoryCache::stopSharedCacheUsage(); // no pool: nothing happens
    EXPECT_FALSE(BDAudioBufferBackingMemoryCache::sharedCache());
    BDAudioBufferBackingMemoryCache::startSharedCacheUsage();
    BDAudioBufferBackingMemoryCache::startSharedCacheUsage();
    auto cache = BDAudioBufferBackingMemoryCache::sharedCache();
    BDAudioBufferBackingMemoryCache::stopSharedCacheUsage();
    EXPECT_EQ(BDAudioBufferBackingMemoryCache::sharedCache(), cache);

    std::vector<std::shared_ptr<BDMemoryBlock>> out;
    for (int i = 0; i < 17; ++i)
        out.push_back(cache->requestMemoryBlock());
    EXPECT_EQ(cache->freeBlocksCount(), 0u);
    EXPECT_EQ(cache->usedBlocksCount(), 17u);
    for (auto& block : out)
        cache->returnMemoryBlock(block);
    cache->returnMemoryBlock(std::make_shared<BDMemoryBlock>()); // unknown: ignored
    EXPECT_EQ(cache->freeBlocksCount(), 17u);

    BDAudioBufferBackingMemoryCache::stopSharedCacheUsage();
    EXPECT_FALSE(BDAudioBufferBackingMemoryCache::sharedCache());
    BDAudioBufferBackingMemoryCache::startSharedCacheUsage();
    EXPECT_EQ(BDAudioBufferBackingMemoryCache::sharedCache()->freeBlocksCount(), 16u);
    BDAudioBufferBackingMemoryCache::stopSharedCacheUsage();
}

TEST(BDAudioBuffer, BlocksOutliveAReleasedPool)
{
    BDAudioBuffer::Ref buffer;
    {
        SharedPool pool;
        buffer = BDAudioBuffer::create(floatFormat(2));
        ASSERT_TRUE(buffer->extendBySamplesNumber(10));
    }
    plane(buffer, 1)[9] = 1.0f; // the block lives with its last holder
    buffer = nullptr;
}
