// Adding, removing and hot-plugging outputs, their issue actions and requests.
#include "OrbiskCorvex/core/utilities/ZVKNotificationCenter.h"
#include "OrbiskCorvex/output/outputs/ZVKOutputsManager.h"

#include <algorithm>

namespace {

// Queues the notice instead of delivering it inside the caller, so observers do not run in the
// middle of an add or remove. The name and info move into the job and outlive the caller's copies;
// the sender travels as a bare address and is not dereferenced here.
void postNotification(std::string name, const void* sender, ZVKDictionary userInfo)
{
    ZVKOutput::mainQueue()->post([name = std::move(name), sender, userInfo = std::move(userInfo)] {
        ZVKNotificationCenter::defaultCenter().post(name, sender, userInfo);
    });
}

} // namespace

// Either field counts, since both are filled and cleared under this lock. Callers may already hold
// the lock, because it is recursive.
bool ZVKOutputsManager::isWaitingForOutputStateForAdding() const
{
    std::lock_guard guard(m_lock);
    return m_waitingStateOutput || m_waitingOutputStateCompletion;
}

// Needs a manager at rest: Paused with destination Paused passes, Paused with destination Started
// does not. A recording manager is refused here even when steady, and takes outputs through
// hotPlugStartedOutput instead.
bool ZVKOutputsManager::canAddOutputNow() const
{
    const ZVKOutputState s = state();
    const ZVKOutputState d = destinationState();
    const bool steady = s == d && (s == ZVKOutputStateIdle || s == ZVKOutputStatePaused);
    return steady && !isWaitingForOutputStateForAdding();
}

void ZVKOutputsManager::addOutput(const ZVKOutputRef& output, ZVKOutputCompletion completion)
{
    if (output) {
        std::lock_guard guard(m_lock);
        for (const auto& entry : m_outputs) {
            if (entry.output == output || entry.output->name() == output->name()) {
                ZVKOutput::callCompletion(completion, nullptr);
                return;
            }
        }
    }
    if (!output) {
        ZVKOutput::callCompletion(completion, managerError(12));
        return;
    }
    const auto names = outputsNames();
    if (std::find(names.begin(), names.end(), output->name()) != names.end()) {
        ZVKOutput::callCompletion(completion,
            std::make_shared<const ZVKError>(
                ZVKOutputsManagerErrorDomain, 10, "output with name '" + output->name() + "' alredy exists"));
        return;
    }
    // Refused before the delegate is set, so an output turned away here has not been touched.
    if (!canAddOutputNow()) {
        const std::string text = "\n!canAddOutputNow, current ZVKOutputState : " + std::to_string(state())
            + ", isWaitngForOutputState:" + (isWaitingForOutputStateForAdding() ? "1" : "0");
        ZVKOutput::callCompletion(completion, std::make_shared<const ZVKError>(ZVKOutputsManagerErrorDomain, 11, text));
        return;
    }
    // Set ahead of admission because preparing or pausing the output can make it send requests,
    // and those must reach this manager.
    output->setOutputDelegate(std::static_pointer_cast<ZVKOutputDelegate>(shared_from_this()));
    admit(output, std::move(completion));
}

// Reads and clears in one locked step, so one cancel is reported by one admission and does not
// spoil the next.
ZVKErrorRef ZVKOutputsManager::takeCancelledError()
{
    std::lock_guard guard(m_lock);
    return std::exchange(m_outputAddingCancelledError, nullptr);
}

// Undoes what admit may have done to an empty manager. Example: an idle manager with no outputs
// meets a Started output and takes over Started; the next pass finds no rule for Started with
// Started, fails, and the manager returns to Idle here. With outputs held, the state belongs to
// them and stays.
void ZVKOutputsManager::failAdmission(
    const ZVKOutputRef& output, const ZVKOutputCompletion& completion, ZVKErrorRef error)
{
    if (!hasOutputs()) {
        setDestinationState(ZVKOutputStateIdle);
        updateState(ZVKOutputStateIdle);
    }
    output->setOutputDelegate({});
    // A cancel by the user outranks the technical error, which is often just its consequence.
    if (auto cancelled = takeCancelledError())
        error = cancelled;
    ZVKOutput::callCompletion(completion, error);
}

