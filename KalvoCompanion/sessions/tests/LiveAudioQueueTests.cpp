/*
 * Checks how received speech is buffered and released, how microphone audio becomes wire bytes,
 * and how the resampler behaves across consecutive blocks. The queue tests push bytes into a queue
 * obtained from a client, pass that same client along with each call, and then read the resulting
 * events back from it. Events are drained as soon as the enqueue call returns, so the tests depend
 * on release happening within the call. The converter test compares a conversion done in pieces
 * with a single conversion of the same tone.
 */
#include "KalvoCompanion/audio/AudioFormats.h"
#include "KalvoCompanion/sessions/AudioConverter.h"
#include "KalvoCompanion/sessions/KalvoLiveAPIClient.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace {

using kalvo::KalvoLiveAPIClient;
using kalvo::live::Event;
using platform::PcmBuffer;

// Makes a 440 Hz tone as 16-bit samples, two bytes a frame. The offset carries the phase on from
// an earlier block, so calls with a running offset join into one unbroken wave. The peak of 12000
// fits int16_t, so the cast cannot overflow.
QByteArray sineBytes(int frames, double rateHz, int offset = 0)
{
    QByteArray bytes(frames * 2, Qt::Uninitialized);
    auto* samples = reinterpret_cast<int16_t*>(bytes.data());
    for (int i = 0; i < frames; ++i)
        samples[i] = int16_t(12000 * std::sin(2 * std::numbers::pi * 440 * (i + offset) / rateHz));
    return bytes;
}

std::vector<Event> drain(const KalvoLiveAPIClient& client)
{
    std::vector<Event> events;
    // Reads until nothing is left, so the events of one step cannot be counted again in the next.
    while (auto event = client.events.tryNext())
        events.push_back(std::move(*event));
    return events;
}

// Received speech at 16 kHz 16-bit: 32,000 bytes a second, released in whole seconds while the
// response runs and the rest when it finishes.
TEST(LiveAudioQueueTests, releasesWholeSecondsThenTheRemainder)
{
    auto client = std::make_shared<KalvoLiveAPIClient>(
        nullptr, kalvo::live::LoggingOptions { 0 }, KalvoLiveAPIClient::Services {});
    auto& queue = client->audioBufferQueue();
    struct Step {
        int bytes; // 0: no bytes at all
        bool finished;
        std::vector<int> releasedBytes; // one entry per responseAudioDelta
        bool done;
        // Bytes already released still count until the response finishes: 20,000 and 50,000
        // received give 70,000 here, although 64,000 have gone out. The finish brings it to 0.
        int storedAfter;
    };
    const Step steps[] = {
        { 20000, false, {}, false, 20000 },
        { 50000, false, { 64000 }, false, 70000 },
        { 0, true, { 6000 }, true, 0 },
        { 0, true, {}, true, 0 }, // nothing pending: only the end
        { 100000, false, { 96000 }, false, 100000 }, // several seconds at once
        { 0, true, { 4000 }, true, 0 },
    };
    int offset = 0;
    // Both totals run over a whole response rather than one delta, because a resampler may hold
    // frames back until it is flushed.
    int responseInputFrames = 0;
    int responsePlayerFrames = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(testing::Message() << "step with " << step.bytes << " bytes, finished " << step.finished);
        // Stays nullopt for a step of 0 bytes, which is how a finish without audio is passed in.
        std::optional<QByteArray> bytes;
        if (step.bytes) {
            bytes = sineBytes(step.bytes / 2, 16000, offset);
            offset += step.bytes / 2;
        }
        queue.enqueueServerAudioNow(bytes, { "resp", QString("talk"), step.finished }, *client);
        const auto events = drain(*client);
        size_t index = 0;
        for (int released : step.releasedBytes) {
            // Guards the indexing below: a missing event ends the test instead of reading past the
            // vector.
            ASSERT_LT(index, events.size());
            const auto& delta = events[index++];
            ASSERT_EQ(delta.kind, Event::Kind::responseAudioDelta);
            // Only the remainder released by the finishing call is marked finished; whole seconds
            // sent while the response runs are not.
            EXPECT_EQ(delta.metadata.isFinished, step.finished);
            EXPECT_EQ(delta.metadata.itemIdentifier, "talk");
            EXPECT_EQ(delta.lipSyncBuffer.format(), kalvo::lipSyncAudioFormat());
            // A frame is two bytes, so a release of 64,000 bytes must hold 32,000 frames.
            EXPECT_EQ(delta.lipSyncBuffer.frameLength() * 2, released);
            EXPECT_EQ(delta.playerBuffer.format(), kalvo::playerAudioFormat());
            responseInputFrames += released / 2;
            responsePlayerFrames += delta.playerBuffer.frameLength();
        }
        // The first response has 70,000 bytes, or 35,000 frames at 16 kHz, and must give about
        // 52,500 player frames. For the finish with nothing pending, both totals are 0.
        if (step.done) {
            ASSERT_LT(index, events.size());
            EXPECT_EQ(events[index++].kind, Event::Kind::responseAudioDone);
            // Flushed at the end: the player got the whole response at 24 kHz.
            EXPECT_NEAR(responsePlayerFrames, responseInputFrames * 3 / 2, 2);
            responseInputFrames = responsePlayerFrames = 0;
        }
        // Catches surplus events, which the loop over the expected releases would not notice.
        EXPECT_EQ(index, events.size());
        EXPECT_EQ(queue.storedBytes(), step.storedAfter);
    }
}

