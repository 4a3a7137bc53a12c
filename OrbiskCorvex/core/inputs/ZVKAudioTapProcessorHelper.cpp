/*
 * Taps the audio of a player's current item and posts copies of it to a handler on the callback
 * queue. A start moves m_state from 0 (new) or 4 (stopped) to 1 while it waits for an item and for
 * that item to be ready; setupAudioMix then installs the tap and ends in 2 (running) or 5
 * (failed). pause and resume switch between 2 and 3 by taking the mix off the item and putting it
 * back. m_lock guards these steps and must be recursive, since methods that hold it call others
 * that lock it again.
 */
#include "OrbiskCorvex/core/inputs/ZVKAudioTapProcessorHelper.h"

#include "Blendora/BDMainQueue.h"
#include "OrbiskCorvex/core/inputs/ZVKMediaPlayer.h"

const char ZVKAudioTapProcessorHelperErrorDomain[] = "ZVKAudioTapProcessorHelperErrorDomain";

std::shared_ptr<ZVKAudioTapProcessorHelper> ZVKAudioTapProcessorHelper::newWithPlayer(
    const std::shared_ptr<ZVKMediaPlayer>& player)
{
    // Ownership by a shared_ptr is required: the observers and the tap's blocks reach the helper
    // through weak_from_this.
    return std::shared_ptr<ZVKAudioTapProcessorHelper>(new ZVKAudioTapProcessorHelper(player));
}

ZVKAudioTapProcessorHelper::ZVKAudioTapProcessorHelper(const std::shared_ptr<ZVKMediaPlayer>& player)
    : m_player(player)
    , m_state(player ? 0 : 5)
{
}

ZVKAudioTapProcessorHelper::~ZVKAudioTapProcessorHelper()
{
    // No lock is needed: with the last reference gone, callbacks can no longer lock their weak
    // pointers.
    m_statusObservation.invalidate();
    m_currentItemObservation.invalidate();
    if (m_audioTapProcessor)
        m_audioTapProcessor->breakRetainCircleWithAudioMixInputParameters();
}

std::shared_ptr<platform::Executor> ZVKAudioTapProcessorHelper::queue() const
{
    // A chosen queue is wrapped with an empty owner, giving a usable pointer that keeps nothing
    // alive.
    platform::Executor* chosen = m_callbackQueue.load();
    // The caller's own queue is the caller's to keep alive: not owned here.
    return chosen ? std::shared_ptr<platform::Executor>(std::shared_ptr<void>(), chosen) : BDMainQueue();
}

ZVKErrorRef ZVKAudioTapProcessorHelper::errorWithCode(std::int64_t code)
{
    return code == 0 ? nullptr : std::make_shared<const ZVKError>(ZVKAudioTapProcessorHelperErrorDomain, code);
}

ZVKErrorRef ZVKAudioTapProcessorHelper::error() const
{
    std::lock_guard lock(m_lock);
    return m_error;
}

std::shared_ptr<ZVKAudioTapProcessor> ZVKAudioTapProcessorHelper::audioTapProcessor() const
{
    std::lock_guard lock(m_lock);
    return m_audioTapProcessor;
}

void ZVKAudioTapProcessorHelper::setAudioTapProcessor(std::shared_ptr<ZVKAudioTapProcessor> processor)
{
    std::lock_guard lock(m_lock);
    // Setting the same processor again must not break its circle, which would drop the parameters
    // in use.
    if (processor == m_audioTapProcessor)
        return;
    if (m_audioTapProcessor)
        m_audioTapProcessor->breakRetainCircleWithAudioMixInputParameters();
    m_audioTapProcessor = std::move(processor);
}

void ZVKAudioTapProcessorHelper::startWithAudioBufferHandler(AudioBufferFetchedBlock handler, Completion newCompletion)
{
    std::lock_guard lock(m_lock);
    const auto current = m_state.load();
    // A helper in state 5 is refused too: it needs a stop() before it can start again.
    if (current != 0 && current != 4) {
        // Ends the running start as well; if its completion is still pending, that one hears
        // errorStopped, while the new caller hears errorNotIdle.
        stop();
        m_state = 5;
        m_error = errorWithCode(errorNotIdle);
        // The caller that could not start hears why.
        callCompletion(std::move(newCompletion), m_error);
        return;
    }
    m_state = 1;
    audioBufferFetchedBlock = std::move(handler);
    completion = std::move(newCompletion);
    setupAudioTapProcessing();
}

// Called with m_lock held and m_state at 1; it runs again from the observer once an item appears.
void ZVKAudioTapProcessorHelper::setupAudioTapProcessing()
{
    auto owner = player();
    if (!owner)
        return;
    auto item = owner->currentItem();
    if (!item) {
        // Wait for an item: a report without one keeps waiting.
        m_currentItemObservation = owner->addObserver(
            "currentItem", { true, false }, [weakSelf = weak_from_this()](const platform::KeyValueChange&) {
                auto self = weakSelf.lock();
                if (!self)
                    return;
                // A stop may have come before the lock was obtained, so the state is checked again
                // under it.
                std::lock_guard lock(self->m_lock);
                auto p = self->player();
                if (!p || !p->currentItem() || self->m_state.load() != 1)
                    return;
                // Ending the observation from inside its own delivery is allowed.
                self->m_currentItemObservation.invalidate();
                self->setupAudioTapProcessing();
            });
        return;
    }
    if (item->status() == ZVKMediaPlayerItem::statusReadyToPlay) {
        setupAudioMix();
        return;
    }
    // Marks the wait as open. The observer and the check after it both clear this, so whichever
    // comes first does the setup and the other finds null.
    playerItem = item;
    m_statusObservation
        = item->addObserver("status", {}, [weakSelf = weak_from_this()](const platform::KeyValueChange&) {
              auto self = weakSelf.lock();
              if (!self)
                  return;
              std::lock_guard lock(self->m_lock);
              auto observed = std::move(self->playerItem);
              self->m_statusObservation.invalidate();
              if (observed && observed->status() == ZVKMediaPlayerItem::statusReadyToPlay)
                  self->setupAudioMix();
          });
    // It may have become ready between the look and the observation.
    if (item->status() != ZVKMediaPlayerItem::statusUnknown && playerItem) {
        // Cleared before the setup, so a delivery still waiting for the lock does nothing.
        playerItem = nullptr;
        m_statusObservation.invalidate();
        if (item->status() == ZVKMediaPlayerItem::statusReadyToPlay)
            setupAudioMix();
    }
}

