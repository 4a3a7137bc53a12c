#pragma once

#include "OrbiskCorvex/output/actions/ZVKActionsStreamCommand.h"
#include "OrbiskCorvex/output/outputs/ZVKOutputFPSStatistics.h"
#include "OrbiskCorvex/output/outputs/ZVKOutputProtocols.h"
#include "platform/core/Executor.h"
#include "platform/core/PixelBuffer.h"
#include "platform/core/geometry/Geometry.h"
#include "platform/engine/KeyValueObservable.h"
#include "platform/engine/SampleBuffer.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

ZVK_EXPORT extern const char ZVKOutputErrorDomain[]; // "ZVKOutputErrorDomain"

// A destination of the composed picture and mixed sound, with a seven-state lifecycle driven by
// actions. Actions run and complete on the main queue (the engine's main queue, BDMainQueue);
// frames and sound arrive on the composer's threads. Observable keys: "state", "destinationState".
class ZVK_EXPORT ZVKOutput : public ZVKOutputStateProtocol,
                             public ZVKOutputFPSStatisticsDelegate,
                             public platform::KeyValueObservable,
                             public std::enable_shared_from_this<ZVKOutput> {
public:
    explicit ZVKOutput(std::string name);
    ~ZVKOutput() override;

    // State object.
    std::string name() const override;
    void setName(std::string name);
    ZVKOutputState state() const override { return m_state.load(); }
    ZVKOutputState destinationState() const override { return m_destinationState.load(); }
    virtual void setState(ZVKOutputState state);
    void setDestinationState(ZVKOutputState state);

    platform::Size videoSize() const;
    void setVideoSize(platform::Size size);
    bool isIgnoreAppendingBuffers() const { return m_isIgnoreAppendingBuffers.load(); }
    void setIsIgnoreAppendingBuffers(bool ignore) { m_isIgnoreAppendingBuffers = ignore; }
    virtual float duration() const { return 0; }
    virtual std::int32_t bitrate() const { return 0; }
    std::shared_ptr<ZVKOutputDelegate> outputDelegate() const;
    void setOutputDelegate(std::weak_ptr<ZVKOutputDelegate> delegate);
    std::shared_ptr<ZVKFileSynchronizerDelegate> fileSynchronizerDelegate() const;
    void setFileSynchronizerDelegate(std::weak_ptr<ZVKFileSynchronizerDelegate> delegate);
    ZVKErrorRef error() const;
    void setError(ZVKErrorRef error);
    // Seconds of recording left; nothing when the kind cannot tell.
    virtual std::optional<std::int64_t> recordingTimeLeftInSeconds() const { return std::nullopt; }
    std::uint64_t processVideoFromRenderingPass() const { return m_processVideoFromRenderingPass.load(); }
    void setProcessVideoFromRenderingPass(std::uint64_t pass) { m_processVideoFromRenderingPass = pass; }
    // An output answering true is fed the composer's preview frames instead of its rendered ones.
    virtual bool appendingPreviewFrames() const { return false; }

    // Frame statistics, for kinds that support them.
    bool isFPSStatisticsEnabled() const;
    void setIsFPSStatisticsEnabled(bool enabled);
    virtual bool isFPSStatisticsAvailable() const { return false; }
    std::shared_ptr<ZVKOutputFPSStatistics> fpsStatistics() const;
    void zvkOutputStatisticsDidUpdateRecentHistory(
        ZVKOutputFPSStatistics*, const ZVKOutputFPSStatisticsHistory&) override
    {
    }

    // Lifecycle. The base does nothing.
    virtual void prepareRecordingWithCompletion(ZVKOutputCompletion) { }
    virtual void startRecordingWithCompletion(ZVKOutputCompletion) { }
    virtual void pauseWithCompletion(ZVKOutputCompletion) { }
    virtual void completeWithCompletion(ZVKOutputCompletion) { }
    virtual void exportWithCompletion(ZVKOutputCompletion) { }
    virtual void resetWithCompletion(ZVKOutputCompletion) { }
    virtual void discardWithCompletion(ZVKOutputCompletion) { }

    // Resources and commands. The base does nothing.
    virtual void prepareResourceAtPath(const std::string&) { }
    virtual void unprepareResourceAtPath(const std::string&) { }
    virtual void bindResourceAtPath(const std::string&) { }
    virtual void pushActionsStreamCommand(const ZVKActionsStreamCommandRef&) { }

    // Synchronisation: nothing left to upload in the base.
    virtual float syncingProgressForResourceAtPath(const std::string&) const { return 1.0f; }
    virtual std::uint64_t syncingStateForResourceAtPath(const std::string&) const { return 4; }
    virtual bool resourcesSyncingInProcess() const { return false; }
    virtual bool failedResourcesExist() const { return false; }
    virtual float resourcesSyncingProgress() const { return 1.0f; }
    virtual float videoSyncingProgress() const { return 1.0f; }
    virtual float streamSyncingProgress() const { return 1.0f; }

    // Media, lent for the call. A frame of another rendering pass is dropped.
    void appendPixelBuffer(platform::PixelBuffer* frame, std::uint64_t renderingPass);
    virtual void appendPixelBuffer(platform::PixelBuffer*) { }
    virtual void appendAudioBuffer(platform::SampleBuffer*) { }

    // Admission: whether `object` in its current state admits `action`; the refusal's error.
    static bool canPerformActionType(
        ZVKOutputActionType action, const ZVKOutputStateProtocol& object, ZVKErrorRef* error = nullptr);
    // Queues the completion on the main queue (success = no error); nothing for no completion.
    static void callCompletion(const ZVKOutputCompletion& completion, ZVKErrorRef error);
    static bool isOutputInContinuousState(const ZVKOutputStateProtocol& object);
    static bool isOutputRecording(const ZVKOutputStateProtocol& object);
    static bool isOuputDiscardedError(const ZVKErrorRef& error);
    static ZVKOutputState successStateForOutputActionType(ZVKOutputActionType action);
    static std::optional<std::string> stateToString(ZVKOutputState state);
    static std::optional<std::string> actionTypeToString(ZVKOutputActionType action);
    // The output error table, in "ZVKOutputErrorDomain".
    static ZVKErrorRef errorWithCode(std::int64_t code);
    static ZVKErrorRef errorWithCode(
        const std::string& domain, std::int64_t code, const std::map<std::int64_t, std::string>& descriptions);
    static ZVKErrorRef errorCantPerformActionType(ZVKOutputActionType action, ZVKOutputState state);
    // Where actions complete.
    static std::shared_ptr<platform::Executor> mainQueue();

protected:
    // Moves to the action's success state in one step: at once when already there, else (or
    // always, with `alwaysQueue`) in a queued step on the main queue.
    void performImmediateTransition(ZVKOutputActionType action, ZVKOutputCompletion completion, bool alwaysQueue);
    // Stores a changed state with notices, outside any lock.
    void storeState(ZVKOutputState state);

private:
    mutable std::mutex m_lock;
    std::string m_name;
    std::atomic<ZVKOutputState> m_state { ZVKOutputStateUndefined };
    std::atomic<ZVKOutputState> m_destinationState { ZVKOutputStateUndefined };
    platform::Size m_videoSize;
    std::atomic<bool> m_isIgnoreAppendingBuffers { false };
    std::atomic<std::uint64_t> m_processVideoFromRenderingPass { 0 };
    std::weak_ptr<ZVKOutputDelegate> m_outputDelegate;
    std::weak_ptr<ZVKFileSynchronizerDelegate> m_fileSynchronizerDelegate;
    ZVKErrorRef m_error;
    bool m_isFPSStatisticsEnabled = false;
    std::shared_ptr<ZVKOutputFPSStatistics> m_fpsStatistics;
};
using ZVKOutputRef = std::shared_ptr<ZVKOutput>;