// One pass of a repeated decision. Each pass reads both states afresh and then admits the output,
// fails it, or starts a step (wait, prepare, pause) that ends by calling admit again. States must
// not be carried over between passes, since a step may take long and end in a state other than the
// expected one.
void ZVKOutputsManager::admit(const ZVKOutputRef& output, ZVKOutputCompletion completion)
{
    const ZVKOutputState m = state();
    const ZVKOutputState o = output->state();
    const bool empty = !hasOutputs();
    auto cantAdd = [&] {
        const std::string text = "can't add output, output.state:" + ZVKOutput::stateToString(o).value_or("(null)")
            + ", managerState:" + ZVKOutput::stateToString(m).value_or("(null)");
        return std::make_shared<const ZVKError>(ZVKOutputsManagerErrorDomain, 6, text);
    };
    std::weak_ptr<ZVKOutputsManager> weakSelf = weak_from_this();
    // Holds the output strongly, so it lives through the step, but the manager weakly, so a
    // pending step does not prolong the manager's life.
    auto again = [weakSelf, output, completion] {
        if (auto self = weakSelf.lock())
            self->admit(output, completion);
    };
    // An idle manager without outputs adopts the newcomer's state. A Paused output turns the
    // manager Paused, and the repeated pass then admits it as Paused with Paused. That pass cannot
    // come back into this branch, because the manager is no longer idle.
    if (m == ZVKOutputStateIdle && o != ZVKOutputStateIdle && empty && o != ZVKOutputStateUndefined
        && !ZVKOutput::isOutputInContinuousState(*output)) {
        // A failed state is not adopted; the output's own error is reported if it has one,
        // otherwise code 6 with both states in the text.
        if (o == ZVKOutputStateFailed) {
            failAdmission(output, completion, output->error() ? output->error() : cantAdd());
            return;
        }
        setDestinationState(o);
        updateState(o);
        admit(output, std::move(completion));
        return;
    }
    // No rule below can judge an output that is between states or has none yet, so the decision is
    // put off until it settles.
    if ((o == ZVKOutputStateUndefined && output->destinationState() == ZVKOutputStateUndefined)
        || ZVKOutput::isOutputInContinuousState(*output)) {
        waitForDefinedOutputState(output, [again](const ZVKOutputRef&) { again(); });
        return;
    }
    bool admitNow = false;
    // With nothing held there is no shared state to match, so the manager takes the output's state
    // and admits it in the same pass.
    if (m == ZVKOutputStateUndefined && empty) {
        if (o == ZVKOutputStateFailed) {
            failAdmission(output, completion, output->error() ? output->error() : cantAdd());
            return;
        }
        setDestinationState(o);
        updateState(o);
        admitNow = true;
    } else if ((m == ZVKOutputStateIdle && o == ZVKOutputStateIdle)
        || (m == ZVKOutputStatePaused && o == ZVKOutputStatePaused)) {
        admitNow = true;
    } else if (m == ZVKOutputStatePaused && o == ZVKOutputStateIdle) {
        // Prepares the idle output to bring it up to a paused manager. Success only leads to
        // another pass, which checks the state the output really reached.
        output->prepareRecordingWithCompletion([weakSelf, output, completion, again](bool success, ZVKErrorRef error) {
            auto self = weakSelf.lock();
            if (!self)
                return;
            if (success) {
                again();
                return;
            }
            // The user may have cancelled during preparation, so that reason comes first, then the
            // output's error, then the general code 1.
            ZVKErrorRef reason = self->takeCancelledError();
            ZVKOutput::callCompletion(completion, reason ? reason : error ? error : managerError(1));
        });
        return;
    } else if (m == ZVKOutputStatePaused && o == ZVKOutputStateStarted) {
        // A recording output joins a paused manager only after pausing itself, since held outputs
        // must share one state.
        output->pauseWithCompletion([weakSelf, completion, again](bool success, ZVKErrorRef error) {
            // Checks only that the manager still exists; the repeated pass takes its own
            // reference.
            if (!weakSelf.lock())
                return;
            if (success) {
                again();
                return;
            }
            ZVKOutput::callCompletion(completion, error ? error : managerError(1));
        });
        return;
    }
    // Reached by pairs with no rule, such as a Started manager with an Idle output.
    if (!admitNow) {
        failAdmission(output, completion, output->error() ? output->error() : cantAdd());
        return;
    }
    // The states fit, but a cancel recorded on the way still stops the admission. Taking it here
    // also keeps it from hitting a later output.
    if (auto cancelled = takeCancelledError()) {
        ZVKOutput::callCompletion(completion, cancelled);
        return;
    }
    ZVKErrorRef error;
    // Can still refuse, because the outputs already held are compared under the lock only there.
    if (!actuallyAddOutput(output, &error)) {
        ZVKOutput::callCompletion(completion, error ? error : managerError(1));
        return;
    }
    ZVKOutput::callCompletion(completion, nullptr);
}

