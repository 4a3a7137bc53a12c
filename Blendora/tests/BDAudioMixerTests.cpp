/*
 * Checks the mixer, which pulls a block from each source, shows it to an optional callback, and
 * sums it into a recording and a playback stream with separate volumes per source. Sources are
 * addressed by their position in the mixer's list, so adding and removing them decides what an
 * index means. Most tests run through a fixture whose step() prepares both outputs and mixes once.
 * Two tests mix on another thread while sources are removed or listed, to check that removal waits
 * for a running step and that a list being walked stays alive.
 */
#include "BDAudioMixer.h"
#include "BDBufferAudioSource.h"
#include "BDTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

using namespace bdtest;

namespace {

// A source that delivers a constant and counts its pulls.
struct ConstantSource : BDPullAudioSource {
    // With more set to false the source reports no data, which lets a test check that it is then
    // not pulled at all.
    ConstantSource(float value, bool more = true)
        : BDPullAudioSource(floatFormat(2))
        , value(value)
        , more(more)
    {
    }
    bool moreDataAvailableToPull() override { return more; }
    void fillAudioBuffer(BDAudioBuffer* buffer, uint64_t n) override
    {
        ++pulls;
        // The format is not interleaved, so each plane takes n values, not n times the channel
        // count.
        for (uint64_t p = 0; p < buffer->buffersCount(); ++p)
            std::fill_n(static_cast<float*>(buffer->bufferAtIndex(p)), n, value);
    }
    float value;
    bool more;
    // Atomic because the threaded tests read it while the mixing thread is pulling.
    std::atomic<int> pulls { 0 };
};

// The pool is declared first, so it is constructed before the mixer and the buffers and destroyed
// after them.
struct MixerTest : ::testing::Test {
    SharedPool pool;
    std::shared_ptr<BDAudioMixer> mixer = BDAudioMixer::create(floatFormat(2));
    BDAudioBuffer::Ref recording = BDAudioBuffer::create(floatFormat(2));
    BDAudioBuffer::Ref playback = BDAudioBuffer::create(floatFormat(2));

    // Runs one mix of n frames into both outputs. The counts are reset first, since extending
    // would otherwise add to the previous step's frames. The first plane is filled with 7, a value
    // that no source here produces, so a sample the mixer failed to write shows up in the checks.
    // n has to fit the buffers, as the result of extending is not checked.
    void step(uint64_t n, const BDAudioMixer::PreMixingCallback& callback = nullptr)
    {
        for (auto* b : { recording.get(), playback.get() }) {
            b->reset();
            b->extendBySamplesNumber(n);
            std::fill_n(static_cast<float*>(b->bufferAtIndex(0)), n, 7.0f);
        }
        mixer->mixSamplesNumber(n, recording.get(), playback.get(), callback);
    }
};

} // namespace

TEST_F(MixerTest, NoInputsMuteBothStreams)
{
    // With no sources the mixer must still write zeros over the 7s; leaving the outputs alone
    // would play stale data.
    step(480);
    EXPECT_EQ(sampleAt(recording, 0, 0), 0.0f);
    EXPECT_EQ(sampleAt(playback, 479, 1), 0.0f);
    EXPECT_EQ(mixer->playbackLevelMeter()->lastMeteredLevel().dB(), -60.0f);
    EXPECT_EQ(mixer->recordingLevelMeter()->lastMeteredLevel().dB(), -60.0f);
}

TEST_F(MixerTest, StreamsUseTheirOwnVolumes)
{
    auto a = std::make_shared<ConstantSource>(0.4f);
    auto b = std::make_shared<ConstantSource>(0.8f);
    mixer->addPullAudioSource(a);
    mixer->addPullAudioSource(b);
    // Recording gets 0.4 * 0.5 + 0.8 * 0.25 = 0.4. Playback keeps source 0 at its default full
    // volume and mutes source 1, so it is 0.4 as well.
    mixer->setVolumeInRecordingStream(0.5f, 0);
    mixer->setVolumeInRecordingStream(0.25f, 1);
    mixer->setVolumeInPlaybackStream(0.0f, 1);
    mixer->setVolumeInPlaybackStream(0.0f, -1); // ignored
    mixer->setVolumeInPlaybackStream(0.0f, 2); // ignored
    step(480);
    EXPECT_FLOAT_EQ(sampleAt(recording, 100, 1), 0.4f * 0.5f + 0.8f * 0.25f);
    EXPECT_FLOAT_EQ(sampleAt(playback, 100, 1), 0.4f);
    // The meter sees the stream after volumes: a peak of 0.4 is about -7.96 dB.
    EXPECT_NEAR(mixer->playbackLevelMeter()->lastMeteredLevel().dB(), 20 * std::log10(0.4f), 1e-3);

    mixer->setVolumeInRecordingStream(0.0f, 0);
    mixer->setVolumeInRecordingStream(0.0f, 1);
    step(480);
    EXPECT_EQ(sampleAt(recording, 100, 0), 0.0f);
}

