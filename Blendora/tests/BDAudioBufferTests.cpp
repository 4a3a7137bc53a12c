/*
 * Checks that audio buffers keep their sample counts within their planes, refuse formats and lists
 * they cannot walk, and share or copy memory as each operation promises. Buffers come from four
 * sources here: the shared block pool, an explicit capacity, a caller's buffer list and a platform
 * sample buffer. Lifetime tests drop the owners first and read the memory afterwards, so they tell
 * most when run under a memory checker. The pool is shared state with counted starts and stops, so
 * a test that starts it must also stop it.
 */
#include "BDAudioBuffer.h"
#include "BDAudioBufferBackingMemoryCache.h"
#include "BDTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>

using namespace bdtest;

// The three capacities all come to 32768 bytes a plane: 8192 samples of 4 bytes, 16384 of 2, and
// 4096 interleaved stereo frames of 8. Without a pool the buffer still exists, but has no capacity
// and no plane memory.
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

        // Lives for one pass of the loop, so the next case again starts without a pool.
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
    using Change = void (*)(AudioStreamBasicDescription&);
    // Each case spoils one property of a good format. Those about the frame size change the packet
    // size along with it, so that the rule for unequal sizes cannot be what refuses them: an
    // interleaved stereo float frame needs 2 * 4 = 8 bytes, so 4 is too few even with a matching
    // packet.
    const struct Case {
        const char* name;
        AudioStreamBasicDescription base;
        Change change;
    } cases[] = {
        { "no rate", floatFormat(2), [](auto& f) { f.mSampleRate = 0; } },
        { "no frame bytes", floatFormat(2), [](auto& f) { f.mBytesPerFrame = 0; } },
        // Planes are allocated by the packet and walked by the frame.
        { "packet below frame", floatFormat(2, true), [](auto& f) { f.mBytesPerPacket = 1; } },
        { "packet above frame", floatFormat(2, true), [](auto& f) { f.mBytesPerPacket = 16; } },
        { "frame below one float", floatFormat(1), [](auto& f) { f.mBytesPerFrame = f.mBytesPerPacket = 1; } },
        { "frame below its channels", floatFormat(2, true), [](auto& f) { f.mBytesPerFrame = f.mBytesPerPacket = 4; } },
        { "frame of misaligned floats", floatFormat(1), [](auto& f) { f.mBytesPerFrame = f.mBytesPerPacket = 6; } },
        { "frame beyond 8 bytes a value", int16Format(1), [](auto& f) { f.mBytesPerFrame = f.mBytesPerPacket = 64; } },
        { "no channels", floatFormat(1), [](auto& f) { f.mChannelsPerFrame = 0; } },
        { "65 planes", floatFormat(65), [](auto&) {} },
        { "no bits", floatFormat(1), [](auto& f) { f.mBitsPerChannel = 0; } },
        { "rate not a number", floatFormat(1), [](auto& f) { f.mSampleRate = std::nan(""); } },
        { "infinite rate", floatFormat(1), [](auto& f) { f.mSampleRate = HUGE_VAL; } },
        { "rate below 1 Hz", floatFormat(1), [](auto& f) { f.mSampleRate = 0.5; } },
        { "rate above 768 kHz", floatFormat(1), [](auto& f) { f.mSampleRate = 1e12; } },
    };
    for (const auto& c : cases) {
        auto f = c.base;
        c.change(f);
        // Adds the case's name to a failure message, since all cases share the same checks.
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(BDAudioBuffer::isFormatSupported(&f));
        EXPECT_FALSE(BDAudioBuffer::create(f));
        EXPECT_FALSE(BDAudioBuffer::create(f, 10));
        auto list = platform::allocateAudioBufferList(2);
        EXPECT_FALSE(BDAudioBuffer::createWithAudioBuffersList(list, f));
        // The list stays the test's to free, as the refused creation takes nothing over.
        std::free(list);
    }
    // Layouts the per-value operations do not know are still carried: 24-bit packed or in 32 bits.
    auto packed24 = int16Format(2);
    // Two channels of 3 bytes make a 6-byte frame; in 32-bit slots they make 8. The other two
    // formats in the loop sit on the accepted side of the limits above: 64 planes where 65 fail,
    // and exactly 768 kHz.
    packed24.mBitsPerChannel = 24;
    packed24.mBytesPerFrame = packed24.mBytesPerPacket = 6;
    auto padded24 = packed24;
    padded24.mBytesPerFrame = padded24.mBytesPerPacket = 8;
    for (const auto& f : { packed24, padded24, floatFormat(64), floatFormat(1, true, 768000) })
        EXPECT_TRUE(BDAudioBuffer::create(f, 10));
}