// Keeps the completion until the output settles. The fields are filled before the observer is
// registered, so that a change arriving at once finds a wait to finish.
void ZVKOutputsManager::waitForDefinedOutputState(
    const ZVKOutputRef& output, std::function<void(const ZVKOutputRef&)> completion)
{
    {
        std::lock_guard guard(m_lock);
        // The fields have room for one wait. canAddOutputNow turns new outputs away while they are
        // filled.
        if (m_waitingStateOutput || m_waitingOutputStateCompletion)
            return;
        m_waitingStateOutput = output;
        m_waitingOutputStateCompletion = std::move(completion);
    }
    std::weak_ptr<ZVKOutputsManager> weakSelf = weak_from_this();
    const bool defined = output->state() != 0 || output->destinationState() != 0;
    // An output that has already settled may send no further change, so the wait is ended by hand.
    // Posting it, rather than calling it, lets the current admit return before the next pass
    // begins.
    if (defined && !ZVKOutput::isOutputInContinuousState(*output)) {
        ZVKOutput::mainQueue()->post([weakSelf] {
            if (auto self = weakSelf.lock())
                self->executeWaitingOutputStateCompletion();
        });
        return;
    }
    std::weak_ptr<ZVKOutput> weakOutput = output;
    // Changes that leave the output in transition are passed over. The references are weak so the
    // callback keeps neither the output nor the manager alive.
    auto token = output->addObserver("state", {}, [weakSelf, weakOutput](const platform::KeyValueChange&) {
        auto self = weakSelf.lock();
        auto watched = weakOutput.lock();
        if (self && watched && self->isWaitingForOutputStateForAdding()
            && !ZVKOutput::isOutputInContinuousState(*watched))
            self->executeWaitingOutputStateCompletion();
    });
    std::lock_guard guard(m_lock);
    // Stored under the lock because executeWaitingOutputStateCompletion moves the token out under
    // the same lock.
    m_waitingObservation = std::move(token);
}

// Empties the wait under the lock and runs it afterwards. The completion leads back into admit,
// which may need to start a new wait and must find the fields free. A second call for the same
// wait finds no completion and returns, so it runs once.
void ZVKOutputsManager::executeWaitingOutputStateCompletion()
{
    std::function<void(const ZVKOutputRef&)> completion;
    ZVKOutputRef output;
    platform::ObservationToken ended;
    {
        std::lock_guard guard(m_lock);
        if (!m_waitingOutputStateCompletion)
            return;
        completion = std::move(m_waitingOutputStateCompletion);
        output = std::move(m_waitingStateOutput);
        // A moved-from std::function has no guaranteed content, so it is cleared explicitly; the
        // checks for a pending wait depend on it being empty.
        m_waitingOutputStateCompletion = nullptr;
        ended = std::move(m_waitingObservation);
    }
    ended.invalidate();
    completion(output);
}

