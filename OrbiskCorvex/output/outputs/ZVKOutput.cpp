/*
 * Keeps what outputs have in common: the current and destination state, the delegates, the last
 * error and the frame statistics. It also decides which action a state admits, and builds the
 * matching errors. A request sets the destination first and the state follows once the work is
 * done; while the two differ, the output counts as in transition. State changes notify key
 * observers, plain properties sit behind one lock, and completions are posted to the main queue.
 */
#include "ZVKOutput.h"

#include "Blendora/BDMainQueue.h"

const char ZVKOutputErrorDomain[] = "ZVKOutputErrorDomain";

namespace {

const std::map<std::int64_t, std::string>& outputErrorDescriptions()
{
    static const std::map<std::int64_t, std::string> descriptions {
        { 0, "" },
        { 1, "Unknown error" },
        { 2, "Output is busy" },
        { 3, "Output discarded" },
        { 4, "Cant perform action" },
        { 5, "Low Disk Space" },
        { 6, "Encoder Fails" },
    };
    return descriptions;
}

} // namespace

ZVKOutput::ZVKOutput(std::string name)
    : m_name(std::move(name))
{
}

ZVKOutput::~ZVKOutput() = default;

std::string ZVKOutput::name() const
{
    std::lock_guard guard(m_lock);
    return m_name;
}

void ZVKOutput::setName(std::string name)
{
    std::lock_guard guard(m_lock);
    m_name = std::move(name);
}

// Setting the same state again notifies nobody. The two calls bracket the change for key
// observers, and m_lock is not held, so an observer may read the output's other properties.
void ZVKOutput::storeState(ZVKOutputState state)
{
    if (m_state.load() == state)
        return;
    willChangeValueForKey("state");
    m_state = state;
    didChangeValueForKey("state");
}

void ZVKOutput::setState(ZVKOutputState state)
{
    storeState(state);
}

void ZVKOutput::setDestinationState(ZVKOutputState state)
{
    if (m_destinationState.load() == state)
        return;
    willChangeValueForKey("destinationState");
    m_destinationState = state;
    didChangeValueForKey("destinationState");
}

platform::Size ZVKOutput::videoSize() const
{
    std::lock_guard guard(m_lock);
    return m_videoSize;
}

void ZVKOutput::setVideoSize(platform::Size size)
{
    std::lock_guard guard(m_lock);
    m_videoSize = size;
}

std::shared_ptr<ZVKOutputDelegate> ZVKOutput::outputDelegate() const
{
    std::lock_guard guard(m_lock);
    // Only a weak reference is kept, so the delegate may be gone and callers have to test for
    // null. The returned pointer keeps it alive during their call.
    return m_outputDelegate.lock();
}

void ZVKOutput::setOutputDelegate(std::weak_ptr<ZVKOutputDelegate> delegate)
{
    std::lock_guard guard(m_lock);
    m_outputDelegate = std::move(delegate);
}

std::shared_ptr<ZVKFileSynchronizerDelegate> ZVKOutput::fileSynchronizerDelegate() const
{
    std::lock_guard guard(m_lock);
    return m_fileSynchronizerDelegate.lock();
}

void ZVKOutput::setFileSynchronizerDelegate(std::weak_ptr<ZVKFileSynchronizerDelegate> delegate)
{
    std::lock_guard guard(m_lock);
    m_fileSynchronizerDelegate = std::move(delegate);
}

ZVKErrorRef ZVKOutput::error() const
{
    std::lock_guard guard(m_lock);
    return m_error;
}

void ZVKOutput::setError(ZVKErrorRef error)
{
    std::lock_guard guard(m_lock);
    m_error = std::move(error);
}

bool ZVKOutput::isFPSStatisticsEnabled() const
{
    std::lock_guard guard(m_lock);
    return m_isFPSStatisticsEnabled;
}