TEST(BDAudioBuffer, CountsNeverReachPastThePlanes)
{
    // Sizes that wrap around 64 bits.
    EXPECT_FALSE(BDAudioBuffer::create(floatFormat(1), UINT64_MAX / 2));
    auto buffer = makeFloatBuffer(floatFormat(2), 100, [](uint64_t k, uint32_t) { return float(k); });
    // The sum of start and count wraps: UINT64_MAX + 2 is 1, which a plain comparison with the 100
    // samples would accept. The next line wraps from the count's side, and the copy below from its
    // offset.
    EXPECT_FALSE(buffer->childBufferStartingWithSample(UINT64_MAX, 2));
    EXPECT_FALSE(buffer->childBufferStartingWithSample(2, UINT64_MAX));
    auto two = makeFloatBuffer(floatFormat(2), 2, [](uint64_t, uint32_t) { return 1.0f; });
    EXPECT_FALSE(buffer->setContentsFromBuffer(two.get(), UINT64_MAX));
    // The source holds only ones, so a zero here shows that the refused copy wrote nothing.
    EXPECT_EQ(plane(buffer)[0], 0.0f);

    // A list whose planes differ in size: the shortest bounds the count; a plane without memory
    // holds nothing.
    alignas(4) static uint8_t memory[2][64];
    AudioBufferList* list = platform::allocateAudioBufferList(2);
    list->mBuffers[0] = { 1, 64, memory[0] };
    list->mBuffers[1] = { 1, 16, memory[1] };
    // The planes hold 64 / 4 = 16 and 16 / 4 = 4 floats, so the count is 4.
    EXPECT_EQ(BDAudioBuffer::createWithAudioBuffersList(list, floatFormat(2))->currentSamplesCount(), 4u);
    list->mBuffers[1] = { 1, 64, nullptr };
    EXPECT_EQ(BDAudioBuffer::createWithAudioBuffersList(list, floatFormat(2))->currentSamplesCount(), 0u);
    // Bytes 2 to 61 lie inside the 64-byte plane, so the size is fine and only the alignment is
    // left to refuse.
    list->mBuffers[1] = { 1, 60, memory[1] + 2 }; // floats off their alignment
    EXPECT_FALSE(BDAudioBuffer::createWithAudioBuffersList(list, floatFormat(2)));
    std::free(list);

    // A sample buffer's sample count bounds its planes: fewer samples than the data leaves them
    // shorter, more than the data is refused.
    alignas(4) static uint8_t data[800];
    auto sample = [](int64_t samples, std::vector<platform::SampleBuffer::Block> blocks) {
        return platform::SampleBuffer::createAudio(floatFormat(2), std::move(blocks), samples, CMTime::zero());
    };
    // The viewing and the copying creator must agree on counts. The 800 bytes are two planes of
    // 400, or 100 samples: 101 would need 808 bytes.
    for (auto* create : { &BDAudioBuffer::createWithSampleBuffer, &BDAudioBuffer::createWithCopyingSampleBuffer }) {
        auto one = create(sample(1, { { data, sizeof data } }));
        ASSERT_TRUE(one);
        EXPECT_EQ(one->currentSamplesCount(), 1u);
        // The capacity shrinks with the count, so the buffer cannot be extended into the data
        // beyond its one sample.
        EXPECT_EQ(one->maximalSamplesCount(), 1u);
        EXPECT_FALSE(create(sample(101, { { data, sizeof data } })));
        EXPECT_FALSE(create(sample(INT64_MAX, { { data, sizeof data } })));
        // A negative count gives an empty buffer, not null.
        EXPECT_EQ(create(sample(-5, { { data, sizeof data } }))->currentSamplesCount(), 0u);
    }
    // Two planes over three blocks: the second plane spans two, which only a copy can join.
    const auto split = sample(2, { { data, 8 }, { data + 8, 4 }, { data + 12, 4 } });
    // Two samples need 8 bytes a plane: the first block is plane 0, and the two 4-byte blocks make
    // up plane 1. The view is refused even though those two happen to adjoin in memory.
    EXPECT_FALSE(BDAudioBuffer::createWithSampleBuffer(split));
    EXPECT_EQ(BDAudioBuffer::createWithCopyingSampleBuffer(split)->currentSamplesCount(), 2u);
    // A view needs planes where floats can be read; a copy aligns them.
    const auto misaligned = sample(2, { { data + 2, 16 } });
    // The single 16-byte block holds both 8-byte planes, so its size fits and only the 2-byte
    // shift stands in the way.
    EXPECT_FALSE(BDAudioBuffer::createWithSampleBuffer(misaligned));
    EXPECT_EQ(BDAudioBuffer::createWithCopyingSampleBuffer(misaligned)->currentSamplesCount(), 2u);
}