// Checking the shared state, catching the output up and inserting it happen under one hold of the
// lock, so the list cannot change between the check and the insertion. An empty list skips the
// check and takes an output in any state.
bool ZVKOutputsManager::actuallyAddOutput(const ZVKOutputRef& output, ZVKErrorRef* error)
{
    std::unique_lock guard(m_lock);
    if (!m_outputs.empty()) {
        const auto shared = sharedOutputsState();
        if (!shared) {
            if (error)
                *error = managerError(79);
            return false;
        }
        // For example, a Paused set refuses an output that is Idle, with code 9.
        if (*shared != output->state()) {
            if (error)
                *error = managerError(9);
            return false;
        }
    }
    {
        // Brings the newcomer level with the others: paths prepared earlier, then bound ones, then
        // the commands of items still open, in their push order. An output inserted without this
        // would miss everything issued before it came.
        std::lock_guard prepare(m_prepareLock);
        for (const auto& [path, count] : m_preparedResourcesPaths)
            output->prepareResourceAtPath(path);
    }
    {
        std::lock_guard bind(m_bindLock);
        for (const auto& [path, count] : m_bindedResourcesPaths)
            output->bindResourceAtPath(path);
    }
    for (const auto& command : m_pushedCommands)
        output->pushActionsStreamCommand(command);
    std::weak_ptr<ZVKOutputsManager> weakSelf = weak_from_this();
    std::weak_ptr<ZVKOutput> weakOutput = output;
    // The manager owns the output and the output's observer list refers to this callback, so a
    // strong reference to either would form a cycle that keeps both alive.
    HeldOutput held { output, output->addObserver("state", {}, [weakSelf, weakOutput](const platform::KeyValueChange&) {
                         if (auto self = weakSelf.lock())
                             self->outputChangedState(weakOutput);
                     }) };
    output->setOutputDelegate(std::static_pointer_cast<ZVKOutputDelegate>(shared_from_this()));
    m_outputs.push_back(std::move(held));
    guard.unlock();
    postNotification(ZVKOutputsManagerDidAddOutputNotification, nullptr,
        ZVKDictionary { { ZVKOutputsManagerNotificationOutputNameKey, output->name() } });
    return true;
}

// The way in during recording, when canAddOutputNow says no. It neither waits nor changes the
// output's state: both sides must be recording already. The first failing check gives the code, so
// a null output during a pending wait yields 15, not 17.
bool ZVKOutputsManager::hotPlugStartedOutput(const ZVKOutputRef& output, ZVKErrorRef* error)
{
    std::lock_guard guard(m_lock);
    std::int64_t code = 0;
    if (isWaitingForOutputStateForAdding())
        code = 15;
    else if (!ZVKOutput::isOutputRecording(*this))
        code = 16;
    else if (!output || !ZVKOutput::isOutputRecording(*output))
        code = 17;
    if (code) {
        if (error)
            *error = std::make_shared<const ZVKError>(ZVKOutputsManagerErrorDomain, code);
        return false;
    }
    output->setOutputDelegate(std::static_pointer_cast<ZVKOutputDelegate>(shared_from_this()));
    return actuallyAddOutput(output, error);
}

// Takes the output out first, recomputes the manager's state from those left, and only then acts
// on the output. With two Paused outputs, removing one leaves the manager Paused and removing the
// second makes it Idle; if those left disagree, it becomes Undefined. An output no longer held is
// ignored.
void ZVKOutputsManager::actuallyRemoveOutput(
    const ZVKOutputRef& output, ZVKOutputActionType applyAction, bool isDetached)
{
    platform::ObservationToken ended;
    ZVKOutputState shared;
    {
        std::lock_guard guard(m_lock);
        auto found
            = std::find_if(m_outputs.begin(), m_outputs.end(), [&](const auto& e) { return e.output == output; });
        if (found == m_outputs.end())
            return;
        // The token must leave the entry before erase, so that the observation is ended below,
        // after the lock is released.
        ended = std::move(found->stateObservation);
        m_outputs.erase(found);
        m_onOutputIssueActionMap.erase(output->name());
        shared = m_outputs.empty() ? ZVKOutputStateIdle : sharedOutputsState().value_or(ZVKOutputStateUndefined);
    }
    // Ended before the action runs, so the state change the action causes is not taken for the
    // output acting on its own and does not start a second removal.
    ended.invalidate();
    output->setOutputDelegate({});
    setDestinationState(shared);
    updateState(shared);
    // An exported output is left as it is. No completion is passed, so the notice below does not
    // wait for the action to end.
    if (applyAction != ZVKOutputActionTypeUndefined && output->state() != ZVKOutputStateExported)
        performOutputAction(applyAction, output, nullptr);
    // The notice names this manager as its sender and is delivered later, when a manager being
    // destroyed would be gone.
    if (m_isDeallocating)
        return;
    ZVKDictionary info { { ZVKOutputsManagerNotificationOutputNameKey, output->name() },
        { ZVKOutputsManagerNotificationOutputIsDiscardedKey, applyAction == ZVKOutputActionTypeDiscard ? 1 : 0 },
        { ZVKOutputsManagerNotificationOutputIsDetachedKey, isDetached } };
    if (auto e = output->error())
        info.set(ZVKOutputsManagerNotificationOutputErrorKey, e);
    postNotification(ZVKOutputsManagerDidRemoveOutputNotification, this, std::move(info));
}

