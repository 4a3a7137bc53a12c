/*
 * Connects libwebrtc's audio device interface to the PulseAudio server in 48 kHz mono blocks of 10
 * ms. For playout, a thread pulls 16-bit blocks from the registered transport, converts them to
 * float and fills a ring that the server's callback empties; recording runs the other way through
 * a second ring. Init has to obtain the shared context before the streams can be made, and a
 * stream has to exist before its direction can start. The transport pointer is shared by both
 * threads and guarded by a mutex, while the measured latencies pass between threads as atomics.
 */
#include "PulseAudioDeviceModule.h"

#include "KalvoCompanion/calls/LibWebRTC.h"
#include "KalvoCompanion/calls/TenMsThread.h"
#include "platform/audio/PulseContext.h"
#include "platform/audio/PulseStream.h"
#include "platform/audio/SharedPulseContext.h"
#include "platform/audio/SpscRing.h"
#include "platform/core/Logger.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <pthread.h>

namespace kalvo {

// Scales by 32768 and clamps before the cast, since casting a float outside the 16-bit range is
// undefined. 0.5 gives 16384, -1.0 gives -32768, and 1.0 would give 32768 and is held at 32767.
int16_t CallAudioFraming::toInt16(float sample)
{
    const float scaled = std::round(sample * 32768.0f);
    return int16_t(std::clamp(scaled, -32768.0f, 32767.0f));
}

namespace {

constexpr uint32_t sampleRate = 48000;
// 48000 / 100 = 480 frames, which for mono is also 480 samples.
constexpr size_t blockFrames = sampleRate / 100;
// Playout keeps this much ahead of the server's reads.
constexpr size_t playoutAheadFrames = blockFrames * 4;

// The control methods manage the streams and threads; playStep and recordStep run on those
// threads. The thread functions and stream callbacks hold a plain pointer to this object, so they
// have to end before it does.
class Module : public webrtc::AudioDeviceModule {
public:
    // Stops the threads and drops the streams while the members they use still exist.
    ~Module() override { Terminate(); }

    int32_t ActiveAudioLayer(AudioLayer* layer) const override
    {
        *layer = kLinuxPulseAudio;
        return 0;
    }
    int32_t RegisterAudioCallback(webrtc::AudioTransport* transport) override
    {
        // Both steps call the transport with this mutex held, so once this method returns the
        // previous transport is no longer in use. For the same reason a transport must not
        // register from inside its own callback: the mutex is not recursive.
        std::lock_guard lock(m_transportMutex);
        m_transport = transport;
        return 0;
    }
    int32_t Init() override
    {
        // The context is fetched once and kept through Terminate, so a later Init uses it again.
        // After a failure the next Init tries anew.
        if (!m_context)
            m_context = platform::sharedPulseContext();
        m_initialized = m_context != nullptr;
        if (!m_initialized)
            m_logger.logError(QStringLiteral("No sound server for the call."));
        return m_initialized ? 0 : -1;
    }
    // The threads stop first, because the steps read the latency from the streams that are reset
    // next. Calling it again, or without any stream, is fine.
    int32_t Terminate() override
    {
        StopPlayout();
        StopRecording();
        m_playStream.reset();
        m_recordStream.reset();
        m_initialized = false;
        return 0;
    }
    bool Initialized() const override { return m_initialized; }

    // One device is reported in each direction, so index 0 is the one that the name and selection
    // calls accept.
    int16_t PlayoutDevices() override { return 1; }
    int16_t RecordingDevices() override { return 1; }
    int32_t PlayoutDeviceName(
        uint16_t index, char name[webrtc::kAdmMaxDeviceNameSize], char guid[webrtc::kAdmMaxGuidSize]) override
    {
        return deviceName(index, name, guid);
    }
    int32_t RecordingDeviceName(
        uint16_t index, char name[webrtc::kAdmMaxDeviceNameSize], char guid[webrtc::kAdmMaxGuidSize]) override
    {
        return deviceName(index, name, guid);
    }
    // Only the defaults are used: the streams follow the server's default devices.
    int32_t SetPlayoutDevice(uint16_t index) override { return index == 0 ? 0 : -1; }
    int32_t SetPlayoutDevice(WindowsDeviceType) override { return 0; }
    int32_t SetRecordingDevice(uint16_t index) override { return index == 0 ? 0 : -1; }
    int32_t SetRecordingDevice(WindowsDeviceType) override { return 0; }