TEST(BDAudioBuffer, ExtendReduceAndCopyRespectCounts)
{
    SharedPool pool;
    auto buffer = BDAudioBuffer::create(floatFormat(2));
    // Fills the future samples with a pattern that reads as NaN, so the zero found after extending
    // proves that extending clears the samples it adds.
    std::memset(buffer->bufferAtIndex(0), 0xff, 4 * 480);
    ASSERT_TRUE(buffer->extendBySamplesNumber(480));
    EXPECT_EQ(plane(buffer)[479], 0.0f);
    // Asks for 7713 samples where 7712 remain. A refused extension leaves the count as it was
    // instead of filling up to the limit.
    EXPECT_FALSE(buffer->extendBySamplesNumber(8192 - 480 + 1));
    EXPECT_EQ(buffer->currentSamplesCount(), 480u);
    EXPECT_FALSE(buffer->reduceBySampleNumbers(481));
    EXPECT_TRUE(buffer->reduceBySampleNumbers(80));
    EXPECT_EQ(buffer->currentSamplesCount(), 400u);

    auto source = makeFloatBuffer(floatFormat(2), 100, [](uint64_t k, uint32_t c) { return float(k + 1000 * c); });
    // The copy covers samples 300 to 399 and ends exactly at the current count of 400. Sample 350
    // in plane 1 is the source's sample 50, hence 50 + 1000. The count, not the capacity of 8192,
    // is the bound, so copying never lengthens a buffer.
    EXPECT_TRUE(buffer->setContentsFromBuffer(source.get(), 300));
    EXPECT_EQ(plane(buffer, 1)[350], 1050.0f);
    EXPECT_FALSE(buffer->setContentsFromBuffer(source.get(), 301)); // past the current count
    EXPECT_EQ(buffer->currentSamplesCount(), 400u);

    // At offset 0 up to 100 samples would fit, so the format alone causes the refusal: even the
    // reserved field takes part in the comparison.
    auto reservedDiffers = floatFormat(2);
    reservedDiffers.mReserved = 1;
    auto other = BDAudioBuffer::create(reservedDiffers, 100);
    EXPECT_FALSE(buffer->setContentsFromBuffer(other.get(), 0));
    EXPECT_FALSE(AudioStreamBasicDescriptionsEqual(&buffer->format(), &reservedDiffers));

    buffer->setPresentationTimestamp(CMTime::make(5, 1));
    // A reset must clear the time stamp with the count, or a reused buffer would carry the time of
    // its earlier content.
    buffer->reset();
    EXPECT_EQ(buffer->currentSamplesCount(), 0u);
    EXPECT_EQ(buffer->presentationTimestamp(), CMTime::zero());
}