// A removal by the user discards the output; any other removal resets it.
void ZVKOutputsManager::removeOutputWithName(const std::string& name, bool asUser)
{
    if (auto output = outputForName(name))
        actuallyRemoveOutput(output, asUser ? ZVKOutputActionTypeDiscard : ZVKOutputActionTypeReset);
}

void ZVKOutputsManager::removeOutputsWithNames(const std::vector<std::string>& names)
{
    for (const auto& name : names)
        removeOutputWithName(name, true);
}

// Runs no action on the output, so it carries on in its present state under whoever else holds it.
void ZVKOutputsManager::detachOutputWithName(const std::string& name)
{
    if (auto output = outputForName(name))
        actuallyRemoveOutput(output, ZVKOutputActionTypeUndefined, true);
}

// Walks a snapshot because each removal erases from the live list. The completion reports the
// reset of the manager and does not wait for the discards.
void ZVKOutputsManager::resetManagerWithCompletion(
    ZVKOutputCompletion completion, const std::string& keepOutputWithName)
{
    for (const auto& output : snapshot()) {
        if (output->name() != keepOutputWithName)
            actuallyRemoveOutput(output, ZVKOutputActionTypeDiscard);
    }
    resetWithCompletion(std::move(completion));
}

// Works only for an output already held, so it must follow a successful add; earlier calls leave
// no trace.
void ZVKOutputsManager::setOutputIssueAction(ZVKOutputIssueAction action, const std::string& outputName)
{
    if (outputName.empty() || !outputForName(outputName))
        return;
    std::lock_guard guard(m_lock);
    m_onOutputIssueActionMap[outputName] = action;
}

ZVKOutputIssueAction ZVKOutputsManager::outputIssueActionForOutputNamed(const std::string& outputName) const
{
    if (outputName.empty())
        return ZVKOutputIssueActionRemove;
    std::lock_guard guard(m_lock);
    const auto found = m_onOutputIssueActionMap.find(outputName);
    return found == m_onOutputIssueActionMap.end() ? ZVKOutputIssueActionRemove : found->second;
}

// Runs on a state change of a held output. Changes during a group action are skipped, as are those
// seen while the manager is failed.
void ZVKOutputsManager::outputChangedState(const std::weak_ptr<ZVKOutput>& weakOutput)
{
    auto output = weakOutput.lock();
    if (!output || m_outputActionsGroupInProcess.load() || state() == ZVKOutputStateFailed)
        return;
    // Must be read before the removal, which erases the entry; afterwards the answer would be the
    // default, plain removal.
    const ZVKOutputIssueAction issue = outputIssueActionForOutputNamed(output->name());
    const bool canPause = ZVKOutput::canPerformActionType(ZVKOutputActionTypePause, *output);
    // An output that can pause is paused on its way out; one that cannot is left in the state it
    // reached.
    actuallyRemoveOutput(output, canPause ? ZVKOutputActionTypePause : ZVKOutputActionTypeUndefined);
    std::weak_ptr<ZVKOutputsManager> weakSelf = weak_from_this();
    auto pauseAndFail = [&] {
        // The failed state is set only after the pause has ended, and the pause result is ignored,
        // so the manager ends as failed either way.
        pauseWithCompletion([weakSelf](bool, ZVKErrorRef) {
            if (auto self = weakSelf.lock()) {
                self->setDestinationState(ZVKOutputStateFailed);
                self->updateState(ZVKOutputStateFailed);
            }
        });
    };
    if (issue == ZVKOutputIssueActionRemovePauseAndFail) {
        pauseAndFail();
    } else if (issue == ZVKOutputIssueActionRemoveAndPause) {
        // Looks at the outputs that remain. If one of three Started outputs drops out, the other
        // two still share Started and are paused together. If the rest disagree, no common pause
        // state can be assumed and the manager fails. With none left, nothing is paused.
        const auto shared = sharedOutputsState();
        if (!shared)
            pauseAndFail();
        else if (*shared != ZVKOutputStateIdle && hasOutputs() && canPauseOutputs() && state() != ZVKOutputStatePaused)
            pauseWithCompletion(nullptr);
    }
}