void ZVKAudioTapProcessorHelper::setupAudioMix()
{
    // Only a start in progress may install a mix; otherwise the attempt fails and any pending
    // completion is told.
    if (m_state.load() != 1) {
        m_error = errorWithCode(errorNotStarting);
        m_state = 5;
        callCompletionWithErrorCode(errorNotStarting);
        return;
    }
    auto owner = player();
    auto item = owner ? owner->currentItem() : nullptr;
    std::int64_t code = errorNoAudioMix;
    if (item) {
        // The helper holds the processor and the processor holds these blocks, so a strong
        // reference in them would keep all of them alive forever.
        auto weakSelf = weak_from_this();
        auto processor = ZVKAudioTapProcessor::newWithAudioAssetTrack(
            item->firstAudioAssetTrack(), nullptr,
            [weakSelf](BDAudioBuffer* buffer, const platform::MediaTimeRange& range, std::uint32_t flags) {
                auto self = weakSelf.lock();
                if (!self)
                    return;
                AudioBufferFetchedBlock handler;
                {
                    // The handler is copied under the lock and used outside it. After stop() it is
                    // null, so later blocks are dropped, though those already posted still run.
                    std::lock_guard lock(self->m_lock);
                    handler = self->audioBufferFetchedBlock;
                }
                if (!handler || !buffer)
                    return;
                // Off the audio thread, with the buffer kept until the handler has run.
                self->queue()->post([handler, kept = BDAudioBuffer::Ref::retain(buffer), range, flags] {
                    handler(kept.get(), range, flags);
                });
            },
            [weakSelf](AudioBufferList* list, const platform::MediaTimeRange&, const AudioStreamBasicDescription*) {
                // Muting happens after the copy was made: playback falls silent while the handler
                // still gets the sound.
                auto self = weakSelf.lock();
                if (self && self->isMuteProcessedBuffers())
                    ZVKAudioTapProcessor::muteAudioBufferList(list);
            });
        // Also breaks the circle of a processor left from before.
        setAudioTapProcessor(processor);
        // An item without an audio track has no parameters to mix: no audio mix.
        if (auto parameters = processor->audioMixInputParameters()) {
            auto mix = std::make_shared<ZVKAudioMix>();
            mix->inputParameters.push_back(parameters);
            item->setAudioMix(mix);
            code = 0;
        }
    }
    m_error = errorWithCode(code);
    m_state = code == 0 ? 2 : 5;
    // With code 0 the error is null, which is how the completion learns of success.
    callCompletionWithErrorCode(code);
}

void ZVKAudioTapProcessorHelper::stop()
{
    // Works from any state and leaves the helper ready for a new start.
    std::lock_guard lock(m_lock);
    // The item loses its mix before the processor behind it is let go.
    if (auto owner = player())
        if (auto item = owner->currentItem())
            item->setAudioMix(nullptr);
    audioBufferFetchedBlock = nullptr;
    internalAudioMix = nullptr;
    m_statusObservation.invalidate();
    m_currentItemObservation.invalidate();
    playerItem = nullptr;
    setAudioTapProcessor(nullptr);
    m_state = 4;
    // Reaches only a start that was still waiting; one that has finished has already used up its
    // completion.
    callCompletionWithErrorCode(errorStopped);
}

void ZVKAudioTapProcessorHelper::pause()
{
    std::lock_guard lock(m_lock);
    if (m_state.load() != 2)
        return;
    if (auto owner = player())
        if (auto item = owner->currentItem()) {
            // The mix is kept with its tap and processor, so resume needs no new setup.
            internalAudioMix = item->audioMix();
            item->setAudioMix(nullptr);
        }
    m_state = 3;
}

void ZVKAudioTapProcessorHelper::resume()
{
    std::lock_guard lock(m_lock);
    if (m_state.load() != 3)
        return;
    if (auto owner = player())
        if (auto item = owner->currentItem())
            item->setAudioMix(std::move(internalAudioMix));
    // Without a current item the saved mix is dropped here.
    internalAudioMix = nullptr;
    m_state = 2;
}

void ZVKAudioTapProcessorHelper::callCompletionWithErrorCode(std::int64_t code)
{
    // Emptied before the call, so a completion is reported to at most once.
    callCompletion(std::exchange(completion, nullptr), errorWithCode(code));
}

void ZVKAudioTapProcessorHelper::callCompletion(Completion pending, ZVKErrorRef error)
{
    if (!pending)
        return;
    queue()->post([pending = std::move(pending), error = std::move(error)] { pending(error); });
}