// A response whose speech ends in half a sample: the stray byte is dropped, never an error.
TEST(LiveAudioQueueTests, aStrayOddByteAtTheEndIsDropped)
{
    auto client = std::make_shared<KalvoLiveAPIClient>(
        nullptr, kalvo::live::LoggingOptions { 0 }, KalvoLiveAPIClient::Services {});
    auto& queue = client->audioBufferQueue();
    // Covers less than a second, one byte past a whole second, and a stray byte with no complete
    // sample.
    for (const int total : { 20001, 32001, 1 }) {
        SCOPED_TRACE(total);
        // Rounds up to whole samples and then cuts: 20,001 needs 10,001 frames, or 20,002 bytes,
        // before the last byte is removed.
        const QByteArray bytes = sineBytes(total / 2 + 1, 16000).left(total);
        ASSERT_NO_THROW(queue.enqueueServerAudioNow(bytes, { "resp", std::nullopt, false }, *client));
        ASSERT_NO_THROW(queue.enqueueServerAudioNow(std::nullopt, { "resp", std::nullopt, true }, *client));
        int released = 0;
        const auto events = drain(*client);
        ASSERT_FALSE(events.empty());
        // Leaves out the last event, which must be the end marker. The check above keeps size and
        // back valid.
        for (size_t i = 0; i + 1 < events.size(); ++i) {
            ASSERT_EQ(events[i].kind, Event::Kind::responseAudioDelta);
            released += events[i].lipSyncBuffer.frameLength() * 2;
        }
        EXPECT_EQ(events.back().kind, Event::Kind::responseAudioDone);
        EXPECT_EQ(released, total - 1);
        EXPECT_EQ(queue.storedBytes(), 0);
    }
}

// The sizes are chosen so that 30,000 and 20,000 bytes each stay below the 32,000 of one second,
// while together they would pass it. A delta after the second enqueue would therefore show that
// old bytes survived the reset.
TEST(LiveAudioQueueTests, resetForgetsPendingSpeech)
{
    auto client = std::make_shared<KalvoLiveAPIClient>(
        nullptr, kalvo::live::LoggingOptions { 0 }, KalvoLiveAPIClient::Services {});
    auto& queue = client->audioBufferQueue();
    queue.enqueueServerAudioNow(sineBytes(15000, 16000), { "r1", std::nullopt, false }, *client);
    queue.resetNow();
    EXPECT_EQ(queue.storedBytes(), 0);
    // The next response's first second is released on its own, not topped up by the old bytes.
    queue.enqueueServerAudioNow(sineBytes(10000, 16000), { "r2", std::nullopt, false }, *client);
    EXPECT_TRUE(drain(*client).empty());
}

