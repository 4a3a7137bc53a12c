/*
 * Presents a set of outputs as one state object with a current and a destination state, steady
 * only while the two agree. An output enters through addOutput, which may wait for it, prepare it
 * or pause it until its state fits the manager's, or through hotPlugStartedOutput while recording
 * runs. Once held, it is observed, and a state change outside a group action takes it out again,
 * with its issue action deciding what happens to the rest. Prepared and bound paths and open
 * stream commands are remembered so that a newcomer can be brought level with the outputs already
 * held. Questions for the user go to the delegate, and additions, removals and forced pauses are
 * announced as notifications.
 */
#pragma once

#include "Blendora/BDAudioBuffer.h"
#include "OrbiskCorvex/output/outputs/ZVKOutput.h"
#include "OrbiskCorvex/output/outputs/ZVKOutputsManagerFrameSource.h"

#include <atomic>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

ZVK_EXPORT extern const char ZVKOutputsManagerErrorDomain[];
ZVK_EXPORT extern const char ZVKOutputsManagerOutputsErrorsKey[];
// Queued once the output is in the list, with its name as the only info entry and a null sender.
ZVK_EXPORT extern const char ZVKOutputsManagerDidAddOutputNotification[];
ZVK_EXPORT extern const char ZVKOutputsManagerDidRemoveOutputNotification[];
ZVK_EXPORT extern const char ZVKOutputsManagerDidPauseRecordingNotification[];
ZVK_EXPORT extern const char ZVKOutputsManagerNotificationOutputNameKey[];
// In a removal notice, 1 means a discard was requested for the output, not that it has finished.
// In a pause notice, 1 means the requesting output is in the discarded state.
ZVK_EXPORT extern const char ZVKOutputsManagerNotificationOutputIsDiscardedKey[];
// True only for removals through detachOutputWithName, which leave the output's own state alone.
ZVK_EXPORT extern const char ZVKOutputsManagerNotificationOutputIsDetachedKey[];
// Present only when the output holds an error, so readers must allow for its absence.
ZVK_EXPORT extern const char ZVKOutputsManagerNotificationOutputErrorKey[];

// What an output that changes state on its own costs the others.
using ZVKOutputIssueAction = int;
enum : ZVKOutputIssueAction {
    // Also the answer for an output that has no action set.
    ZVKOutputIssueActionRemove = 0,
    // The others are paused if they share one state and can pause. If their states differ, the
    // manager is paused and then marked failed.
    ZVKOutputIssueActionRemoveAndPause = 1,
    // The manager ends as failed whether or not the pause succeeded.
    ZVKOutputIssueActionRemovePauseAndFail = 2,
};

class ZVK_EXPORT ZVKOutputsManagerDelegate {
public:
    virtual ~ZVKOutputsManagerDelegate() = default;
    virtual void outputsManagerDidPauseRecording(ZVKOutputsManager*, ZVKErrorRef) { }
    // An override takes on the duty of calling the function with the result, because the manager
    // only passes it through.
    virtual void outputsManagerRecoveryExport(ZVKOutputsManager*, std::function<void(bool)>) { }
    // Both functions arrive wrapped: calling either one first records a cancel error for an
    // admission under way, then runs the output's own handler.
    virtual void outputsManagerDiscardOrResetActionRequested(
        ZVKOutputsManager*, std::function<void()> /*discard*/, std::function<void()> /*reset*/)
    {
    }
    virtual void outputsManagerDiscardOrExportActionRequested(
        ZVKOutputsManager*, std::function<void()> /*discard*/, std::function<void()> /*export*/)
    {
    }
};