    // Depends on the context alone, so it answers false until Init has succeeded.
    int32_t PlayoutIsAvailable(bool* available) override
    {
        *available = m_context != nullptr;
        return 0;
    }
    // Makes the playback stream once; a second call keeps the existing one. It fails until Init
    // has provided the context.
    int32_t InitPlayout() override
    {
        if (m_playStream)
            return 0;
        if (!m_context)
            return -1;
        platform::PulseStream::Options options;
        options.direction = platform::PulseStream::Direction::playback;
        options.sampleRateHz = sampleRate;
        options.bufferMs = 40;
        options.requestMs = 10;
        options.prebufferMs = 10;
        options.streamName = "Kalvo Companion call";
        auto made = platform::PulseStream::create(m_context, options,
            [this](void* buffer, size_t frames) {
                auto* output = static_cast<float*>(buffer);
                // The server must get all the frames it asked for. If it wants 480 and the ring
                // holds 300, the last 180 become silence instead of leftover memory.
                const size_t got = m_playRing.read(output, frames);
                std::fill(output + got, output + frames, 0.0f);
            },
            {});
        if (!made) {
            m_logger.logError(
                QStringLiteral("Call playout stream failed: ") + QString::fromStdString(made.error().message));
            return -1;
        }
        m_playStream = std::move(made.value());
        return 0;
    }
    bool PlayoutIsInitialized() const override { return m_playStream != nullptr; }
    int32_t RecordingIsAvailable(bool* available) override
    {
        *available = m_context != nullptr;
        return 0;
    }
    // The counterpart of InitPlayout. The server's callback does no more than copy into the ring;
    // conversion and the call into libwebrtc wait for recordStep.
    int32_t InitRecording() override
    {
        if (m_recordStream)
            return 0;
        if (!m_context)
            return -1;
        platform::PulseStream::Options options;
        options.direction = platform::PulseStream::Direction::record;
        options.sampleRateHz = sampleRate;
        options.bufferMs = 10;
        options.streamName = "Kalvo Companion call";
        auto made = platform::PulseStream::create(m_context, options, {},
            [this](const void* input, size_t frames) { m_recordRing.write(static_cast<const float*>(input), frames); });
        if (!made) {
            m_logger.logError(
                QStringLiteral("Call recording stream failed: ") + QString::fromStdString(made.error().message));
            return -1;
        }
        m_recordStream = std::move(made.value());
        return 0;
    }
    bool RecordingIsInitialized() const override { return m_recordStream != nullptr; }

    // Needs InitPlayout first. A second start while the thread runs succeeds and changes nothing.
    int32_t StartPlayout() override
    {
        if (!m_playStream)
            return -1;
        if (m_playThread.running())
            return 0;
        // Emptied before the thread refills it, so that sound left from an earlier run is not
        // played.
        m_playRing.clear();
        // Started ahead of the uncorking, which gives the thread a chance to have samples ready
        // when the server begins to read.
        m_playThread.start("call-play", [this] { playStep(); });
        m_playStream->setCorked(false);
        m_playing = true;
        return 0;
    }
    // Ends the refilling, then corks the stream but keeps it, so StartPlayout can resume without
    // another InitPlayout.
    int32_t StopPlayout() override
    {
        m_playing = false;
        m_playThread.stop();
        if (m_playStream)
            m_playStream->setCorked(true);
        return 0;
    }
    bool Playing() const override { return m_playing; }
    int32_t StartRecording() override
    {
        if (!m_recordStream)
            return -1;
        if (m_recordThread.running())
            return 0;
        // Drops samples from before this start, so that old microphone sound is not sent into the
        // call.
        m_recordRing.clear();
        m_recordThread.start("call-rec", [this] { recordStep(); });
        m_recordStream->setCorked(false);
        m_recording = true;
        return 0;
    }
    // Keeps the stream for a later start, as StopPlayout does.
    int32_t StopRecording() override
    {
        m_recording = false;
        m_recordThread.stop();
        if (m_recordStream)
            m_recordStream->setCorked(true);
        return 0;
    }
    bool Recording() const override { return m_recording; }

