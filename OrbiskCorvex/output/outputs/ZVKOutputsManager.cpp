/*
 * Drives a set of outputs as one: a manager action is fanned out to the outputs held at that
 * moment, their results are gathered in an ActionGroup, and evaluate() settles the manager's own
 * state and calls the completion. One group runs at a time, guarded by
 * m_outputActionsGroupInProcess, and its steps run on the main queue. Frames and sound from the
 * composer are passed on to the outputs as they arrive. Syncing progress and recording time left
 * are answered from the list of outputs as the least value among them.
 */
#include "ZVKOutputsManager.h"

#include <algorithm>
#include <chrono>
#include <limits>

const char ZVKOutputsManagerErrorDomain[] = "ZVKOutputsManagerErrorDomain";
const char ZVKOutputsManagerOutputsErrorsKey[] = "ZVKOutputsManagerOutputsErrorsKey";
const char ZVKOutputsManagerDidAddOutputNotification[] = "ZVKOutputsManagerDidAddOutputNotification";
const char ZVKOutputsManagerDidRemoveOutputNotification[] = "ZVKOutputsManagerDidRemoveOutputNotification";
const char ZVKOutputsManagerDidPauseRecordingNotification[] = "ZVKOutputsManagerDidPauseRecordingNotification";
const char ZVKOutputsManagerNotificationOutputNameKey[] = "ZVKOutputsManagerNotificationOutputNameKey";
const char ZVKOutputsManagerNotificationOutputIsDiscardedKey[] = "ZVKOutputsManagerNotificationOutputIsDiscardedKey";
const char ZVKOutputsManagerNotificationOutputIsDetachedKey[] = "ZVKOutputsManagerNotificationOutputIsDetachedKey";
const char ZVKOutputsManagerNotificationOutputErrorKey[] = "ZVKOutputsManagerNotificationOutputErrorKey";

