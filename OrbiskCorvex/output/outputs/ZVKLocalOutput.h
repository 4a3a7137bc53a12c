#pragma once

#include "OrbiskCorvex/output/actions/ZVKOutputRealtimeActionsStreamComposer.h"
#include "OrbiskCorvex/output/outputs/ZVKOutput.h"
#include "OrbiskCorvex/output/recorder/ZVKVideoRecorder.h"
#include "platform/core/TickClock.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

ZVK_EXPORT extern const char ZVKLocalOutputErrorDomain[]; // "ZVKLocalOutputErrorDomain"

// Records the composed picture and the mixed sound into clips on the local disk: each stretch
// from a start to the next pause or completion is one movie, handed to the clip callback with the
// actions stream of what was shown during it, then deleted. When less than a minute of recording
// fits on the disk of its working folder it asks its manager for an emergency pause.
class ZVK_EXPORT ZVKLocalOutput : public ZVKOutput {
public:
    using ClipRecordedBlock = std::function<void(
        const std::string& clipPath, const ZVKActionsStreamRef& actionsStream, const std::set<std::string>& resources)>;
    using ResetBlock = std::function<void()>;
    // Free bytes of the file system holding a folder; nothing when it cannot be read.
    using FreeSpaceProvider = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;

    // Null unless the name is not empty, both callbacks are given and the video settings hold a
    // positive width, height and average bitrate. The clock and the free-space reading default
    // to the steady clock and statvfs.
    static std::shared_ptr<ZVKLocalOutput> create(std::string name, ZVKDictionary videoSettings,
        ZVKDictionary audioSettings, std::int64_t actionsStreamVersion, ClipRecordedBlock clipRecordedBlock,
        ResetBlock resetBlock, std::shared_ptr<platform::TickClock> clock = nullptr,
        FreeSpaceProvider freeSpace = nullptr);
    ~ZVKLocalOutput() override;

    void setState(ZVKOutputState state) override;
    float duration() const override;
    std::int32_t bitrate() const override;
    std::optional<std::int64_t> recordingTimeLeftInSeconds() const override;
    platform::MediaTime currentSegmentDuration() const;
    platform::MediaTime currentSegmentDurationForMediaType(const std::string& mediaType) const;
    double uploadSpeed() const { return 0; }
    // The private folder clips are written in.
    std::filesystem::path workingDirectoryPath() const;
    const std::shared_ptr<ZVKOutputRealtimeActionsStreamComposer>& actionsStreamComposer() const
    {
        return m_actionsStreamComposer;
    }

    void prepareRecordingWithCompletion(ZVKOutputCompletion completion) override;
    void startRecordingWithCompletion(ZVKOutputCompletion completion) override;
    void pauseWithCompletion(ZVKOutputCompletion completion) override;
    void completeWithCompletion(ZVKOutputCompletion completion) override;
    void exportWithCompletion(ZVKOutputCompletion completion) override;
    void resetWithCompletion(ZVKOutputCompletion completion) override;
    void discardWithCompletion(ZVKOutputCompletion completion) override;

    void prepareResourceAtPath(const std::string& path) override;
    void unprepareResourceAtPath(const std::string& path) override;
    void bindResourceAtPath(const std::string& path) override;
    void pushActionsStreamCommand(const ZVKActionsStreamCommandRef& command) override;
    std::vector<std::string> preparedResourcesPaths() const;
    std::vector<std::string> bindedResourcesPaths() const;

    using ZVKOutput::appendPixelBuffer;
    void appendPixelBuffer(platform::PixelBuffer* frame) override;
    void appendAudioBuffer(platform::SampleBuffer* buffer) override;

    static ZVKErrorRef errorWithLocalOutputCode(std::int64_t code);

    ZVKLocalOutput(std::string name, ZVKDictionary videoSettings, ZVKDictionary audioSettings,
        std::int64_t actionsStreamVersion, ClipRecordedBlock clipRecordedBlock, ResetBlock resetBlock,
        std::shared_ptr<platform::TickClock> clock, FreeSpaceProvider freeSpace);

private:
    void resetWithOutputActionType(ZVKOutputActionType action, ZVKOutputCompletion completion);
    void clearWorkingDirectory();
    std::optional<std::filesystem::path> uniqueVideoFilePath();
    void initializeInternalStructuresForImmediateRecordingStart();
    std::shared_ptr<ZVKVideoRecorder> activeRecorder() const;
    void internalStopRecordingWithSuccessState(ZVKOutputState successState, ZVKOutputCompletion completion);
    void clearActiveRecorder();
    bool createClipWithFinalizedActiveRecorder();
    std::int64_t checkRecordingTimeLeftInSeconds() const;
    void checkRecordingTime();
    void fail(std::int64_t localCode, const ZVKOutputCompletion& completion);

    std::shared_ptr<ZVKOutputRealtimeActionsStreamComposer> m_actionsStreamComposer;
    mutable std::mutex m_recorderLock; // the active recorder, read by the frame threads
    std::shared_ptr<ZVKVideoRecorder> m_activeRecorder;
    platform::ObservationToken m_recorderStateObservation;
    // The segment's recorder gave up while Started; its clip was handed over (main queue only).
    bool m_segmentEndedOnItsOwn = false;
    std::atomic<float> m_compositionDurationWithoutCurrentClip { 0 };
    mutable std::mutex m_checkLock;
    platform::TickClock::time_point m_lastCheckRecordingTimeDate;
    std::optional<std::int64_t> m_recordingTimeLeftInSeconds;
    mutable std::mutex m_resourcesLock;
    std::vector<std::string> m_preparedResourcesPaths;
    std::vector<std::string> m_bindedResourcesPaths;
    ClipRecordedBlock m_clipRecordedBlock;
    ResetBlock m_resetBlock;
    ZVKDictionary m_videoSettings;
    ZVKDictionary m_audioSettings;
    mutable std::mutex m_folderLock;
    mutable std::filesystem::path m_workingDirectoryPath;
    std::shared_ptr<platform::TickClock> m_clock;
    FreeSpaceProvider m_freeSpace;
};
