#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/core/utilities/ZVKError.h"
#include "OrbiskCorvex/output/composition/ZVKMutableComposition.h"
#include "OrbiskCorvex/output/composition/ZVKOrbiskCompositionData.h"
#include "OrbiskCorvex/output/composition/ZVKVideoComposition.h"
#include "OrbiskCorvex/output/composition/_ZVKVideoCompositionGainController.h"
#include "platform/core/MediaTime.h"
#include "platform/engine/Mp4Writer.h"

#include <QImage>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform {
class PartialFile;
}

ZVK_EXPORT extern const char kZVKVideoExporterErrorDomain[];

// Renders a composition into an H.264/AAC movie: frames on the composition's grid drawn by the
// custom compositor, each audio track through its tap and summed. Progress is the share of the
// composition written; a snapshot of one frame may be taken on the way. The movie is written
// beside the output and renamed over it only when complete: a failed or cancelled export
// leaves whatever was at the output before, and no partial file. Used once.
class ZVK_EXPORT ZVKVideoExporter {
    struct Private { };

public:
    using ProgressBlock = std::function<void(float processedPercent)>;
    using CompletionBlock = std::function<void(bool success, ZVKErrorRef error, QImage snapshotImage)>;

    explicit ZVKVideoExporter(Private);
    // Stops a running export; its completion is not called.
    ~ZVKVideoExporter();
    ZVKVideoExporter(const ZVKVideoExporter&) = delete;
    ZVKVideoExporter& operator=(const ZVKVideoExporter&) = delete;

    // Null without a composition or an output path. The video size is always the composition's.
    static std::unique_ptr<ZVKVideoExporter> create(std::shared_ptr<ZVKMutableComposition> composition,
        std::shared_ptr<ZVKVideoComposition> videoComposition, std::shared_ptr<ZVKAudioMix> audioMix,
        std::string outputVideoPath, platform::Mp4Writer::VideoSettings videoCodecSettings,
        platform::Mp4Writer::AudioSettings audioCodecSettings,
        std::shared_ptr<_ZVKVideoCompositionGainController> gainController = nullptr);
    static std::unique_ptr<ZVKVideoExporter> newWithOrbiskCompositionData(const ZVKOrbiskCompositionData& data,
        std::string outputVideoPath, platform::Mp4Writer::VideoSettings videoCodecSettings,
        platform::Mp4Writer::AudioSettings audioCodecSettings);
    // The movies end to end (first video and audio track of each, empty where one has none), in
    // the video settings' size; null when none can be opened.
    static std::unique_ptr<ZVKVideoExporter> createWithInputVideosList(const std::vector<std::string>& inputVideosList,
        std::string outputVideoPath, platform::Mp4Writer::VideoSettings videoCodecSettings,
        platform::Mp4Writer::AudioSettings audioCodecSettings);

    // A time inside the composition asks for a snapshot of the frame showing then (kept on the
    // composition's time scale); anything else asks for none and is stored as invalid.
    void setSnapshotCMTime(platform::MediaTime time);
    platform::MediaTime snapshotCMTime() const;

    // Progress and failures arrive on the export thread, success on the main queue. A second
    // start fails at once with code 100.
    void startVideoCreationWithProgress(ProgressBlock progress, CompletionBlock completion);
    // Stops the export and waits for it; no completion is called. Any thread but the export's.
    void cancel();

    float processedPercent() const { return m_processedPercent.load(); }
    QImage snapshotImage() const;
    const std::shared_ptr<ZVKMutableComposition>& composition() const { return m_composition; }
    const std::string& outputVideoPath() const { return m_outputVideoPath; }
    // Frames the compositor answered with an earlier frame instead of drawing them.
    std::uint64_t restoredFramesCount() const { return m_restoredFrames.load(); }

    static ZVKErrorRef errorWithCode(std::int64_t code);

private:
    void run(std::unique_ptr<platform::Mp4Writer> writer);
    void setProcessedPercent(float value);
    void finish(ZVKErrorRef error);

    std::shared_ptr<ZVKMutableComposition> m_composition;
    std::shared_ptr<ZVKVideoComposition> m_videoComposition;
    std::shared_ptr<ZVKAudioMix> m_audioMix;
    std::shared_ptr<_ZVKVideoCompositionGainController> m_gainController;
    std::string m_outputVideoPath;
    // The movie being written beside the output, locked while it is (see AtomicFile.h).
    std::unique_ptr<platform::PartialFile> m_partial;
    platform::Mp4Writer::VideoSettings m_videoCodecSettings;
    platform::Mp4Writer::AudioSettings m_audioCodecSettings;
    platform::MediaTimeRange m_atTheEndCompositionRange;

    mutable std::mutex m_lock; // snapshot time and image, callbacks
    platform::MediaTime m_snapshotCMTime = platform::MediaTime::invalid();
    QImage m_snapshotImage;
    ProgressBlock m_progressBlock;
    CompletionBlock m_completionBlock;

    std::atomic<bool> m_started { false };
    std::atomic<bool> m_cancelled { false };
    // Also seen by a success already posted to the main queue.
    std::shared_ptr<std::atomic<bool>> m_completionCancelled = std::make_shared<std::atomic<bool>>(false);
    std::atomic<float> m_processedPercent { 0 };
    std::atomic<std::uint64_t> m_restoredFrames { 0 };
    std::atomic<std::thread::id> m_workerId {};
    std::thread m_worker;
};