void ZVKOutput::setIsFPSStatisticsEnabled(bool enabled)
{
    // Asked before the lock is taken, so the answer may itself depend on locked properties.
    const bool available = isFPSStatisticsAvailable();
    std::lock_guard guard(m_lock);
    if (enabled == m_isFPSStatisticsEnabled)
        return;
    const bool was = m_isFPSStatisticsEnabled;
    // Enabling where statistics are unavailable leaves the flag false and no statistics object.
    // Since an unchanged value returned above, a new object is made only on the step from off to
    // on.
    m_isFPSStatisticsEnabled = enabled && available;
    if (!m_isFPSStatisticsEnabled) {
        m_fpsStatistics.reset();
    } else if (!was) {
        m_fpsStatistics = std::make_shared<ZVKOutputFPSStatistics>();
        // shared_from_this needs a shared_ptr that already owns the output, so statistics cannot
        // be switched on from a constructor.
        m_fpsStatistics->setDelegate(std::static_pointer_cast<ZVKOutputFPSStatisticsDelegate>(shared_from_this()));
    }
}

std::shared_ptr<ZVKOutputFPSStatistics> ZVKOutput::fpsStatistics() const
{
    std::lock_guard guard(m_lock);
    return m_fpsStatistics;
}

void ZVKOutput::appendPixelBuffer(platform::PixelBuffer* frame, std::uint64_t renderingPass)
{
    // Frames of other rendering passes are dropped, so an output receives the picture from the one
    // pass it asks for.
    if (renderingPass == processVideoFromRenderingPass())
        appendPixelBuffer(frame);
}

// Answers whether one single action is allowed now. On refusal the error is filled in if the
// caller passed a place for it; on success it is left untouched.
bool ZVKOutput::canPerformActionType(
    ZVKOutputActionType action, const ZVKOutputStateProtocol& object, ZVKErrorRef* error)
{
    const ZVKOutputState state = object.state();
    if (isOutputInContinuousState(object)) {
        // In the middle of a transition only reset and discard get through; everything else is
        // refused as busy (code 2).
        if (action == ZVKOutputActionTypeReset || action == ZVKOutputActionTypeDiscard)
            return true;
        if (error)
            *error = errorWithCode(2);
        return false;
    }
    // Action types are bit flags, so each state lists what it admits as a mask. States without a
    // case, such as Exported and Discarded, keep 0 and admit nothing.
    ZVKOutputActionType admitted = 0;
    switch (state) {
    case ZVKOutputStateIdle:
        admitted = ZVKOutputActionTypePrepare | ZVKOutputActionTypeReset | ZVKOutputActionTypeDiscard;
        break;
    case ZVKOutputStateStarted:
        admitted = ZVKOutputActionTypePause | ZVKOutputActionTypeComplete | ZVKOutputActionTypeReset
            | ZVKOutputActionTypeDiscard;
        break;
    case ZVKOutputStatePaused:
        admitted = ZVKOutputActionTypeStart | ZVKOutputActionTypePause | ZVKOutputActionTypeComplete
            | ZVKOutputActionTypeReset | ZVKOutputActionTypeDiscard;
        break;
    case ZVKOutputStateCompleted:
        admitted = ZVKOutputActionTypeExport | ZVKOutputActionTypeReset | ZVKOutputActionTypeDiscard;
        break;
    case ZVKOutputStateFailed:
        admitted = ZVKOutputActionTypeReset | ZVKOutputActionTypeDiscard;
        break;
    default:
        break;
    }
    // The mask alone would accept combinations: Pause and Complete together are both admitted from
    // Started, but have two bits set and are refused by the count.
    if (action != 0 && (admitted & action) == action && __builtin_popcountll(std::uint64_t(action)) == 1)
        return true;
    if (error)
        *error = errorCantPerformActionType(action, state);
    return false;
}

void ZVKOutput::callCompletion(const ZVKOutputCompletion& completion, ZVKErrorRef error)
{
    if (!completion)
        return;
    // Posted even when the caller is already on the main queue, so the handler is not run inside
    // the call that reports the result. The success flag is simply the absence of an error.
    mainQueue()->post([completion, error] { completion(error == nullptr, error); });
}

bool ZVKOutput::isOutputInContinuousState(const ZVKOutputStateProtocol& object)
{
    // "Continuous" here means under way: state Paused with destination Started is a start that has
    // not finished.
    return object.state() != object.destinationState();
}

bool ZVKOutput::isOutputRecording(const ZVKOutputStateProtocol& object)
{
    return object.state() == ZVKOutputStateStarted && object.destinationState() == ZVKOutputStateStarted;
}

