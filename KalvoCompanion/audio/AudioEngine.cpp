/*
 * Runs microphone capture and speech playback on one replaceable audio graph. setUp() gets
 * microphone access and installs the tap, start() runs the graph and its player, and teardown()
 * puts a fresh graph in place that needs setUp() again. Captured buffers pass through
 * handleTapBuffer() to the current input tap, using state shared under a mutex. Speech buffers
 * enter at scheduleAudioBuffer(), may be held until voiceStartDelay releases them, and are counted
 * out in bufferDidPlay(). The generation and hold numbers let late completions and timers see that
 * they are out of date.
 */
#include "AudioEngine.h"

#include "AudioDevice.h"
#include "PulseAudioGraph.h"
#include "platform/core/Async.h"

#include <QTimer>

#include <cmath>
#include <utility>

namespace kalvo {

namespace {

QString dumpFormat(const platform::PcmFormat& format)
{
    return QStringLiteral("<PcmFormat: %1>").arg(format.description());
}

} // namespace

// The message is fixed at construction: denied access gets the readable sentence, an engine error
// gets the name of its case.
AudioEngine::SetUpError::SetUpError(std::variant<Failure, AudioEngineError> reason)
    : m_reason(reason)
{
    if (std::holds_alternative<Failure>(reason))
        m_what = localizedDescription(std::get<Failure>(reason)).toStdString();
    else if (std::get<AudioEngineError>(reason) == AudioEngineError::defaultMicrophoneUnavailable)
        m_what = "AudioEngineError.defaultMicrophoneUnavailable";
    else
        m_what = "AudioEngineError.noUsableInputFormat";
}

QString AudioEngine::localizedDescription(Failure)
{
    return QStringLiteral("Microphone access was denied.");
}

QString AudioEngine::recoverySuggestion(Failure)
{
    return QStringLiteral("Please allow the application access to the microphone in the system Settings.");
}

namespace {

AudioEngine::AccessRequest& sharedAccessRequest()
{
    static AudioEngine::AccessRequest request;
    return request;
}

// With no request configured, access counts as granted. The request is looked up when access is
// asked for, so configureSharedAccessRequest() also takes effect after shared() has created the
// engine.
QCoro::Task<bool> askSharedAccessRequest()
{
    if (!sharedAccessRequest())
        co_return true;
    co_return co_await sharedAccessRequest()();
}

} // namespace

void AudioEngine::configureSharedAccessRequest(AccessRequest requestMicrophoneAccess)
{
    sharedAccessRequest() = std::move(requestMicrophoneAccess);
}

AudioEngine& AudioEngine::shared()
{
    static AudioEngine* instance
        = new AudioEngine([] { return std::make_unique<PulseAudioGraph>(); }, [] { return askSharedAccessRequest(); });
    return *instance;
}

AudioEngine::AudioEngine(GraphFactory graphFactory, AccessRequest requestMicrophoneAccess)
    : m_makeGraph(std::move(graphFactory))
    , m_requestMicrophoneAccess(std::move(requestMicrophoneAccess))
    , m_tapState(std::make_shared<TapState>())
{
    // The tap state reads the mute flag through this pointer, so the destructor must clear it
    // before the flag goes away.
    m_tapState->mute = &isMicMuteBuffers;
    makeGraph();
}

AudioEngine::~AudioEngine()
{
    // The graph's capture thread may still be delivering; the tap state outlives this object
    // only through the weak link, which no longer reaches the mute flag.
    {
        std::lock_guard lock(m_tapState->mutex);
        m_tapState->tap.reset();
        m_tapState->mute = nullptr;
    }
    // The graph is destroyed here explicitly, while the engine's other members still exist.
    m_engine.reset();
}

// Called by the constructor and by teardown(), so m_engine is set from the start and the other
// methods use it without a check. The change handler belongs to the graph and has to be set again
// on each new one.
void AudioEngine::makeGraph()
{
    m_engine = m_makeGraph();
    auto alive = m_alive.token();
    m_engine->setConfigurationChangeHandler([this, alive] {
        if (!alive.expired())
            configChanged();
    });
}

void AudioEngine::setInputTap(InputTap tap)
{
    std::lock_guard lock(m_tapState->mutex);
    // An empty function is stored as a null pointer, which is what hasInputTap() and
    // handleTapBuffer() test. The tap is replaced, not modified, so a capture call that already
    // holds the old one can finish with it.
    m_tapState->tap = tap ? std::make_shared<const InputTap>(std::move(tap)) : nullptr;
}

bool AudioEngine::hasInputTap() const
{
    std::lock_guard lock(m_tapState->mutex);
    return bool(m_tapState->tap);
}

// Does nothing when set-up has already completed. m_isSetUp becomes true only at the end, so after
// an error or a cancelled pause the next call goes through the steps again, and those already done
// on the graph are guarded against repetition.
QCoro::Task<> AudioEngine::setUp(platform::CancelToken token)
{
    if (m_isSetUp)
        co_return;
    auto alive = m_alive.token();
    // Checked before the access request, so the user is not asked when there is no microphone to
    // use.
    if (!AudioDevice::defaultDevice(AudioDevice::Selector::defaultInput)) {
        logger.logDebug(QStringLiteral("AudioEngineError.defaultMicrophoneUnavailable"));
        throw SetUpError(AudioEngineError::defaultMicrophoneUnavailable);
    }
    auto asking = m_requestMicrophoneAccess();
    const bool granted = co_await std::move(asking);
    // The engine may have been destroyed while this coroutine was suspended, so the token is
    // checked after each wait before any member is touched.
    if (alive.expired())
        co_return;
    if (!granted)
        throw SetUpError(Failure::unableToAccessMicrophone);

    setVoiceProcessingEnabled(true);
    // A set-up cancelled in its pause has already attached the player; it is not attached twice.
    if (!m_engine->isPlayerAttached())
        m_engine->attachPlayer(playerAudioFormat());

    auto pause = platform::sleepFor(std::chrono::milliseconds(100), token);
    co_await std::move(pause);
    if (alive.expired())
        co_return;

    // The rate is read after voice processing was requested and the pause is over, and the tap is
    // built from it. The comparison is negated so that NaN fails too.
    const double sampleRate = m_engine->inputNodeOutputFormat().sampleRateHz;
    if (!(sampleRate > 0) || !std::isfinite(sampleRate))
        throw SetUpError(AudioEngineError::noUsableInputFormat);
    const platform::PcmFormat tapFormat { platform::SampleFormat::float32, sampleRate, 1, false };
    // A fifth of a second of frames: 9600 at 48000 Hz, 8820 at 44100 Hz.
    const auto bufferSize = uint32_t(sampleRate * 0.2);
    if (!m_engine->hasTap()) {
        // The tap holds the state weakly and does not capture the engine, so a buffer that arrives
        // after the engine is gone finds no state and is dropped.
        std::weak_ptr<TapState> state = m_tapState;
        m_engine->installTap(bufferSize, tapFormat,
            [state](platform::PcmBuffer& buffer, const AudioTime& time) { handleTapBuffer(state, buffer, time); });
    }
    m_isSetUp = true;
    for (const auto& entry : diagnosticsDump())
        logger.logDebug(entry);
}

// The lock covers only the copying of the tap and the mute flag. The tap itself runs unlocked, so
// it may call setInputTap() without a deadlock, and the copied pointer keeps it alive until it
// returns. A muted buffer is still delivered, which keeps the stream of buffers going.
void AudioEngine::handleTapBuffer(
    const std::weak_ptr<TapState>& weakState, platform::PcmBuffer& buffer, const AudioTime& time)
{
    auto state = weakState.lock();
    if (!state)
        return;
    std::shared_ptr<const InputTap> tap;
    bool mute = false;
    {
        std::lock_guard lock(state->mutex);
        tap = state->tap;
        mute = state->mute && state->mute->load();
    }
    if (!tap)
        return;
    if (mute)
        buffer.mute();
    (*tap)(buffer, time);
}

void AudioEngine::setVoiceProcessingEnabled(bool enabled)
{
    // The setting is left alone while the graph runs, so callers must stop it first, as teardown()
    // does. Failures are logged and not returned, so setUp() carries on without voice processing.
    if (m_engine->isRunning())
        return;
    if (!AudioDevice::defaultDevice(AudioDevice::Selector::defaultInput)) {
        logger.logDebug(QStringLiteral("AudioEngineError.defaultMicrophoneUnavailable"));
        return;
    }
    if (auto error = m_engine->setVoiceProcessingEnabled(enabled)) {
        logger.logDebug(QStringLiteral("Failed to set voice processing: ") + *error);
        return;
    }
    // Other audio is not ducked on this platform: there is no ducking level to lower.
}

// An empty result means success, and a value is the error. If the graph fails to start, the player
// is not touched and m_isStarted keeps its value.
std::optional<platform::Error> AudioEngine::start()
{
    m_engine->prepare();
    if (auto error = m_engine->start())
        return error;
    // A player that is already playing is stopped first, which drops and completes the buffers it
    // still has.
    if (m_engine->isPlayerPlaying())
        m_engine->playerStop();
    m_engine->playerPlay();
    m_isStarted = true;
    return std::nullopt;
}

std::chrono::milliseconds AudioEngine::speechLatency()
{
    return std::chrono::milliseconds(PulseAudioGraph::speechStreamOptions(48000).bufferMs);
}

void AudioEngine::scheduleAudioBuffer(
    std::shared_ptr<const platform::PcmBuffer> buffer, const std::optional<live::EventMetadata>& ids)
{
    const std::optional<QString> responseIdentifier
        = ids ? std::optional<QString>(ids->responseIdentifier) : std::nullopt;
    // Both sides are optional: a buffer without metadata is accepted only while no response is
    // current. stopPlayback() clears the current identifier, so buffers of the interrupted
    // response that arrive later are skipped here.
    if (responseIdentifier != currentResponseIdentifier) {
        // The identifier is not written: it may reach logs that are kept.
        logger.logError(QStringLiteral("Skipping audio buffer with response id: %1")
                            .arg(ids ? QStringLiteral("<private>") : QStringLiteral("null")));
        return;
    }
    if (!buffer)
        return;
    // A count of zero means that this buffer opens a new run. The start is announced and the item
    // recorded once per run, and only the first buffer can begin a hold.
    if (m_parameters.scheduledAudioBuffersCount == 0) {
        m_parameters.isPlaying = true;
        isPlaying.set(true);
        currentItemIdentifier = ids ? ids->itemIdentifier : std::nullopt;
        if (onStartPlaying)
            onStartPlaying();
        if (const auto delay = voiceHold(std::chrono::milliseconds(0)); delay > std::chrono::milliseconds(0)) {
            m_holding = true;
            m_holdSince = std::chrono::steady_clock::now();
            holdFor(delay, ++m_hold);
        }
    }
    // Held buffers are counted as well, so the run does not end while they wait.
    ++m_parameters.scheduledAudioBuffersCount;
    if (m_holding) {
        m_held.push_back(std::move(buffer));
        return;
    }
    playBuffer(std::move(buffer));
}

void AudioEngine::playBuffer(std::shared_ptr<const platform::PcmBuffer> buffer)
{
    auto alive = m_alive.token();
    const uint64_t generation = m_generation;
    // The completion owns the buffer, because bufferDidPlay() needs its length, and carries the
    // generation current at scheduling.
    m_engine->scheduleBuffer(buffer, [this, alive, generation, buffer] {
        if (!alive.expired())
            bufferDidPlay(generation, *buffer);
    });
}

std::chrono::milliseconds AudioEngine::voiceHold(std::chrono::milliseconds heldFor) const
{
    // Zero or less means play now; without a voiceStartDelay callback nothing is held.
    return voiceStartDelay ? voiceStartDelay(heldFor) : std::chrono::milliseconds(0);
}

// When the wait runs out the avatar is asked again: its lips may show later than it expected.
void AudioEngine::holdFor(std::chrono::milliseconds delay, uint64_t hold)
{
    QTimer::singleShot(delay, Qt::PreciseTimer, [this, alive = m_alive.token(), hold] {
        // The hold was dropped or replaced since this timer was set, so its buffers are no longer
        // waiting.
        if (alive.expired() || hold != m_hold)
            return;
        // Rounded up to whole milliseconds, so the time held is not understated: 119.2 ms is
        // passed on as 120.
        const auto heldFor
            = std::chrono::ceil<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_holdSince);
        if (const auto more = voiceHold(heldFor); more > std::chrono::milliseconds(0))
            holdFor(more, hold);
        else
            playHeldBuffers();
    });
}