    int32_t InitSpeaker() override { return 0; }
    bool SpeakerIsInitialized() const override { return true; }
    int32_t InitMicrophone() override { return 0; }
    bool MicrophoneIsInitialized() const override { return true; }
    // Volume and mute are not offered: the availability queries succeed with false, and the
    // matching getters and setters return -1 without touching their output.
    int32_t SpeakerVolumeIsAvailable(bool* available) override { return unavailable(available); }
    int32_t SetSpeakerVolume(uint32_t) override { return -1; }
    int32_t SpeakerVolume(uint32_t*) const override { return -1; }
    int32_t MaxSpeakerVolume(uint32_t*) const override { return -1; }
    int32_t MinSpeakerVolume(uint32_t*) const override { return -1; }
    int32_t MicrophoneVolumeIsAvailable(bool* available) override { return unavailable(available); }
    int32_t SetMicrophoneVolume(uint32_t) override { return -1; }
    int32_t MicrophoneVolume(uint32_t*) const override { return -1; }
    int32_t MaxMicrophoneVolume(uint32_t*) const override { return -1; }
    int32_t MinMicrophoneVolume(uint32_t*) const override { return -1; }
    int32_t SpeakerMuteIsAvailable(bool* available) override { return unavailable(available); }
    int32_t SetSpeakerMute(bool) override { return -1; }
    int32_t SpeakerMute(bool*) const override { return -1; }
    int32_t MicrophoneMuteIsAvailable(bool* available) override { return unavailable(available); }
    int32_t SetMicrophoneMute(bool) override { return -1; }
    int32_t MicrophoneMute(bool*) const override { return -1; }
    int32_t StereoPlayoutIsAvailable(bool* available) const override { return unavailable(available); }
    // The device is mono, so turning stereo off succeeds as a no-op and turning it on fails.
    int32_t SetStereoPlayout(bool enable) override { return enable ? -1 : 0; }
    int32_t StereoPlayout(bool* enabled) const override { return unavailable(enabled); }
    int32_t StereoRecordingIsAvailable(bool* available) const override { return unavailable(available); }
    int32_t SetStereoRecording(bool enable) override { return enable ? -1 : 0; }
    int32_t StereoRecording(bool* enabled) const override { return unavailable(enabled); }
    // The latency playStep measured last, so it can be up to about half a second old, and 0 before
    // the first measurement.
    int32_t PlayoutDelay(uint16_t* delayMS) const override
    {
        *delayMS = uint16_t(m_playDelayMs.load());
        return 0;
    }
    // No echo, gain or noise processing is offered by this device, and trying to enable it fails.
    bool BuiltInAECIsAvailable() const override { return false; }
    bool BuiltInAGCIsAvailable() const override { return false; }
    bool BuiltInNSIsAvailable() const override { return false; }
    int32_t EnableBuiltInAEC(bool) override { return -1; }
    int32_t EnableBuiltInAGC(bool) override { return -1; }
    int32_t EnableBuiltInNS(bool) override { return -1; }

private:
    static int32_t unavailable(bool* flag)
    {
        *flag = false;
        return 0;
    }
    // Fills in the same name for both directions. The guid may be null, the name may not.
    static int32_t deviceName(uint16_t index, char* name, char* guid)
    {
        if (index != 0)
            return -1;
        std::snprintf(name, webrtc::kAdmMaxDeviceNameSize, "%s", "default");
        if (guid)
            std::snprintf(guid, webrtc::kAdmMaxGuidSize, "%s", "default");
        return 0;
    }