TEST(LiveAudioQueueTests, microphoneBytesInWireFormat)
{
    const auto wire = kalvo::speechWireAudioFormat16k();
    const QByteArray own = sineBytes(3200, 16000);
    // Audio already in the wire format must come back byte for byte.
    EXPECT_EQ(kalvo::AudioBufferQueue::microphoneBytes(*PcmBuffer::make(own, wire), wire), own);

    // A 48 kHz float microphone block of 200 ms becomes 3,200 samples at 16 kHz.
    PcmBuffer microphone({ platform::SampleFormat::float32, 48000, 1, false }, 9600);
    microphone.setFrameLength(9600);
    for (int i = 0; i < 9600; ++i)
        microphone.floatData()[i] = float(0.3 * std::sin(2 * std::numbers::pi * 440 * i / 48000.0));
    const QByteArray bytes = kalvo::AudioBufferQueue::microphoneBytes(microphone, wire);
    // 3,200 samples take 6,400 bytes; the tolerance of 8 bytes allows four samples of difference
    // from resampling.
    EXPECT_NEAR(bytes.size(), 6400, 8);

    // 16-bit audio that cannot be resampled is not sent as if it were wire audio.
    PcmBuffer unusable({ platform::SampleFormat::int16, 0, 1, false }, 3200);
    unusable.setFrameLength(3200);
    // A sample rate of 0 gives no ratio to resample by, so the result must be empty even though
    // the samples are already 16-bit.
    EXPECT_TRUE(kalvo::AudioBufferQueue::microphoneBytes(unusable, wire).isEmpty());
}

TEST(AudioConverterTests, keepsFilterStateAcrossBuffersOfOneFormat)
{
    const auto wire = kalvo::speechWireAudioFormat16k();
    kalvo::AudioConverter streaming(kalvo::playerAudioFormat());
    const QByteArray whole = sineBytes(16000, 16000);
    PcmBuffer joined(kalvo::playerAudioFormat(), 0);
    for (int half = 0; half < 2; ++half) {
        // The position and length are in bytes: each half is 16,000 bytes, or 8,000 of the 16,000
        // frames.
        auto block = streaming.convert(*PcmBuffer::make(whole.mid(half * 16000, 16000), wire));
        ASSERT_TRUE(block);
        joined.append(*block);
        EXPECT_EQ(streaming.converterInputFormat(), wire);
    }
    // Adds the frames still held in the resampler; without them the joined audio could end short
    // of the reference.
    joined.append(streaming.flush());
    const PcmBuffer reference = PcmBuffer::make(whole, wire)->converted(kalvo::playerAudioFormat());
    ASSERT_NEAR(joined.frameLength(), reference.frameLength(), 2);
    double worst = 0;
    for (int i = 0; i < std::min(joined.frameLength(), reference.frameLength()); ++i)
        worst = std::max(worst, double(std::abs(joined.floatData()[i] - reference.floatData()[i])));
    EXPECT_LT(worst, 1e-3); // no seam where the two halves meet

    // Another input format replaces the resampler; the output format passes through.
    ASSERT_TRUE(streaming.convert(*PcmBuffer::make(sineBytes(2400, 24000), kalvo::speechWireAudioFormat24k())));
    EXPECT_EQ(streaming.converterInputFormat(), kalvo::speechWireAudioFormat24k());
    PcmBuffer player(kalvo::playerAudioFormat(), 10);
    player.setFrameLength(10);
    EXPECT_EQ(streaming.convert(player)->frameLength(), 10);
}

} // namespace
