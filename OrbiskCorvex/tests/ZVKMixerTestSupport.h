/*
 * Lets a test feed the mixer known pictures and sound and look at what comes back. A test sets a
 * frame and a pull source on an input, the mixer asks for them through the overridden methods, and
 * the consumer turns its callbacks into an ordered list of strings. The frame and the event list
 * each have their own mutex, so that a test and the mixer can touch them from different threads.
 */
#pragma once

// Small input kinds, sources and consumers for the mixer's tests.
#include "OrbiskCorvex/core/mixer/ZVKBlendora.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace mixertest {

inline AudioStreamBasicDescription floatFormat(std::uint32_t channels = 1)
{
    return platform::makeLinearPcmFormat(48000, channels, platform::PcmSampleType::float32, false);
}

// Delivers a constant value on every channel.
class ConstantSource : public BDPullAudioSource {
public:
    ConstantSource(const AudioStreamBasicDescription& format, float value)
        : BDPullAudioSource(format)
        , m_value(value)
    {
    }
    bool moreDataAvailableToPull() override { return true; }
    // Writes n floats to each buffer, not n times the channel count, so the format should give
    // each channel its own buffer.
    void fillAudioBuffer(BDAudioBuffer* buffer, std::uint64_t n) override
    {
        for (std::uint64_t p = 0; p < buffer->buffersCount(); ++p) {
            auto* samples = static_cast<float*>(buffer->bufferAtIndex(p));
            for (std::uint64_t i = 0; i < n; ++i)
                samples[i] = m_value;
        }
    }

private:
    float m_value;
};

// An input kind whose capabilities, frame and source are set by the test.
class TestInput : public ZVKBlendoraInput {
public:
    static std::shared_ptr<TestInput> make(bool video, bool audio) { return makeInput<TestInput>(video, audio); }
    TestInput(bool video, bool audio)
        : m_video(video)
        , m_audio(audio)
    {
    }
    bool containsVideo() const override { return m_video; }
    bool containsAudio() const override { return m_audio; }
    bool canPushVideo() const override { return m_video; }
    bool canPushAudio() const override { return m_audio; }
    std::shared_ptr<BDPullAudioSource> audioSource() const override { return source; }
    PixelBufferRef retainedVideoFrame() override
    {
        // The hook runs before the lock is taken, so it may call setFrame and have this same
        // request return the new frame. Under the lock that call would deadlock, as std::mutex is
        // not recursive.
        if (onFrameRequest)
            onFrameRequest();
        std::lock_guard lock(frameLock);
        return frame;
    }
    std::int64_t videoOrientation() const override { return orientation; }
    std::uint32_t videoPixelFormat() const override { return pixelFormat; }

    void setFrame(PixelBufferRef buffer)
    {
        std::lock_guard lock(frameLock);
        frame = std::move(buffer);
    }

    // The source, orientation, format and hook have no lock, so set them before another thread
    // starts to use the input.
    std::shared_ptr<BDPullAudioSource> source;
    std::int64_t orientation = 4;
    std::uint32_t pixelFormat = platform::kPixelFormat32BGRA;
    std::function<void()> onFrameRequest;
    // Atomic, so a test can read the counts while another thread starts or stops the input.
    std::atomic<int> starts { 0 };
    std::atomic<int> stops { 0 };

protected:
    void inputShouldStartPushingMedia() override { ++starts; }
    void inputShouldStopPushingMedia() override { ++stops; }

private:
    bool m_video, m_audio;
    std::mutex frameLock;
    PixelBufferRef frame;
};

// Records the consumer callbacks in order.
class RecordingConsumer : public ZVKBlendoraDataConsumer {
public:
    void blendoraDataConsumerIsAboutToStartFrameProcessing(ZVKBlendora*) override { log("start"); }
    void blendoraDataConsumerProcessedVideoFrameAvailableWithTexture(ZVKBlendora* mixer, const ZVKTextureRef&) override
    {
        log("frame");
        // A retained buffer stays alive after the callback returns. The list is filled outside
        // m_lock, so read it once no more frames are arriving.
        if (holdFrames)
            held.push_back(PixelBufferRef::retain(mixer->outputPixelBuffer()));
    }
    void blendoraDataConsumerFrameProcessingIsFinished(ZVKBlendora*, bool success) override
    {
        log(success ? "finished" : "failed");
    }
    void blendoraDataConsumerRenderingParametersChanged(ZVKBlendora*) override { log("parameters"); }
    void blendoraDataConsumerAudioBufferAvailable(ZVKBlendora*, BDAudioBuffer* buffer) override
    {
        // One lock covers the event, the count and the sample, which keeps the audio lists in step
        // with the events. Calling log() here would lock m_lock twice and deadlock. The buffer
        // must hold float samples, and at least one of them.
        std::lock_guard lock(m_lock);
        events.push_back("audio");
        audioSampleCounts.push_back(buffer->currentSamplesCount());
        firstSamples.push_back(static_cast<const float*>(buffer->bufferAtIndex(0))[0]);
    }
    // Returns a copy, so the caller can compare it while further callbacks append.
    std::vector<std::string> snapshot()
    {
        std::lock_guard lock(m_lock);
        return events;
    }

    std::mutex m_lock;
    std::vector<std::string> events;
    std::vector<std::uint64_t> audioSampleCounts;
    std::vector<float> firstSamples;
    bool holdFrames = false;
    std::vector<PixelBufferRef> held;

private:
    void log(const char* event)
    {
        std::lock_guard lock(m_lock);
        events.push_back(event);
    }
};

inline BDAudioBuffer::Ref audioBuffer(std::uint64_t samples, const AudioStreamBasicDescription& format = floatFormat())
{
    return BDAudioBuffer::create(format, samples);
}

// The colour arguments come in memory order, blue first. Rows are stepped by bytesPerRow, which
// may be larger than width * 4.
inline PixelBufferRef solidFrame(
    int width, int height, std::uint8_t b, std::uint8_t g, std::uint8_t r, std::uint8_t a = 255)
{
    auto buffer = platform::PixelBuffer::create(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            auto* p = buffer->baseAddress() + y * buffer->bytesPerRow() + x * 4;
            p[0] = b;
            p[1] = g;
            p[2] = r;
            p[3] = a;
        }
    return buffer;
}

} // namespace mixertest
