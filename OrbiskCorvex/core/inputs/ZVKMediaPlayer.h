#pragma once

#include "Blendora/BDAudioBuffer.h"
#include "OrbiskCorvex/core/inputs/ZVKMediaPlayerItem.h"
#include "OrbiskCorvex/core/utilities/ZVKError.h"
#include "platform/core/Executor.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class ZVKAudioTapProcessorHelper;

namespace platform {
class PulseContext;
class PulseStream;
} // namespace platform

// Plays one item: a thread decodes its audio in blocks of 1024 frames at 48 kHz stereo, runs the
// item's audio-mix tap on each block, paces them by the clock and hands them to a sound-server
// stream. An item without sound (or whose sound ends first) plays silence to its end, so its
// clock runs for its whole length. The end of the item is posted
// (ZVKMediaPlayerItemDidPlayToEndTimeNotification) once.
class ZVK_EXPORT ZVKMediaPlayer : public platform::KeyValueObservable,
                                  public std::enable_shared_from_this<ZVKMediaPlayer> {
public:
    static constexpr std::uint32_t kBlockFrames = 1024;
    static std::shared_ptr<ZVKMediaPlayer> create(std::shared_ptr<ZVKMediaPlayerItem> item = nullptr);
    ~ZVKMediaPlayer();

    // The playback format: 48 kHz, 2 channels, interleaved 32-bit float.
    static AudioStreamBasicDescription audioFormat();

    std::shared_ptr<ZVKMediaPlayerItem> currentItem() const;
    // Posts "currentItem"; playback stops.
    void replaceCurrentItemWithPlayerItem(std::shared_ptr<ZVKMediaPlayerItem> item);
    void play();
    void pause();
    float rate() const { return m_playing.load() ? 1.0f : 0.0f; }
    platform::MediaTime currentTime() const;
    void seekToTime(platform::MediaTime time);
    bool isMuted() const { return m_muted.load(); }
    void setMuted(bool muted) { m_muted.store(muted); }
    // Gain on the played sound, 0 to 1 (values outside are clamped).
    float volume() const { return m_volume.load(); }
    void setVolume(float volume);

    // Called with the clock's time each time it passes a multiple of the interval while playing,
    // on the queue (the main thread without one). Removed observers are called no more, also
    // for times already on their way. Null without a block or with an interval that is not
    // above zero.
    struct TimeObserver;
    using TimeObserverBlock = std::function<void(platform::MediaTime time)>;
    std::shared_ptr<TimeObserver> addPeriodicTimeObserverForInterval(
        platform::MediaTime interval, const platform::Executor* queue, TimeObserverBlock block);
    void removeTimeObserver(const std::shared_ptr<TimeObserver>& observer);

    // What goes to the sound server, block by block, on the playback thread (taps applied).
    using OutputAudioObserver = std::function<void(const float* interleaved, std::uint32_t frames)>;
    void setOutputAudioObserver(OutputAudioObserver observer);

    // Audio processing through a tap helper kept with the player.
    using AudioBufferHandler
        = std::function<void(BDAudioBuffer* buffer, const platform::MediaTimeRange& range, std::uint32_t flags)>;
    using Completion = std::function<void(ZVKErrorRef error)>;
    void startAudioProcessingWithAudioBufferHandler(
        AudioBufferHandler handler, platform::Executor* callbackQueue, Completion completion);
    void stopAudioProcessing();
    void pauseAudioProcessing();
    void resumeAudioProcessing();
    bool isMuteProcessedBuffers() const { return m_isMuteProcessedBuffers.load(); }
    void setIsMuteProcessedBuffers(bool mute);
    // The helper's state (0 to 5), 0 without a helper.
    std::uint64_t audioTapProcessingState() const;
    std::shared_ptr<ZVKAudioTapProcessorHelper> audioProcessHelper() const;
    void setAudioProcessHelper(std::shared_ptr<ZVKAudioTapProcessorHelper> helper);

private:
    ZVKMediaPlayer() = default;
    void stopThread();
    void playbackLoop(std::shared_ptr<ZVKMediaPlayerItem> item, platform::MediaTime from);
    void render(void* data, std::size_t frames);
    void notifyTimeObservers(std::int64_t positionFrames, bool restart);

    mutable std::mutex m_lock;
    std::shared_ptr<ZVKMediaPlayerItem> m_currentItem;
    std::shared_ptr<ZVKAudioTapProcessorHelper> m_helper;
    OutputAudioObserver m_outputObserver;
    std::atomic<bool> m_playing { false };
    std::atomic<bool> m_muted { false };
    std::atomic<float> m_volume { 1.0f };
    std::vector<std::shared_ptr<TimeObserver>> m_timeObservers;
    std::atomic<bool> m_isMuteProcessedBuffers { false };
    std::atomic<std::int64_t> m_positionFrames { 0 };

    std::mutex m_threadLock;
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::thread m_thread;
    // Pauses so far: a loop restarted from the end notice must not undo a pause made meanwhile.
    std::uint64_t m_pauses = 0;

    // Played audio on its way to the sound server (a bounded ring; the oldest goes when full).
    std::mutex m_ringLock;
    std::vector<float> m_ring;
    std::size_t m_ringRead = 0, m_ringFill = 0;
    std::shared_ptr<platform::PulseContext> m_pulse;
    std::unique_ptr<platform::PulseStream> m_stream;
};