    // Runs on the playout thread every 10 ms and tops the ring up to 40 ms of sound.
    void playStep()
    {
        // True on ticks 1, 51, 101 and so on, so the latency is asked for at the first step and
        // then about twice a second. An unknown latency counts as 0.
        if (++m_latencyTick % 50 == 1 && m_playStream)
            m_playDelayMs = uint32_t(m_playStream->latencyUsec().value_or(0) / 1000);
        // The goal is 4 * 480 = 1920 frames. An empty ring takes four blocks in one step; one
        // holding 1500 takes a single block and stops at 1980.
        while (m_playRing.available() < playoutAheadFrames) {
            size_t produced = 0;
            int64_t elapsed = 0;
            int64_t ntp = 0;
            {
                std::lock_guard lock(m_transportMutex);
                // Leaves the step altogether: with no transport nothing would be written, and the
                // loop would not end.
                if (!m_transport)
                    return;
                // Asks for 480 frames of 2 bytes in 1 channel. The lock covers this call and not
                // the conversion after it.
                m_transport->NeedMorePlayData(blockFrames, 2, 1, sampleRate, m_playInt16, produced, &elapsed, &ntp);
            }
            // A short or empty answer is padded with zeros, so each pass adds a full block and the
            // loop moves on.
            for (size_t i = 0; i < blockFrames; ++i)
                m_playFloat[i] = i < produced ? CallAudioFraming::toFloat(m_playInt16[i]) : 0.0f;
            m_playRing.write(m_playFloat, blockFrames);
        }
    }

    // Runs on the recording thread every 10 ms and hands over the whole blocks that have gathered
    // in the ring.
    void recordStep()
    {
        if (++m_recordLatencyTick % 50 == 1 && m_recordStream)
            m_recordDelayUs = m_recordStream->latencyUsec().value_or(0);
        // Playout latency is kept in milliseconds and recording latency in microseconds, hence the
        // factor. 12400 us recorded and 25 ms to play give 37400 us, reported as 37 ms for each
        // block of this step.
        const uint32_t delay
            = CallAudioFraming::totalDelayMs(m_recordDelayUs.load(), uint64_t(m_playDelayMs.load()) * 1000);
        // A partial block waits for a later step: of 1100 frames two blocks are taken and 140
        // stay.
        while (m_recordRing.available() >= blockFrames) {
            m_recordRing.read(m_recordFloat, blockFrames);
            for (size_t i = 0; i < blockFrames; ++i)
                m_recordInt16[i] = CallAudioFraming::toInt16(m_recordFloat[i]);
            uint32_t newLevel = 0;
            std::lock_guard lock(m_transportMutex);
            // Without a transport the block has already been read and is dropped, so old sound
            // does not pile up for the next one.
            if (m_transport)
                m_transport->RecordedDataIsAvailable(
                    m_recordInt16, blockFrames, 2, 1, sampleRate, delay, 0, 0, false, newLevel);
        }
    }

    std::shared_ptr<platform::PulseContext> m_context;
    // The streams are declared before the rings and would outlive them in plain member
    // destruction; the reset in Terminate is what makes them go first.
    std::unique_ptr<platform::PulseStream> m_playStream;
    std::unique_ptr<platform::PulseStream> m_recordStream;
    std::mutex m_transportMutex;
    webrtc::AudioTransport* m_transport = nullptr;
    // Half a second of room, 24000 samples. The playout thread writes and the server's callback
    // reads, one thread on each side as the ring requires.
    platform::SpscRing<float> m_playRing { sampleRate / 2 };
    // One second of room, written by the server's callback and read by the recording thread.
    platform::SpscRing<float> m_recordRing { sampleRate };
    TenMsThread m_playThread;
    TenMsThread m_recordThread;
    std::atomic<bool> m_initialized { false };
    std::atomic<bool> m_playing { false };
    std::atomic<bool> m_recording { false };
    // Written by the playout thread; read by the recording thread for the total delay and by
    // PlayoutDelay.
    std::atomic<uint32_t> m_playDelayMs { 0 };
    std::atomic<uint64_t> m_recordDelayUs { 0 };
    // The tick counters and the block buffers below each belong to one thread, so they need no
    // lock.
    unsigned m_latencyTick = 0;
    unsigned m_recordLatencyTick = 0;
    int16_t m_playInt16[blockFrames] {};
    float m_playFloat[blockFrames] {};
    float m_recordFloat[blockFrames] {};
    int16_t m_recordInt16[blockFrames] {};
    platform::Logger m_logger { "PulseAudioDeviceModule" };
};

} // namespace

// Nothing is opened here; Init and the calls after it do that. The last reference to go runs the
// destructor, which stops the threads.
rtc::scoped_refptr<webrtc::AudioDeviceModule> PulseAudioDeviceModule::create()
{
    return rtc::make_ref_counted<Module>();
}

} // namespace kalvo
