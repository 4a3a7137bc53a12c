#pragma once

#include "OrbiskCorvex/core/inputs/ZVKAudioTapProcessor.h"
#include "OrbiskCorvex/core/utilities/ZVKError.h"
#include "platform/core/Executor.h"
#include "platform/engine/KeyValueObservable.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

class ZVKMediaPlayer;
class ZVKMediaPlayerItem;

ZVK_EXPORT extern const char ZVKAudioTapProcessorHelperErrorDomain[];

// Wires a tap processor into a player's current item once it is ready to play and hands every
// block of its audio to a handler on the callback queue (the main queue when none); can silence
// what the player plays while the handler still gets the samples.
// States: 0 idle, 1 starting, 2 processing, 3 paused, 4 stopped, 5 failed.
class ZVK_EXPORT ZVKAudioTapProcessorHelper : public std::enable_shared_from_this<ZVKAudioTapProcessorHelper> {
public:
    using AudioBufferFetchedBlock
        = std::function<void(BDAudioBuffer* buffer, const platform::MediaTimeRange& range, std::uint32_t flags)>;
    using Completion = std::function<void(ZVKErrorRef error)>;

    enum ErrorCode : std::int64_t {
        errorNotIdle = 2, // a start while neither idle nor stopped
        errorNotStarting = 3,
        errorNoAudioMix = 4,
        errorStopped = 5, // what a pending completion hears on stop
    };

    // State 5 for a null player.
    static std::shared_ptr<ZVKAudioTapProcessorHelper> newWithPlayer(const std::shared_ptr<ZVKMediaPlayer>& player);
    ~ZVKAudioTapProcessorHelper();

    // A start while already started stops first; then both the pending completion (code 5) and
    // this one (code 2) are answered, and the helper is left failed.
    void startWithAudioBufferHandler(AudioBufferFetchedBlock handler, Completion completion);
    void stop();
    void pause();
    void resume();

    std::uint64_t state() const { return m_state.load(); }
    ZVKErrorRef error() const;
    std::shared_ptr<ZVKMediaPlayer> player() const { return m_player.lock(); }
    std::shared_ptr<ZVKAudioTapProcessor> audioTapProcessor() const;
    void setAudioTapProcessor(std::shared_ptr<ZVKAudioTapProcessor> processor);
    bool isMuteProcessedBuffers() const { return m_isMuteProcessedBuffers.load(); }
    void setIsMuteProcessedBuffers(bool mute) { m_isMuteProcessedBuffers.store(mute); }
    platform::Executor* callbackQueue() const { return m_callbackQueue.load(); }
    void setCallbackQueue(platform::Executor* queue) { m_callbackQueue.store(queue); }

private:
    explicit ZVKAudioTapProcessorHelper(const std::shared_ptr<ZVKMediaPlayer>& player);
    void setupAudioTapProcessing();
    void setupAudioMix();
    void callCompletionWithErrorCode(std::int64_t code);
    void callCompletion(Completion completion, ZVKErrorRef error);
    static ZVKErrorRef errorWithCode(std::int64_t code);
    std::shared_ptr<platform::Executor> queue() const;

    std::weak_ptr<ZVKMediaPlayer> m_player;
    std::atomic<std::uint64_t> m_state { 0 };
    std::atomic<bool> m_isMuteProcessedBuffers { false };
    std::atomic<platform::Executor*> m_callbackQueue { nullptr };
    mutable std::recursive_mutex m_lock;
    std::shared_ptr<ZVKAudioTapProcessor> m_audioTapProcessor;
    std::shared_ptr<ZVKMediaPlayerItem> playerItem;
    std::shared_ptr<ZVKAudioMix> internalAudioMix;
    ZVKErrorRef m_error;
    AudioBufferFetchedBlock audioBufferFetchedBlock;
    Completion completion;
    platform::ObservationToken m_currentItemObservation;
    platform::ObservationToken m_statusObservation;
};