TEST_F(MixerTest, SilentSourcesStillReachTheCallbackAndRemovalIsImmediate)
{
    auto quiet = std::make_shared<ConstantSource>(0.3f, false);
    auto loud = std::make_shared<ConstantSource>(0.3f);
    mixer->addPullAudioSource(quiet);
    mixer->addPullAudioSource(loud);
    std::vector<std::pair<int64_t, float>> seen;
    // The callback gets each input under its index before mixing. The source without data appears
    // as a zeroed block at index 0, so indices stay in step with the source list.
    step(480, [&](int64_t i, BDAudioBuffer* b) { seen.push_back({ i, static_cast<float*>(b->bufferAtIndex(0))[5] }); });
    EXPECT_EQ(seen, (std::vector<std::pair<int64_t, float>> { { 0, 0.0f }, { 1, 0.3f } }));
    EXPECT_EQ(quiet->pulls, 0);

    mixer->removePullAudioSource(loud.get());
    EXPECT_EQ(mixer->pullAudioSources().size(), 1u);
    step(480);
    // Still 1, from the first step: the step after removal did not pull it.
    EXPECT_EQ(loud->pulls, 1);
    mixer->removePullAudioSource(loud.get()); // not there: nothing
    EXPECT_EQ(mixer->pullAudioSources().front(), quiet);
}

TEST_F(MixerTest, RemovalDuringAStepWaitsAndTheSourceIsNeverPulledAfterwards)
{
    // Stays inside its fill for 30 ms, leaving a window wide enough for another thread to call
    // remove in the middle of a step.
    struct SlowSource : ConstantSource {
        SlowSource()
            : ConstantSource(0.1f)
        {
        }
        void fillAudioBuffer(BDAudioBuffer* buffer, uint64_t n) override
        {
            inside = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            ConstantSource::fillAudioBuffer(buffer, n);
            inside = false;
        }
        std::atomic<bool> inside { false };
    };
    auto slow = std::make_shared<SlowSource>();
    mixer->addPullAudioSource(slow);
    std::atomic<bool> stop { false };
    std::atomic<int> steps { 0 };
    std::thread mixing([&] {
        // The thread has its own outputs, so the fixture's buffers are not shared between threads.
        auto r = BDAudioBuffer::create(floatFormat(2));
        auto p = BDAudioBuffer::create(floatFormat(2));
        r->extendBySamplesNumber(480);
        p->extendBySamplesNumber(480);
        while (!stop) {
            mixer->mixSamplesNumber(480, r.get(), p.get(), nullptr);
            ++steps;
        }
    });
    // Removal must begin while the mixing thread is inside the source, otherwise the wait would
    // not be exercised.
    while (!slow->inside)
        std::this_thread::yield();
    mixer->removePullAudioSource(slow.get());
    EXPECT_FALSE(slow->inside); // the step that was using it had finished
    const int pullsAtRemoval = slow->pulls;
    // Steps that began after the removal.
    const int stepsAtRemoval = steps;
    // One step may already have been under way when the count was read, so waiting for five more
    // guarantees at least four that began after the removal.
    while (steps < stepsAtRemoval + 5)
        std::this_thread::yield();
    stop = true;
    mixing.join();
    EXPECT_EQ(slow->pulls, pullsAtRemoval);
}