// One output's emergency pauses all of them. The delegate and the notice hear of it only after the
// pause has succeeded; if pausing is impossible at the start, the request ends here.
void ZVKOutputsManager::outputRequestEmergencyPausing(ZVKOutput* output, ZVKErrorRef emergencyError)
{
    if (!canPauseOutputs())
        return;
    std::weak_ptr<ZVKOutputsManager> weakSelf = weak_from_this();
    // The pause ends later, when the output may be gone, so the raw pointer is not kept. A null or
    // vanished output just leaves its entries out of the notice.
    std::weak_ptr<ZVKOutput> weakOutput = output ? output->weak_from_this() : std::weak_ptr<ZVKOutput>();
    pauseWithCompletion([weakSelf, weakOutput, emergencyError](bool success, ZVKErrorRef) {
        auto self = weakSelf.lock();
        if (!self || !success)
            return;
        ZVKErrorRef reported = emergencyError;
        // Output errors 5 and 6 are reported as manager errors 13 and 14, with the original kept
        // as the underlying error. Errors of other domains or codes pass through unchanged.
        if (emergencyError && emergencyError->domain() == ZVKOutputErrorDomain
            && (emergencyError->code() == 5 || emergencyError->code() == 6))
            reported = managerError(emergencyError->code() == 5 ? 13 : 14, {}, emergencyError);
        if (auto delegate = self->delegate())
            delegate->outputsManagerDidPauseRecording(self.get(), reported);
        ZVKDictionary info;
        if (auto requesting = weakOutput.lock()) {
            info.set(ZVKOutputsManagerNotificationOutputNameKey, requesting->name());
            info.set(ZVKOutputsManagerNotificationOutputIsDiscardedKey,
                requesting->state() == ZVKOutputStateDiscarded ? 1 : 0);
            if (auto e = requesting->error())
                info.set(ZVKOutputsManagerNotificationOutputErrorKey, e);
        }
        postNotification(ZVKOutputsManagerDidPauseRecordingNotification, nullptr, std::move(info));
    });
}

// Hands the question and its callback straight to the delegate; which output asked is not passed
// on.
void ZVKOutputsManager::outputRecoveryExport(ZVKOutput*, std::function<void(bool)> statusCompletion)
{
    if (auto d = delegate())
        d->outputsManagerRecoveryExport(this, std::move(statusCompletion));
}

// Lets the delegate choose between the two handlers. Both are wrapped, because either choice also
// cancels an admission that may be waiting on this output.
void ZVKOutputsManager::outputRequestDiscardOrResetAction(
    ZVKOutput*, std::function<void()> discardHandler, std::function<void()> resetHandler)
{
    auto d = delegate();
    if (!d)
        return;
    std::weak_ptr<ZVKOutputsManager> weakSelf = weak_from_this();
    auto cancelling = [weakSelf](std::function<void()> handler) {
        return [weakSelf, handler] {
            if (auto self = weakSelf.lock()) {
                std::lock_guard guard(self->m_lock);
                // Recorded before the handler runs: the handler may end the preparation at once,
                // and its completion in admit then looks for this error to report code 2 as the
                // reason.
                self->m_outputAddingCancelledError = std::make_shared<const ZVKError>(ZVKOutputsManagerErrorDomain, 2);
            }
            // Runs even if the manager is gone by the time the user answers, as the choice
            // concerns the output itself.
            if (handler)
                handler();
        };
    };
    d->outputsManagerDiscardOrResetActionRequested(this, cancelling(discardHandler), cancelling(resetHandler));
}

// Works like the discard or reset question, with export as the second choice. Choosing export also
// records the cancel error, so an admission in progress ends with code 2.
void ZVKOutputsManager::outputRequestDiscardOrExportAction(
    ZVKOutput*, std::function<void()> discardHandler, std::function<void()> exportHandler)
{
    auto d = delegate();
    if (!d)
        return;
    std::weak_ptr<ZVKOutputsManager> weakSelf = weak_from_this();
    auto cancelling = [weakSelf](std::function<void()> handler) {
        return [weakSelf, handler] {
            if (auto self = weakSelf.lock()) {
                std::lock_guard guard(self->m_lock);
                self->m_outputAddingCancelledError = std::make_shared<const ZVKError>(ZVKOutputsManagerErrorDomain, 2);
            }
            if (handler)
                handler();
        };
    };
    d->outputsManagerDiscardOrExportActionRequested(this, cancelling(discardHandler), cancelling(exportHandler));
}