void AudioEngine::playHeldBuffers()
{
    // The flag is cleared and the list emptied before anything is scheduled, so a buffer added
    // from a callback goes to the player and does not change the list being walked.
    m_holding = false;
    for (auto& buffer : std::exchange(m_held, {}))
        playBuffer(std::move(buffer));
}

// Held buffers end as the player's dropped ones do: heard by no one, counted out of the run.
void AudioEngine::dropHeldBuffers()
{
    m_holding = false;
    // Invalidates the pending timer of this hold.
    ++m_hold;
    for (const auto& buffer : std::exchange(m_held, {}))
        bufferDidPlay(m_generation, *buffer);
}

void AudioEngine::bufferDidPlay(uint64_t generation, const platform::PcmBuffer& buffer)
{
    // A completion of a torn-down graph belongs to no run of this one.
    if (generation != m_generation || m_parameters.scheduledAudioBuffersCount == 0)
        return;
    --m_parameters.scheduledAudioBuffersCount;
    // While a run is playing, each finished buffer adds its length in seconds: 4800 frames at
    // 48000 Hz add 0.1. After stopPlayback() has cleared the flag, dropped buffers add nothing but
    // still count down.
    if (m_parameters.isPlaying && buffer.format().sampleRateHz > 0)
        currentItemPlayedDuration.set(
            currentItemPlayedDuration.value() + double(buffer.frameLength()) / buffer.format().sampleRateHz);
    // The last buffer out ends the run. With three scheduled, the count goes 2, 1, 0 and
    // onFinishPlaying is called once.
    if (m_parameters.scheduledAudioBuffersCount == 0) {
        m_parameters.isPlaying = false;
        isPlaying.set(false);
        if (onFinishPlaying)
            onFinishPlaying();
    }
}