TEST_F(MixerTest, SourcesAddedRemovedAndListedWhileMixing)
{
    // One thread mixes, one adds and removes sources, this one lists them: every list replaced
    // under a walker must outlive the walk (the sanitizer builds catch a walk over a freed list).
    auto kept = std::make_shared<ConstantSource>(0.25f);
    // Stays in the list throughout, so each mix and each walk has at least one source to visit.
    mixer->addPullAudioSource(kept);
    std::atomic<bool> churnDone { false };
    std::thread mixing([&] {
        auto r = BDAudioBuffer::create(floatFormat(2));
        auto p = BDAudioBuffer::create(floatFormat(2));
        r->extendBySamplesNumber(64);
        p->extendBySamplesNumber(64);
        while (!churnDone)
            mixer->mixSamplesNumber(64, r.get(), p.get(), nullptr);
    });
    std::thread churn([&] {
        for (int i = 0; i < 20000; ++i) {
            // The local reference ends with each iteration, so a source lives on only while the
            // mixer or a walker still holds it.
            auto source = std::make_shared<ConstantSource>(0.5f);
            mixer->addPullAudioSource(source);
            mixer->removePullAudioSource(source.get());
        }
        churnDone = true;
    });
    uint64_t walks = 0;
    while (!churnDone) {
        for (const auto& source : mixer->pullAudioSources())
            EXPECT_TRUE(source);
        // Called here as well so that it runs against the mixing and the changes made by the other
        // two threads.
        mixer->dropPrebufferedAudioSamplesToDuration(1.0f);
        ++walks;
    }
    churn.join();
    mixing.join();
    EXPECT_GT(walks, 0u);
    EXPECT_EQ(mixer->pullAudioSources(), (std::vector<std::shared_ptr<BDPullAudioSource>> { kept }));
    // Safe to use the fixture's buffers again, as both threads have joined. Exactly 0.25 shows
    // that nothing of the 0.5 sources remains in the mix.
    step(64);
    EXPECT_FLOAT_EQ(sampleAt(recording, 63, 1), 0.25f);
}

TEST_F(MixerTest, StepsAreRenderedInSlicesAndOversizedStepsLeaveOutputs)
{
    // 5000 = 4096 + 904: the whole step carries the sum, across the slice border too.
    mixer->addPullAudioSource(std::make_shared<ConstantSource>(0.5f));
    mixer->addPullAudioSource(std::make_shared<ConstantSource>(0.25f));
    step(5000);
    // Frame 4095 is the last of the first slice and 4096 the first of the second; a gap or a
    // repeated slice offset would show at this border.
    EXPECT_FLOAT_EQ(sampleAt(recording, 4095, 0), 0.75f);
    EXPECT_FLOAT_EQ(sampleAt(recording, 4096, 0), 0.75f);
    EXPECT_FLOAT_EQ(sampleAt(recording, 4999, 1), 0.75f);

    // Beyond an input buffer's capacity (8192): outputs keep what they held.
    recording = BDAudioBuffer::create(floatFormat(2), 10000);
    playback = BDAudioBuffer::create(floatFormat(2), 10000);
    for (auto* b : { recording.get(), playback.get() })
        std::fill_n(static_cast<float*>(b->bufferAtIndex(0)), 10000, 7.0f);
    mixer->mixSamplesNumber(10000, recording.get(), playback.get(), nullptr);
    EXPECT_EQ(sampleAt(recording, 9999, 0), 7.0f);
    // Frame 0 is checked too: an oversized step is refused as a whole, not rendered up to the
    // capacity.
    EXPECT_EQ(sampleAt(playback, 0, 0), 7.0f);
}

TEST_F(MixerTest, BusCountFollowsTheLargestMixAboveEight)
{
    std::vector<std::shared_ptr<ConstantSource>> sources;
    // Adds or removes sources at the end of the list until there are count of them, mixes once and
    // returns the bus count. The step comes before the query because the count is expected to
    // follow a mix. The sum, 0.01 per source, proves that each one was heard, for example 0.09 for
    // nine.
    auto setCount = [&](size_t count) {
        while (sources.size() < count) {
            sources.push_back(std::make_shared<ConstantSource>(0.01f));
            mixer->addPullAudioSource(sources.back());
        }
        while (sources.size() > count) {
            mixer->removePullAudioSource(sources.back().get());
            sources.pop_back();
        }
        step(480);
        EXPECT_NEAR(sampleAt(recording, 1, 0), 0.01f * float(count), 1e-5) << count;
        return mixer->inputBusCount();
    };
    EXPECT_EQ(mixer->inputBusCount(), 8u);
    EXPECT_EQ(setCount(9), 9u);
    EXPECT_EQ(setCount(10), 10u);
    // Above eight the count follows the sources down as well as up, 10 to 9. At five sources it
    // stays at 9, so a small mix does not shrink it.
    EXPECT_EQ(setCount(9), 9u);
    EXPECT_EQ(setCount(5), 9u);
}

TEST(BDAudioMixer, RingSourcesMixInTheMixersFormat)
{
    SharedPool pool;
    auto mixer = BDAudioMixer::create(floatFormat(2));
    auto ring = BDBufferAudioSource::create(floatFormat(2));
    mixer->addPullAudioSource(ring);
    ring->pushBuffer(makeFloatBuffer(floatFormat(2), 480, [](uint64_t k, uint32_t) { return float(k) / 1000; }).get());
    auto out = BDAudioBuffer::create(floatFormat(2), 480);
    // Either output may be null; here only recording is mixed. The last frame of the ramp is 479 /
    // 1000.
    mixer->mixSamplesNumber(480, out.get(), nullptr, nullptr);
    EXPECT_FLOAT_EQ(sampleAt(out, 479, 1), 0.479f);

    auto unsupported = floatFormat(2);
    unsupported.mBitsPerChannel = 64;
    EXPECT_FALSE(BDAudioMixer::create(unsupported));
}