namespace {

const std::map<std::int64_t, std::string>& managerErrorDescriptions()
{
    static const std::map<std::int64_t, std::string> descriptions {
        { 1, "Unknown Error" },
        { 3, "All inputs do not have video" },
        { 5, "Action not specified" },
        { 9, "can't add new output, existed outputs in sync but have another state, than adding output" },
        { 12, "Passed output is 'nil'" },
        { 48, "manager busy with another action" },
        { 79, "can't add new output, existed outputs already does not in sync" },
    };
    return descriptions;
}

double absoluteTimeSeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace

// One manager action across the outputs: who succeeded, who failed and why.
struct ZVKOutputsManager::ActionGroup {
    ZVKOutputActionType action = 0;
    ZVKOutputState expected = 0;
    ZVKOutputCompletion completion;
    // Filled as outputs report success. evaluate() may later add an entry to `failed` as well,
    // without taking it out of here.
    std::vector<ZVKOutputRef> succeeded;
    std::vector<ZVKOutputRef> failed;
    ZVKDictionary errors;
    int pending = 0; // main queue only
};

std::shared_ptr<ZVKOutputsManager> ZVKOutputsManager::create(std::shared_ptr<ZVKOutputsManagerFrameSource> composer)
{
    if (!composer)
        return nullptr;
    auto manager = std::shared_ptr<ZVKOutputsManager>(new ZVKOutputsManager(composer));
    // Registered here and not in the constructor, where no shared_ptr to the manager exists yet.
    composer->addListener(manager);
    return manager;
}

// m_videoSize is read through m_composer, so m_composer must be declared before it in the class:
// members are initialised in declaration order, whatever the order here.
ZVKOutputsManager::ZVKOutputsManager(std::shared_ptr<ZVKOutputsManagerFrameSource> composer)
    : m_composer(std::move(composer))
    , m_videoSize(m_composer->outputVideoSize())
{
}

ZVKOutputsManager::~ZVKOutputsManager()
{
    m_isDeallocating = true;
    m_composer->removeListener(this);
    std::vector<HeldOutput> held;
    {
        std::lock_guard guard(m_lock);
        // Swapping the list out under the lock lets the loop below reset the outputs without
        // holding m_lock.
        held.swap(m_outputs);
        m_waitingStateOutput.reset();
        m_waitingOutputStateCompletion = nullptr;
    }
    m_waitingObservation.invalidate();
    for (auto& entry : held) {
        entry.stateObservation.invalidate();
        entry.output->setOutputDelegate({});
        // An exported output is left as it is; any other is reset only if its state admits that.
        // Its delegate was cleared first, so the reset cannot call back into this manager through
        // it.
        if (entry.output->state() != ZVKOutputStateExported
            && ZVKOutput::canPerformActionType(ZVKOutputActionTypeReset, *entry.output))
            entry.output->resetWithCompletion(nullptr);
    }
}

ZVKErrorRef ZVKOutputsManager::managerError(std::int64_t code, ZVKDictionary userInfo, ZVKErrorRef underlying)
{
    const auto& descriptions = managerErrorDescriptions();
    // A code without an entry, such as the 7 used by evaluate(), gives an error with no text.
    const auto found = descriptions.find(code);
    std::optional<std::string> text;
    if (found != descriptions.end())
        text = found->second;
    return std::make_shared<const ZVKError>(
        ZVKOutputsManagerErrorDomain, code, std::move(text), std::move(userInfo), std::move(underlying));
}

// Stores the value without key-value notices, unlike updateState().
void ZVKOutputsManager::setDestinationState(ZVKOutputState state)
{
    m_destinationState = state;
}

// Copies the list so that callers can work on the outputs after m_lock is released. The shared
// pointers keep an output alive even if it is removed meanwhile, so a copy may name outputs no
// longer held.
std::vector<ZVKOutputRef> ZVKOutputsManager::snapshot() const
{
    std::lock_guard guard(m_lock);
    std::vector<ZVKOutputRef> copy;
    copy.reserve(m_outputs.size());
    for (const auto& entry : m_outputs)
        copy.push_back(entry.output);
    return copy;
}

bool ZVKOutputsManager::hasOutputs() const
{
    std::lock_guard guard(m_lock);
    return !m_outputs.empty();
}

std::vector<ZVKOutputState> ZVKOutputsManager::currentOutputStates(const ZVKOutput* ignore) const
{
    std::lock_guard guard(m_lock);
    // An empty manager counts as Idle. A list whose only output is `ignore` is different: it gives
    // an empty vector, and sharedOutputsState() then returns nothing.
    if (m_outputs.empty())
        return { ZVKOutputStateIdle };
    std::vector<ZVKOutputState> states;
    for (const auto& entry : m_outputs) {
        if (entry.output.get() != ignore)
            states.push_back(entry.output->state());
    }
    return states;
}

std::optional<ZVKOutputState> ZVKOutputsManager::sharedOutputsState(const ZVKOutput* ignore) const
{
    const auto states = currentOutputStates(ignore);
    if (states.empty())
        return std::nullopt;
    for (ZVKOutputState s : states) {
        if (s != states.front())
            return std::nullopt;
    }
    return states.front();
}

// With no outputs, or only the ignored one, nothing objects and the answer is true.
bool ZVKOutputsManager::canPauseOutputs(const ZVKOutput* ignore) const
{
    for (const auto& output : snapshot()) {
        if (output.get() != ignore && !ZVKOutput::canPerformActionType(ZVKOutputActionTypePause, *output))
            return false;
    }
    return true;
}

void ZVKOutputsManager::updateState(ZVKOutputState state)
{
    if (m_state.load() != state) {
        willChangeValueForKey("state");
        m_state = state;
        didChangeValueForKey("state");
    }
    // Runs even when the state did not change, so the composer is brought back in line on each
    // call. Started runs it, the other states from Idle (1) to Discarded (7) stop it, and
    // Undefined (0) leaves it alone.
    if (m_automaticComposing.load() && state >= ZVKOutputStateIdle && state <= ZVKOutputStateDiscarded)
        m_composer->setRunning(state == ZVKOutputStateStarted);
}

void ZVKOutputsManager::prepareRecordingWithCompletion(ZVKOutputCompletion completion)
{
    performManagerActionWithType(ZVKOutputActionTypePrepare, std::move(completion));
}

void ZVKOutputsManager::startRecordingWithCompletion(ZVKOutputCompletion completion)
{
    performManagerActionWithType(ZVKOutputActionTypeStart, std::move(completion));
}

void ZVKOutputsManager::pauseWithCompletion(ZVKOutputCompletion completion)
{
    performManagerActionWithType(ZVKOutputActionTypePause, std::move(completion));
}

void ZVKOutputsManager::exportWithCompletion(ZVKOutputCompletion completion)
{
    performManagerActionWithType(ZVKOutputActionTypeExport, std::move(completion));
}

void ZVKOutputsManager::resetWithCompletion(ZVKOutputCompletion completion)
{
    performManagerActionWithType(ZVKOutputActionTypeReset, std::move(completion));
}

void ZVKOutputsManager::completeWithCompletion(ZVKOutputCompletion completion)
{
    // Outputs with nothing recorded are removed before the action. The base duration() is 0, so a
    // kind that does not override it is removed here too. The negated test also catches a NaN
    // duration.
    for (const auto& output : snapshot()) {
        if (!(output->duration() > 0))
            actuallyRemoveOutput(output, ZVKOutputActionTypeDiscard);
    }
    // Also reached when there were no outputs to begin with, so completing an empty manager fails
    // with code 3, while the other manager actions succeed on one.
    if (!hasOutputs()) {
        ZVKOutput::callCompletion(completion, managerError(3));
        return;
    }
    performManagerActionWithType(ZVKOutputActionTypeComplete, std::move(completion));
}

void ZVKOutputsManager::performOutputAction(
    ZVKOutputActionType action, const ZVKOutputRef& output, ZVKOutputCompletion completion)
{
    if (action == ZVKOutputActionTypeUndefined) {
        ZVKOutput::callCompletion(completion, managerError(5));
        return;
    }
    // Admission is checked at the moment of the call, since the output's state may have moved
    // between posting the action and running it. A refusal goes to the completion and the action
    // is not started.
    ZVKErrorRef refusal;
    if (!ZVKOutput::canPerformActionType(action, *output, &refusal)) {
        ZVKOutput::callCompletion(completion, refusal);
        return;
    }
    switch (action) {
    case ZVKOutputActionTypePrepare:
        output->prepareRecordingWithCompletion(std::move(completion));
        break;
    case ZVKOutputActionTypeStart:
        output->startRecordingWithCompletion(std::move(completion));
        break;
    case ZVKOutputActionTypePause:
        output->pauseWithCompletion(std::move(completion));
        break;
    case ZVKOutputActionTypeComplete:
        output->completeWithCompletion(std::move(completion));
        break;
    case ZVKOutputActionTypeExport:
        output->exportWithCompletion(std::move(completion));
        break;
    case ZVKOutputActionTypeReset:
        output->resetWithCompletion(std::move(completion));
        break;
    case ZVKOutputActionTypeDiscard:
        output->discardWithCompletion(std::move(completion));
        break;
    // Action types are single bits, so a combined value such as 3 (Prepare and Start) matches no
    // case and ends here if admission let it through.
    default:
        ZVKOutput::callCompletion(completion, managerError(5));
    }
}

void ZVKOutputsManager::performManagerActionWithType(ZVKOutputActionType action, ZVKOutputCompletion completion)
{
    const auto outputs = snapshot();
    // Nothing to do counts as success. This must return before the busy flag is taken, because
    // evaluate(), which clears it, would not run.
    if (outputs.empty()) {
        ZVKOutput::callCompletion(completion, nullptr);
        return;
    }
    // The exchange tests and sets in one step, so of two callers on different threads just one
    // gets through and the other receives code 48.
    if (m_outputActionsGroupInProcess.exchange(true)) {
        ZVKOutput::callCompletion(completion, managerError(48));
        return;
    }
    auto group = std::make_shared<ActionGroup>();
    group->action = action;
    group->expected = ZVKOutput::successStateForOutputActionType(action);
    group->completion = std::move(completion);
    // Set to the full number before anything is posted, so the group cannot reach 0 early. With
    // three outputs it goes 3, 2, 1, 0, and the last leave() evaluates.
    group->pending = int(outputs.size());
    setDestinationState(group->expected);
    // Held weakly, so a pending action does not keep the manager alive. If the manager is gone
    // when the count reaches 0, neither evaluate() nor the group's completion runs.
    std::weak_ptr<ZVKOutputsManager> weakSelf = weak_from_this();
    auto leave = [weakSelf, group] {
        if (--group->pending == 0) {
            if (auto self = weakSelf.lock())
                self->evaluate(group);
        }
    };
    for (const auto& output : outputs) {
        ZVKOutput::mainQueue()->post([weakSelf, group, output, action, leave] {
            auto self = weakSelf.lock();
            // An output that already failed is skipped and put in neither list, but it still
            // counts in sharedOutputsState(). With one output Failed (6) and one Started (2)
            // nothing is shared, so evaluate() takes its error branch though `failed` is empty.
            // Each path here must call leave() exactly once, or the group never ends.
            if (!self || output->state() == ZVKOutputStateFailed
                || output->destinationState() == ZVKOutputStateFailed) {
                leave();
                return;
            }
            self->performOutputAction(action, output, [group, output, leave](bool success, ZVKErrorRef) {
                if (success) {
                    group->succeeded.push_back(output);
                } else {
                    group->failed.push_back(output);
                    // The output's own error is preferred. Without one, code 1 is recorded; the
                    // error handed to this callback is not used.
                    ZVKErrorRef reason = output->error() ? output->error() : managerError(1);
                    group->errors.set(output->name(), reason);
                }
                leave();
            });
        });
    }
}

void ZVKOutputsManager::evaluate(const std::shared_ptr<ActionGroup>& group)
{
    bool allOK = group->failed.empty();
    // An output that succeeded early may have been discarded or have failed while others were
    // still working, so each success is checked again against its current state and destination.
    for (const auto& output : group->succeeded) {
        const ZVKOutputState s = output->state();
        const ZVKOutputState d = output->destinationState();
        ZVKErrorRef reason = output->error();
        if (s == ZVKOutputStateDiscarded || d == ZVKOutputStateDiscarded) {
            // This 3 belongs to the output domain, not to the manager's own table.
            if (!reason)
                reason = std::make_shared<const ZVKError>(ZVKOutputErrorDomain, 3);
        } else if (s == ZVKOutputStateFailed || d == ZVKOutputStateFailed) {
            if (!reason)
                reason = managerError(1);
        } else {
            continue;
        }
        group->failed.push_back(output);
        group->errors.set(output->name(), reason);
        allOK = false;
    }
    const auto shared = sharedOutputsState();
    ZVKErrorRef error;
    if (allOK && shared) {
        updateState(*shared);
        // The outputs agree, but perhaps on another state than the action aims at. If Started (2)
        // was expected and all are Paused (3), the manager becomes Paused and the text reads
        // "Expected state after operation:2, actual state:3 ".
        if (state() != group->expected) {
            const std::string text = "Expected state after operation:" + std::to_string(group->expected)
                + ", actual state:" + std::to_string(state()) + " ";
            error = std::make_shared<const ZVKError>(ZVKOutputsManagerErrorDomain, 4, text,
                ZVKDictionary { { ZVKOutputsManagerOutputsErrorsKey, group->errors } });
        }
    } else {
        error = managerError(7, ZVKDictionary { { ZVKOutputsManagerOutputsErrorsKey, group->errors } });
        bool failManager = false;
        const auto held = snapshot();
        for (const auto& output : group->failed) {
            // An output removed while the group was running is not removed a second time.
            if (std::find(held.begin(), held.end(), output) == held.end())
                continue;
            // The issue action is asked for before the output is removed. Once one failed output
            // demands that the manager fail, the answer stays true and the rest are not asked.
            failManager = failManager
                || outputIssueActionForOutputNamed(output->name()) == ZVKOutputIssueActionRemovePauseAndFail;
            actuallyRemoveOutput(output, ZVKOutputActionTypeReset);
        }
        // Failed is the fallback when the manager must fail or the remaining outputs disagree. If
        // one of three outputs fails and the other two stay Started, next is Started and the
        // manager carries on, though the completion still receives code 7. With no outputs left it
        // becomes Idle.
        ZVKOutputState next = ZVKOutputStateFailed;
        if (!failManager) {
            if (!hasOutputs())
                next = ZVKOutputStateIdle;
            else if (const auto remaining = sharedOutputsState())
                next = *remaining;
        }
        setDestinationState(next);
        updateState(next);
    }
    // Cleared before the completion is queued, so this group no longer blocks a manager action
    // started from that completion.
    m_outputActionsGroupInProcess = false;
    ZVKOutput::callCompletion(group->completion, error);
}

bool ZVKOutputsManager::canPerformActionType(ZVKOutputActionType action, ZVKErrorRef* error) const
{
    // Returns false without filling `error`, so a caller cannot count on a reason. Outside a
    // continuous state, a manager with no outputs admits the action.
    if (isInContinuousState())
        return false;
    for (const auto& output : snapshot()) {
        if (!ZVKOutput::canPerformActionType(action, *output, error))
            return false;
    }
    return true;
}

ZVKOutputRef ZVKOutputsManager::outputForName(const std::string& name) const
{
    for (const auto& output : snapshot()) {
        if (output->name() == name)
            return output;
    }
    return nullptr;
}

std::vector<std::string> ZVKOutputsManager::outputsNames() const
{
    std::vector<std::string> names;
    for (const auto& output : snapshot())
        names.push_back(output->name());
    return names;
}

std::vector<ZVKOutputRef> ZVKOutputsManager::outputs() const
{
    return snapshot();
}

ZVKErrorRef ZVKOutputsManager::error() const
{
    for (const auto& output : snapshot()) {
        if (auto e = output->error())
            return e;
    }
    return nullptr;
}

std::int64_t ZVKOutputsManager::recordingTimeLeftInSeconds() const
{
    // Outputs that cannot tell are left out. If none can, or there are none, the result is this
    // largest value, meaning no known limit rather than no time.
    std::int64_t least = std::numeric_limits<std::int64_t>::max();
    for (const auto& output : snapshot()) {
        if (const auto left = output->recordingTimeLeftInSeconds())
            least = std::min(least, *left);
    }
    return least;
}

double ZVKOutputsManager::fps() const
{
    std::lock_guard guard(m_lock);
    const auto& times = m_feedFramesTimeMeasurements;
    if (times.size() < 2)
        return 1;
    // Ten times enclose nine intervals, hence size - 1. Spaced 0.04 seconds apart they span 0.36,
    // so the mean is 0.36 / 9 = 0.04 and the result 25. These are arrival times on the steady
    // clock, not presentation times.
    return 1.0 / ((times.back() - times.front()) / double(times.size() - 1));
}

float ZVKOutputsManager::syncingProgressForResourceAtPath(const std::string& path) const
{
    float least = 1.0f;
    // Each value is clamped before it is compared, so a negative one counts as 0. With 0.4 and 1.3
    // the result is 0.4; with no outputs it is 1.
    for (const auto& output : snapshot())
        least = std::min(least, std::clamp(output->syncingProgressForResourceAtPath(path), 0.0f, 1.0f));
    return least;
}

std::uint64_t ZVKOutputsManager::syncingStateForResourceAtPath(const std::string& path) const
{
    // Starts from the value the base output reports, so outputs that sync nothing do not lower the
    // result and the lowest state wins.
    std::uint64_t least = 4;
    for (const auto& output : snapshot())
        least = std::min(least, output->syncingStateForResourceAtPath(path));
    return least;
}

bool ZVKOutputsManager::failedResourcesExist() const
{
    const auto outputs = snapshot();
    return std::any_of(outputs.begin(), outputs.end(), [](const auto& o) { return o->failedResourcesExist(); });
}

bool ZVKOutputsManager::resourcesSyncingInProcess() const
{
    const auto outputs = snapshot();
    return std::any_of(outputs.begin(), outputs.end(), [](const auto& o) { return o->resourcesSyncingInProcess(); });
}

float ZVKOutputsManager::resourcesSyncingProgress() const
{
    float least = 1.0f;
    for (const auto& output : snapshot())
        least = std::min(least, output->resourcesSyncingProgress());
    return least;
}

float ZVKOutputsManager::videoSyncingProgress() const
{
    float least = 1.0f;
    for (const auto& output : snapshot())
        least = std::min(least, output->videoSyncingProgress());
    return least;
}

float ZVKOutputsManager::streamSyncingProgress() const
{
    float least = 1.0f;
    for (const auto& output : snapshot())
        least = std::min(least, output->streamSyncingProgress());
    return least;
}

std::shared_ptr<ZVKOutputsManagerDelegate> ZVKOutputsManager::delegate() const
{
    // The delegate is held weakly. The strong pointer returned keeps it alive while the caller
    // uses it, and is null once it is gone.
    std::lock_guard guard(m_delegateLock);
    return m_delegate.lock();
}

void ZVKOutputsManager::setDelegate(std::weak_ptr<ZVKOutputsManagerDelegate> delegate)
{
    std::lock_guard guard(m_delegateLock);
    m_delegate = std::move(delegate);
}

void ZVKOutputsManager::videoFrameAvailable(platform::PixelBuffer* frame, std::uint64_t renderingPass)
{
    std::lock_guard guard(m_lock);
    // Drops the oldest time before adding one, so at most ten are kept for fps(). The time is
    // recorded even when no output takes the frame.
    if (m_feedFramesTimeMeasurements.size() >= 10)
        m_feedFramesTimeMeasurements.pop_front();
    m_feedFramesTimeMeasurements.push_back(absoluteTimeSeconds());
    const auto outputs = snapshot();
    for (const auto& output : outputs) {
        // Outputs that want preview frames are left to previewVideoFrameAvailable(), so an output
        // gets one kind of frame and not both.
        if (!output->appendingPreviewFrames())
            output->appendPixelBuffer(frame, renderingPass);
    }
}

void ZVKOutputsManager::previewVideoFrameAvailable(platform::PixelBuffer* frame)
{
    std::lock_guard guard(m_lock);
    const auto outputs = snapshot();
    for (const auto& output : outputs) {
        if (output->appendingPreviewFrames())
            output->appendPixelBuffer(frame);
    }
}

void ZVKOutputsManager::audioBufferAvailable(BDAudioBuffer* buffer)
{
    if (!buffer)
        return;
    // One sample buffer is made and lent to each output in turn. `sample` owns it until this call
    // returns, so an output that needs it longer must keep its own hold.
    CMSampleBufferRef sample = buffer->generateRetainedSampleBufferNoCopy();
    if (!sample)
        return;
    std::lock_guard guard(m_lock);
    const auto outputs = snapshot();
    for (const auto& output : outputs)
        output->appendAudioBuffer(sample.get());
}