TEST(BDAudioBuffer, ChildViewsShareMemoryAndKeepTheParentAlive)
{
    auto parent = makeFloatBuffer(floatFormat(1), 150, [](uint64_t k, uint32_t) { return float(k); });
    // Samples 100 to 149 do not fit in 120, but end exactly at the parent's 150 below.
    EXPECT_FALSE(BDAudioBuffer::create(floatFormat(1), 120)->childBufferStartingWithSample(100, 50));
    auto child = parent->childBufferStartingWithSample(100, 50);
    ASSERT_TRUE(child);
    EXPECT_EQ(child->bufferAtIndex(0), plane(parent) + 100);
    EXPECT_EQ(child->currentSamplesCount(), 50u);
    // Offsets add up along the chain: sample 0 here is 100 + 10 = 110 in the parent, and the
    // values equal their index. Both ancestors are then dropped, so the grandchild alone must hold
    // the memory.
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
    // The list gives sizes in bytes, not samples: 64 * 4 = 256.
    EXPECT_EQ(list->mBuffers[1].mDataByteSize, 64u * 4);
    auto view = BDAudioBuffer::createWithAudioBuffersList(list, buffer->format());
    EXPECT_EQ(view->currentSamplesCount(), 64u);
    // Frees the list only; the planes it pointed to still belong to the buffer and are used below.
    std::free(list);

    // Entries without memory are pointed at the buffer's planes, while entries that bring their
    // own memory, as in the prepared list below, get a copy. Pointed entries are therefore valid
    // only as long as the buffer's memory.
    AudioBufferList* empty = platform::allocateAudioBufferList(2);
    EXPECT_TRUE(buffer->fillAudioBuffersListWithContent(empty));
    EXPECT_EQ(empty->mBuffers[0].mData, buffer->bufferAtIndex(0)); // pointed, not copied
    std::free(empty);

    float storage[2][64] = {};
    AudioBufferList* prepared = platform::allocateAudioBufferList(2);
    for (int i = 0; i < 2; ++i)
        prepared->mBuffers[i] = { 1, 64 * 4, storage[i] };
    EXPECT_TRUE(buffer->fillAudioBuffersListWithContent(prepared));
    // Sample 3 of channel 1 is 3 * 2 + 1 = 7.
    EXPECT_EQ(storage[1][3], 7.0f);
    // 240 bytes cannot take the 256 of a plane, and the content is refused, not cut short. One
    // entry for two planes is refused as well.
    prepared->mBuffers[1].mDataByteSize = 60 * 4;
    EXPECT_FALSE(buffer->fillAudioBuffersListWithContent(prepared));
    prepared->mNumberBuffers = 1;
    EXPECT_FALSE(buffer->fillAudioBuffersListWithContent(prepared));
    std::free(prepared);

    // An interleaved format takes a one-entry list only.
    AudioBufferList* two = platform::allocateAudioBufferList(2);
    auto none = BDAudioBuffer::createWithAudioBuffersList(two, floatFormat(2, true));
    // The mismatch shows as an empty buffer, not as null, so callers have to look at the count.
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
        // The sample buffer leaves this scope as the only holder of the planes, because the buffer
        // is destroyed at the closing brace.
        sample = buffer->generateRetainedSampleBufferNoCopy();
    }
    ASSERT_TRUE(sample);
    EXPECT_EQ(sample->numSamples(), 480);
    // The 7 s set on the buffer is not carried over; the sample buffer starts at zero.
    EXPECT_EQ(sample->presentationTimeStamp(), CMTime::zero());
    // The creator is gone; the sample buffer's blocks still read the planes (ASan checks this).
    auto view = BDAudioBuffer::createWithSampleBuffer(sample);
    ASSERT_TRUE(view);
    // The same address as in the first buffer shows that neither conversion copied.
    EXPECT_EQ(view->bufferAtIndex(1), planeMemory);
    EXPECT_EQ(view->currentSamplesCount(), 480u);
    EXPECT_EQ(plane(view, 1)[479], -479.0f);

    auto copy = BDAudioBuffer::createWithCopyingSampleBuffer(sample);
    EXPECT_NE(copy->bufferAtIndex(1), planeMemory);
    EXPECT_EQ(plane(copy, 1)[479], -479.0f);
    // With both other holders gone, the read below works only if the copy owns its memory.
    sample = nullptr;
    view = nullptr;
    EXPECT_EQ(plane(copy, 0)[3], 3.0f);

    // Pieces of unequal size cannot be planes.
    static float a[10], b[6];
    // The 40 and 24 bytes add up to the 64 that 8 stereo samples need, so the total is right. Only
    // the split is wrong, as each plane needs 32.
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
    // Starts are counted: after two of them, one stop must leave the same pool in place.
    BDAudioBufferBackingMemoryCache::startSharedCacheUsage();
    auto cache = BDAudioBufferBackingMemoryCache::sharedCache();
    BDAudioBufferBackingMemoryCache::stopSharedCacheUsage();
    EXPECT_EQ(BDAudioBufferBackingMemoryCache::sharedCache(), cache);

    std::vector<std::shared_ptr<BDMemoryBlock>> out;
    // A fresh pool has 16 blocks, as the end of this test shows, so the 17th request makes it
    // grow. The extra block stays once returned, giving 17 free.
    for (int i = 0; i < 17; ++i)
        out.push_back(cache->requestMemoryBlock());
    EXPECT_EQ(cache->freeBlocksCount(), 0u);
    EXPECT_EQ(cache->usedBlocksCount(), 17u);
    for (auto& block : out)
        cache->returnMemoryBlock(block);
    cache->returnMemoryBlock(std::make_shared<BDMemoryBlock>()); // unknown: ignored
    EXPECT_EQ(cache->freeBlocksCount(), 17u);

    // Balances the second start and gives up the shared pool, although the local pointer still
    // holds the old one. The next start must therefore build a new pool with 16 blocks, not bring
    // back the grown one with 17.
    BDAudioBufferBackingMemoryCache::stopSharedCacheUsage();
    EXPECT_FALSE(BDAudioBufferBackingMemoryCache::sharedCache());
    BDAudioBufferBackingMemoryCache::startSharedCacheUsage();
    EXPECT_EQ(BDAudioBufferBackingMemoryCache::sharedCache()->freeBlocksCount(), 16u);
    BDAudioBufferBackingMemoryCache::stopSharedCacheUsage();
}

TEST(BDAudioBuffer, BlocksOutliveAReleasedPool)
{
    // Declared outside the pool's scope so that it outlives the pool.
    BDAudioBuffer::Ref buffer;
    {
        SharedPool pool;
        buffer = BDAudioBuffer::create(floatFormat(2));
        ASSERT_TRUE(buffer->extendBySamplesNumber(10));
    }
    // Writes the last of the 10 samples, which would touch freed memory if the pool took its lent
    // blocks along. Releasing the buffer afterwards must also work with no pool to return the
    // block to.
    plane(buffer, 1)[9] = 1.0f; // the block lives with its last holder
    buffer = nullptr;
}