void AudioEngine::stopPlayback(std::function<void()> completion)
{
    // Must come before playerStop() and dropHeldBuffers(), which complete buffers that nobody
    // heard; with the flag still set, they would add to the played duration.
    m_parameters.isPlaying = false;
    currentResponseIdentifier.reset();
    if (m_engine->isPlayerPlaying()) {
        // Dropped buffers complete inside playerStop(): they add nothing and the last ends the run.
        m_engine->playerStop();
        // Started again at once, so the player is ready for the buffers of the next response.
        m_engine->playerPlay();
    }
    dropHeldBuffers();
    if (completion)
        completion();
}

QCoro::Task<> AudioEngine::restartPlayer()
{
    stopPlayback();
    co_return;
}

// Stops the graph but keeps it, along with the playback callbacks and the set-up flag. The input
// tap is removed, so it has to be set again before captured audio reaches anyone.
void AudioEngine::reset()
{
    logger.logInfo(QStringLiteral(">>> AudioEngine::Reset()"));
    m_engine->stop();
    m_isStarted = false;
    setInputTap(nullptr);
}

void AudioEngine::teardown()
{
    logger.logInfo(QStringLiteral(">>> AudioEngine::Teardown()"));
    m_engine->stop();
    m_isStarted = false;
    // Has to follow stop(), since the call does nothing on a running graph.
    setVoiceProcessingEnabled(false);
    onStartPlaying = nullptr;
    onFinishPlaying = nullptr;
    voiceStartDelay = nullptr;
    // Cleared without completing them, unlike dropHeldBuffers(), because the run's count is reset
    // as a whole below.
    m_held.clear();
    m_holding = false;
    ++m_hold;
    setInputTap(nullptr);
    currentResponseIdentifier.reset();
    currentItemIdentifier.reset();
    _scheduledAudioDeltaItemQueue = std::make_unique<AudioDeltaItemSyncQueue>();
    // Late completions of the old graph are ignored by generation; the new run starts at zero
    // and observers learn that nothing plays any more.
    ++m_generation;
    m_parameters = ParametersHandler {};
    makeGraph();
    m_isSetUp = false;
    isPlaying.set(false);
    currentItemPlayedDuration.set(0);
}

