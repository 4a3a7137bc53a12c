#pragma once

#include "AudioFormats.h"
#include "AudioGraph.h"
#include "AudioTime.h"
#include "EventMetadata.h"
#include "platform/core/CancelToken.h"
#include "platform/core/LifetimeGuard.h"
#include "platform/core/Logger.h"
#include "platform/core/Published.h"

#include <QString>
#include <qcoro/qcorotask.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

namespace kalvo {

// The identifiers of the server event that carried a chunk of model audio.
struct ServerEventIdsInfo {
    QString eventId;
    QString responseId;
    QString itemId;
    int outputIndex = 0;
    int contentIndex = 0;
};

// One chunk of model speech with its identifiers.
struct AudioDeltaItem {
    double durationSeconds = 0;
    ServerEventIdsInfo info;
};

// Kept with the engine and replaced at teardown; playback does not pass through it.
class AudioDeltaItemSyncQueue {
private:
    mutable std::mutex _queueLock;
    std::vector<AudioDeltaItem> _items;
    std::vector<AudioDeltaItem> _dequeuedItems;
};

// The voice path's audio engine: the microphone through voice processing to `inputTap` in
// blocks of 0.2 s of the device rate, and the companion's speech played in arrival order with
// the played duration of the current answer counted as it is heard.
//
// Threads: every method, the counters, the published values and the callbacks belong to the
// main thread; `inputTap` runs on the capture thread. Completions carry the run's generation,
// so a completion from a torn-down graph never counts against a later run.
class AudioEngine {
public:
    enum class Failure { unableToAccessMicrophone };
    enum class AudioEngineError { defaultMicrophoneUnavailable, noUsableInputFormat };
    // What setUp() throws.
    class SetUpError : public std::exception {
    public:
        explicit SetUpError(std::variant<Failure, AudioEngineError> reason);
        const std::variant<Failure, AudioEngineError>& reason() const { return m_reason; }
        const char* what() const noexcept override { return m_what.c_str(); }

    private:
        std::variant<Failure, AudioEngineError> m_reason;
        std::string m_what;
    };
    static QString localizedDescription(Failure failure);
    static QString recoverySuggestion(Failure failure);

    using InputTap = std::function<void(platform::PcmBuffer& buffer, const AudioTime& time)>;
    using GraphFactory = std::function<std::unique_ptr<AudioGraph>()>;
    using AccessRequest = std::function<QCoro::Task<bool>()>;

    // The process-wide engine on the sound server. Microphone access is asked of what the program
    // configured before first use; without it, access is granted (the sound server has no
    // per-program consent).
    static AudioEngine& shared();
    static void configureSharedAccessRequest(AccessRequest requestMicrophoneAccess);
    AudioEngine(GraphFactory graphFactory, AccessRequest requestMicrophoneAccess);
    ~AudioEngine();
    AudioEngine(const AudioEngine&) = delete;
    AudioEngine& operator=(const AudioEngine&) = delete;

    // Callbacks.
    void setInputTap(InputTap tap);
    bool hasInputTap() const;
    std::function<void()> onStartPlaying;
    std::function<void()> onFinishPlaying;
    // How long after it is played the companion's voice is heard: the speech stream's buffer.
    static std::chrono::milliseconds speechLatency();
    // Asked as a run of speech starts (a buffer scheduled while none is), with no time held: the
    // run's buffers are held that long before they play, so that a talking avatar's lips can start
    // with the voice; asked again, with the time held so far, each time that runs out, until it
    // answers zero. The played duration counts only what is heard.
    std::function<std::chrono::milliseconds(std::chrono::milliseconds heldFor)> voiceStartDelay;

    platform::Published<bool> isPlaying { false };
    platform::Published<double> currentItemPlayedDuration { 0.0 };

    // Read on the capture thread: zeroes every captured block while set.
    std::atomic<bool> isMicMuteBuffers { false };
    bool isMutedByUser = false;

    std::optional<QString> currentResponseIdentifier;
    std::optional<QString> currentItemIdentifier;

    AudioGraph& engine() { return *m_engine; }
    bool isSetUp() const { return m_isSetUp; }
    bool isStarted() const { return m_isStarted; }

    // Builds capture and playback once; a second call after success returns at once. Throws
    // SetUpError, or platform::CancellationError when `token` is cancelled in its pause.
    QCoro::Task<> setUp(platform::CancelToken token = {});
    // Starts the graph and (re)starts the player; returns the graph's error.
    std::optional<platform::Error> start();
    void scheduleAudioBuffer(
        std::shared_ptr<const platform::PcmBuffer> buffer, const std::optional<live::EventMetadata>& ids);
    // Drops everything scheduled and forgets the current response; the dropped buffers'
    // completions (and onFinishPlaying) have run when it returns.
    QCoro::Task<> restartPlayer();
    void stopPlayback(std::function<void()> completion = {});
    void reset();
    void teardown();
    void configChanged();

    // The dump written at the end of setUp().
    QStringList diagnosticsDump() const;
    // Scheduled buffers of the current run not yet heard.
    int scheduledAudioBuffersCount() const { return m_parameters.scheduledAudioBuffersCount; }

private:
    struct ParametersHandler {
        int scheduledAudioBuffersCount = 0;
        bool isPlaying = false;
    };
    struct TapState {
        std::mutex mutex;
        std::shared_ptr<const InputTap> tap;
        std::atomic<bool>* mute = nullptr;
    };

    void setVoiceProcessingEnabled(bool enabled);
    static void handleTapBuffer(
        const std::weak_ptr<TapState>& state, platform::PcmBuffer& buffer, const AudioTime& time);
    void bufferDidPlay(uint64_t generation, const platform::PcmBuffer& buffer);
    void playBuffer(std::shared_ptr<const platform::PcmBuffer> buffer);
    // What voiceStartDelay asks for a run held `heldFor` so far (nothing when it is unset).
    std::chrono::milliseconds voiceHold(std::chrono::milliseconds heldFor) const;
    void holdFor(std::chrono::milliseconds delay, uint64_t hold);
    void playHeldBuffers();
    void dropHeldBuffers();
    void makeGraph();

    GraphFactory m_makeGraph;
    AccessRequest m_requestMicrophoneAccess;
    std::unique_ptr<AudioGraph> m_engine;
    std::unique_ptr<AudioDeltaItemSyncQueue> _scheduledAudioDeltaItemQueue
        = std::make_unique<AudioDeltaItemSyncQueue>();
    std::shared_ptr<TapState> m_tapState;
    platform::Logger logger { "AudioEngine" };
    bool m_isSetUp = false;
    bool m_isStarted = false;
    ParametersHandler m_parameters;
    uint64_t m_generation = 1;
    // A run's buffers held before they play (see voiceStartDelay), and which hold the timer ends.
    std::vector<std::shared_ptr<const platform::PcmBuffer>> m_held;
    bool m_holding = false;
    uint64_t m_hold = 0;
    std::chrono::steady_clock::time_point m_holdSince;
    platform::LifetimeGuard m_alive;
};

} // namespace kalvo