TEST(BDAudioMixer, SourcesAndOutputsInAnotherFormatAreLeftOut)
{
    // Each of these would be read with the mixer's frame size and planes.
    SharedPool pool;
    auto mixer = BDAudioMixer::create(floatFormat(2));
    // Differs from the mixer's format only in the reserved field, which is enough for refusal. The
    // other formats in the list differ in channel count, interleaving, sample type and sample
    // rate.
    auto reserved = floatFormat(2);
    reserved.mReserved = 1;
    for (const auto& format :
        { floatFormat(1), floatFormat(2, true), int16Format(2, false), reserved, floatFormat(2, false, 44100) })
        EXPECT_FALSE(mixer->addPullAudioSource(BDBufferAudioSource::create(format)));
    EXPECT_FALSE(mixer->addPullAudioSource(nullptr));
    auto ring = BDBufferAudioSource::create(floatFormat(2));
    EXPECT_TRUE(mixer->addPullAudioSource(ring));
    EXPECT_EQ(mixer->pullAudioSources(), (std::vector<std::shared_ptr<BDPullAudioSource>> { ring }));

    ring->pushBuffer(makeFloatBuffer(floatFormat(2), 480, [](uint64_t, uint32_t) { return 0.5f; }).get());
    // A mono recording buffer does not match the stereo mixer, so it keeps its 7s, while the
    // matching playback buffer of the same step is still mixed.
    auto recording = makeFloatBuffer(floatFormat(1), 480, [](uint64_t, uint32_t) { return 7.0f; });
    auto playback = BDAudioBuffer::create(floatFormat(2), 480);
    mixer->mixSamplesNumber(480, recording.get(), playback.get(), nullptr);
    EXPECT_EQ(sampleAt(recording, 479, 0), 7.0f);
    EXPECT_EQ(sampleAt(playback, 479, 1), 0.5f);

    // Formats the mixing unit cannot sum: 64-bit floats, and 16 bits flagged both float and integer.
    auto doubles = floatFormat(2);
    doubles.mBitsPerChannel = 64;
    // The sizes agree with 64 bits here, so the refusal comes from the sample width and not from
    // an inconsistent layout.
    doubles.mBytesPerFrame = doubles.mBytesPerPacket = 8;
    auto floatFlaggedInt16 = int16Format(2);
    floatFlaggedInt16.mFormatFlags |= platform::kAudioFormatFlagIsFloat;
    auto packetBelowFrame = floatFormat(2);
    packetBelowFrame.mBytesPerPacket = 1;
    for (const auto& format : { doubles, floatFlaggedInt16, packetBelowFrame })
        EXPECT_FALSE(BDAudioMixer::create(format));
}

TEST_F(MixerTest, VolumesAreClampedToTheUnitsRange)
{
    auto source = std::make_shared<ConstantSource>(0.5f);
    mixer->addPullAudioSource(source);
    // Volumes are held to 0 through 1: 2 and infinity act as 1, negative values as 0, and NaN also
    // mutes.
    const struct {
        float volume;
        float sample;
    } cases[] = {
        { HUGE_VALF, 0.5f },
        { 2.0f, 0.5f },
        { 0.5f, 0.25f },
        { -1.0f, 0.0f },
        { -HUGE_VALF, 0.0f },
        { std::nanf(""), 0.0f },
    };
    for (const auto& c : cases) {
        mixer->setVolumeInRecordingStream(c.volume, 0);
        mixer->setVolumeInPlaybackStream(c.volume, 0);
        step(480);
        EXPECT_EQ(sampleAt(recording, 479, 1), c.sample) << c.volume;
        EXPECT_EQ(sampleAt(playback, 0, 0), c.sample) << c.volume;
        const float dB = mixer->recordingLevelMeter()->lastMeteredLevel().dB();
        // A muted stream has a peak of 0, whose logarithm is minus infinity; the meter must report
        // its -60 floor instead. At volume 0.5 the sample is 0.25, about -12.04 dB.
        EXPECT_TRUE(std::isfinite(dB)) << c.volume;
        EXPECT_NEAR(dB, c.sample > 0 ? 20 * std::log10(c.sample) : -60.0f, 1e-3) << c.volume;
    }
}