void AudioEngine::configChanged()
{
    // Changes are observed from the end of setUp() until teardown().
    if (!m_isSetUp || m_engine->isRunning())
        return;
    if (auto error = start())
        logger.logDebug(QStringLiteral("Could not start audio engine: ") + error->description());
    else
        logger.logDebug(QStringLiteral("Audio engine restarted because configuration changed"));
}

QStringList AudioEngine::diagnosticsDump() const
{
    QStringList entries;
    QString devices = QStringLiteral("<All Audio Devices>:");
    for (const auto& device : AudioDevice::allDevices())
        devices += QStringLiteral("\n  ") + device.description();
    entries << devices;

    const double rate = m_engine->inputNodeOutputFormat().sampleRateHz;
    // Built from the current input rate in the same way as in setUp(), not read back from the
    // installed tap.
    const platform::PcmFormat tapFormat { platform::SampleFormat::float32, rate, 1, false };
    QString nodes;
    nodes += QStringLiteral("<AVAudioEngine Nodes Info>\n");
    nodes += QStringLiteral("  InputNode (NOT CONNECTED TO MIXER) (deviceID: %1):\n").arg(m_engine->inputDeviceID());
    nodes += QStringLiteral("    inputFormat(forBus: 0)     : ") + dumpFormat(m_engine->inputNodeInputFormat()) + "\n";
    nodes += QStringLiteral("    outputFormat(forBus: 0)    : ") + dumpFormat(m_engine->inputNodeOutputFormat()) + "\n";
    nodes += QStringLiteral("    tapFormat(forBus: 0)       : ") + dumpFormat(tapFormat) + "\n";
    nodes += QStringLiteral("  PlayerNode:\n");
    nodes += QStringLiteral("    outputFormat(forBus: 0)    : ") + dumpFormat(m_engine->playerOutputFormat()) + "\n";
    nodes += QStringLiteral("  MainMixerNode:\n");
    nodes += QStringLiteral("    inputFormat(forBus: 0) : ") + dumpFormat(m_engine->mixerInputFormat()) + "\n";
    nodes += QStringLiteral("    outputFormat(forBus: 0): ") + dumpFormat(m_engine->mixerOutputFormat()) + "\n";
    nodes += QStringLiteral("  OutputNode (deviceID: %1)\n").arg(m_engine->outputDeviceID());
    nodes += QStringLiteral("    inputFormat(forBus: 0)    : ") + dumpFormat(m_engine->outputNodeInputFormat()) + "\n";
    nodes += QStringLiteral("    outputFormat(forBus: 0)   : ") + dumpFormat(m_engine->outputNodeOutputFormat()) + "\n";
    entries << nodes;
    entries << QStringLiteral("<AVAudioEngine>:\n") + m_engine->description();
    return entries;
}

} // namespace kalvo