bool ZVKOutput::isOuputDiscardedError(const ZVKErrorRef& error)
{
    // The domain is compared too, because code numbers are only unique within their domain.
    return error && error->code() == 3 && error->domain() == ZVKOutputErrorDomain;
}

ZVKOutputState ZVKOutput::successStateForOutputActionType(ZVKOutputActionType action)
{
    switch (action) {
    case ZVKOutputActionTypePrepare:
        return ZVKOutputStatePaused;
    case ZVKOutputActionTypeStart:
        return ZVKOutputStateStarted;
    case ZVKOutputActionTypePause:
        return ZVKOutputStatePaused;
    case ZVKOutputActionTypeComplete:
        return ZVKOutputStateCompleted;
    case ZVKOutputActionTypeExport:
        return ZVKOutputStateExported;
    case ZVKOutputActionTypeDiscard:
        return ZVKOutputStateDiscarded;
    // Reset lands here and returns to Idle, as does an undefined or combined action.
    default:
        return ZVKOutputStateIdle;
    }
}

std::optional<std::string> ZVKOutput::stateToString(ZVKOutputState state)
{
    // The state's value is the index, so the order must follow the enum: 2 gives
    // "ZVKOutputStateStarted". Slot 0 is empty, and 0 or a value past the end gives nothing.
    static constexpr const char* kNames[]
        = { nullptr, "ZVKOutputStateIdle", "ZVKOutputStateStarted", "ZVKOutputStatePaused", "ZVKOutputStateCompleted",
              "ZVKOutputStateExported", "ZVKOutputStateFailed", "ZVKOutputStateDiscarded" };
    if (state == 0 || state >= std::size(kNames))
        return std::nullopt;
    return std::string(kNames[state]);
}

std::optional<std::string> ZVKOutput::actionTypeToString(ZVKOutputActionType action)
{
    switch (action) {
    case ZVKOutputActionTypeUndefined:
        return "Undefined";
    case ZVKOutputActionTypePrepare:
        return "Prepare";
    case ZVKOutputActionTypeStart:
        return "Start";
    case ZVKOutputActionTypePause:
        return "Pause";
    case ZVKOutputActionTypeComplete:
        return "Complete";
    case ZVKOutputActionTypeExport:
        return "Export";
    case ZVKOutputActionTypeReset:
        return "Reset";
    case ZVKOutputActionTypeDiscard:
        return "Discard";
    default:
        return std::nullopt;
    }
}

ZVKErrorRef ZVKOutput::errorWithCode(std::int64_t code)
{
    return errorWithCode(ZVKOutputErrorDomain, code, outputErrorDescriptions());
}

ZVKErrorRef ZVKOutput::errorWithCode(
    const std::string& domain, std::int64_t code, const std::map<std::int64_t, std::string>& descriptions)
{
    // An unlisted code still produces an error, with an empty description.
    const auto found = descriptions.find(code);
    return std::make_shared<const ZVKError>(domain, code, found == descriptions.end() ? "" : found->second);
}

ZVKErrorRef ZVKOutput::errorCantPerformActionType(ZVKOutputActionType action, ZVKOutputState state)
{
    // Export from Paused reads "Can't action Export, from state ZVKOutputStatePaused". The code is
    // 4, but this text replaces the general one from the table.
    const std::string text = "Can't action " + actionTypeToString(action).value_or("(null)") + ", from state "
        + stateToString(state).value_or("(null)");
    return std::make_shared<const ZVKError>(ZVKOutputErrorDomain, 4, text);
}

std::shared_ptr<platform::Executor> ZVKOutput::mainQueue()
{
    return BDMainQueue();
}

// For actions that need no work beyond the state change. Without alwaysQueue, an output already at
// its target only answers the completion.
void ZVKOutput::performImmediateTransition(ZVKOutputActionType action, ZVKOutputCompletion completion, bool alwaysQueue)
{
    setDestinationState(successStateForOutputActionType(action));
    if (!alwaysQueue && state() == destinationState()) {
        callCompletion(completion, nullptr);
        return;
    }
    std::weak_ptr<ZVKOutput> weakSelf = weak_from_this();
    mainQueue()->post([weakSelf, completion = std::move(completion)] {
        if (auto self = weakSelf.lock())
            self->setState(self->destinationState());
        callCompletion(completion, nullptr);
    });
}