// Owns the outputs, hands every composed frame, preview frame and mixed audio buffer to each of
// them, and runs the output actions across all of them at once. Actions, admission, removal and
// completions run on the main queue; frames arrive on the source's threads. The manager decides
// under its lock and acts after it: it never calls the source, posts notices or ends observations
// while holding it. Observable key: "state".
class ZVK_EXPORT ZVKOutputsManager : public ZVKOutputStateProtocol,
                                     public ZVKOutputDelegate,
                                     public platform::KeyValueObservable,
                                     public std::enable_shared_from_this<ZVKOutputsManager> {
public:
    // The constructor is private, so instances start here under a shared_ptr. Adding an output
    // relies on that, since shared_from_this throws for an object no shared_ptr owns.
    static std::shared_ptr<ZVKOutputsManager> create(std::shared_ptr<ZVKOutputsManagerFrameSource> composer);
    ~ZVKOutputsManager() override;

    // State object.
    std::string name() const override { return "OutputsManager"; }
    ZVKOutputState state() const override { return m_state.load(); }
    ZVKOutputState destinationState() const override { return m_destinationState.load(); }
    // Adding and removing code calls this before updateState, so that when the state itself moves,
    // the destination already agrees with it.
    void setDestinationState(ZVKOutputState state);
    // True during a transition, for instance with state Paused and destination Started. No output
    // can be added through addOutput in that time.
    bool isInContinuousState() const { return state() != destinationState(); }

    // Actions over all outputs.
    void prepareRecordingWithCompletion(ZVKOutputCompletion completion);
    void startRecordingWithCompletion(ZVKOutputCompletion completion);
    void pauseWithCompletion(ZVKOutputCompletion completion);
    void completeWithCompletion(ZVKOutputCompletion completion);
    void exportWithCompletion(ZVKOutputCompletion completion);
    void resetWithCompletion(ZVKOutputCompletion completion);

    // Queries.
    bool canPerformActionType(ZVKOutputActionType action, ZVKErrorRef* error = nullptr) const;
    ZVKOutputRef outputForName(const std::string& name) const;
    std::vector<std::string> outputsNames() const;
    std::vector<ZVKOutputRef> outputs() const;
    ZVKErrorRef error() const;
    std::int64_t recordingTimeLeftInSeconds() const;
    double fps() const;
    float syncingProgressForResourceAtPath(const std::string& path) const;
    std::uint64_t syncingStateForResourceAtPath(const std::string& path) const;
    bool failedResourcesExist() const;
    bool resourcesSyncingInProcess() const;
    float resourcesSyncingProgress() const;
    float videoSyncingProgress() const;
    float streamSyncingProgress() const;
    platform::Size videoSize() const { return m_videoSize; }
    std::shared_ptr<ZVKOutputsManagerDelegate> delegate() const;
    // Held weakly, so whoever sets the delegate must keep it alive. Without one, discard, reset
    // and export questions from outputs go no further.
    void setDelegate(std::weak_ptr<ZVKOutputsManagerDelegate> delegate);
    bool automaticallyControlsRenderableViewsComposing() const { return m_automaticComposing.load(); }
    void setAutomaticallyControlsRenderableViewsComposing(bool value) { m_automaticComposing = value; }

    // Resources and commands every output knows, also those added later.
    void prepareResourceAtPath(const std::string& path);
    bool unprepareResourceAtPath(const std::string& path);
    void bindResourceAtPath(const std::string& path);
    void unbindResourceAtPath(const std::string& path);
    bool isResourcePreparedAtPath(const std::string& path) const;
    bool isResourceBindedAtPath(const std::string& path) const;
    void pushActionsStreamCommand(const ZVKActionsStreamCommandRef& command);

    // Frames and sound from the source, lent for the call.
    void videoFrameAvailable(platform::PixelBuffer* frame, std::uint64_t renderingPass);
    void previewVideoFrameAvailable(platform::PixelBuffer* frame);
    void audioBufferAvailable(BDAudioBuffer* buffer);

    // Adding and removing.
    bool canAddOutputNow() const;
    void addOutput(const ZVKOutputRef& output, ZVKOutputCompletion completion);
    bool hotPlugStartedOutput(const ZVKOutputRef& output, ZVKErrorRef* error = nullptr);
    void removeOutputWithName(const std::string& name, bool asUser);
    void removeOutputsWithNames(const std::vector<std::string>& names);
    void detachOutputWithName(const std::string& name);
    void resetManagerWithCompletion(ZVKOutputCompletion completion, const std::string& keepOutputWithName);
    void setOutputIssueAction(ZVKOutputIssueAction action, const std::string& outputName);
    ZVKOutputIssueAction outputIssueActionForOutputNamed(const std::string& outputName) const;

    // Requests of the outputs.
    void outputRequestEmergencyPausing(ZVKOutput* output, ZVKErrorRef emergencyError) override;
    void outputRecoveryExport(ZVKOutput* output, std::function<void(bool)> statusCompletion) override;
    void outputRequestDiscardOrResetAction(
        ZVKOutput* output, std::function<void()> discardHandler, std::function<void()> resetHandler) override;
    void outputRequestDiscardOrExportAction(
        ZVKOutput* output, std::function<void()> discardHandler, std::function<void()> exportHandler) override;

    static ZVKErrorRef managerError(std::int64_t code, ZVKDictionary userInfo = {}, ZVKErrorRef underlying = nullptr);

private:
    explicit ZVKOutputsManager(std::shared_ptr<ZVKOutputsManagerFrameSource> composer);
    struct ActionGroup;
    // Ties an output to its observation so both leave the list together. On removal the token is
    // moved out first and ended after the lock is released.
    struct HeldOutput {
        ZVKOutputRef output;
        platform::ObservationToken stateObservation;
    };

    void performManagerActionWithType(ZVKOutputActionType action, ZVKOutputCompletion completion);
    void performOutputAction(ZVKOutputActionType action, const ZVKOutputRef& output, ZVKOutputCompletion completion);
    void evaluate(const std::shared_ptr<ActionGroup>& group);
    std::vector<ZVKOutputRef> snapshot() const;
    std::vector<ZVKOutputState> currentOutputStates(const ZVKOutput* ignore = nullptr) const;
    // Callers read an empty result as outputs that disagree: admission then refuses with code 79,
    // and removal puts the manager in the undefined state.
    std::optional<ZVKOutputState> sharedOutputsState(const ZVKOutput* ignore = nullptr) const;
    bool canPauseOutputs(const ZVKOutput* ignore = nullptr) const;
    void updateState(ZVKOutputState state);
    bool hasOutputs() const;
    void removePushedCommandsForId(const std::string& identifier);

    void admit(const ZVKOutputRef& output, ZVKOutputCompletion completion);
    void failAdmission(const ZVKOutputRef& output, const ZVKOutputCompletion& completion, ZVKErrorRef error);
    bool actuallyAddOutput(const ZVKOutputRef& output, ZVKErrorRef* error);
    bool isWaitingForOutputStateForAdding() const;
    void waitForDefinedOutputState(const ZVKOutputRef& output, std::function<void(const ZVKOutputRef&)> completion);
    void executeWaitingOutputStateCompletion();
    ZVKErrorRef takeCancelledError();
    // ZVKOutputActionTypeUndefined as applyAction means the output is taken out with no action run
    // on it. isDetached changes nothing but the removal notice.
    void actuallyRemoveOutput(const ZVKOutputRef& output, ZVKOutputActionType applyAction, bool isDetached = false);
    void outputChangedState(const std::weak_ptr<ZVKOutput>& output);

    std::shared_ptr<ZVKOutputsManagerFrameSource> m_composer;
    platform::Size m_videoSize;
    // Recursive because methods that hold it call others that take it again, as
    // hotPlugStartedOutput does with actuallyAddOutput.
    mutable std::recursive_mutex m_lock; // the output list, the frame times, the issue actions, waits
    std::vector<HeldOutput> m_outputs;
    std::deque<double> m_feedFramesTimeMeasurements;
    // An entry goes away with its output, so a later output of the same name starts from the
    // default.
    std::map<std::string, ZVKOutputIssueAction> m_onOutputIssueActionMap;
    // While set, outputChangedState returns at once, so state changes in that time do not count as
    // an output acting on its own.
    std::atomic<bool> m_outputActionsGroupInProcess { false };
    std::atomic<ZVKOutputState> m_state { ZVKOutputStateIdle };
    std::atomic<ZVKOutputState> m_destinationState { ZVKOutputStateIdle };
    // Filled and emptied together with the completion below; either one being set counts as a wait
    // in progress.
    ZVKOutputRef m_waitingStateOutput;
    std::function<void(const ZVKOutputRef&)> m_waitingOutputStateCompletion;
    platform::ObservationToken m_waitingObservation;
    // Taken while m_lock is held when an output is added, as is m_bindLock. Code holding either of
    // the two must not go on to take m_lock, or two threads could block each other.
    mutable std::mutex m_prepareLock;
    mutable std::mutex m_bindLock;
    // Maps a path to a count. A newly added output gets one prepare call per path whatever the
    // count, so a path with count 3 is still prepared once there.
    std::map<std::string, int> m_preparedResourcesPaths;
    std::map<std::string, int> m_bindedResourcesPaths;
    std::set<std::string> m_unbindedResourcesPaths;
    // The commands of the items still open, in push order, and each item's places in it: an item
    // closes in time of its own commands, however many others are open.
    std::list<ZVKActionsStreamCommandRef> m_pushedCommands;
    // Relies on std::list iterators staying valid while other elements are inserted or erased.
    std::map<std::string, std::vector<std::list<ZVKActionsStreamCommandRef>::iterator>> m_pushedCommandsById;
    // Set when the user answers a discard, reset or export question, and taken by the next
    // admission step that looks for it.
    ZVKErrorRef m_outputAddingCancelledError;
    // Once set, removals still run their action but queue no notice.
    std::atomic<bool> m_isDeallocating { false };
    std::atomic<bool> m_automaticComposing { true };
    mutable std::mutex m_delegateLock;
    std::weak_ptr<ZVKOutputsManagerDelegate> m_delegate;
};
