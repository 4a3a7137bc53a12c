#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/core/inputs/ZVKAsset.h"
#include "OrbiskCorvex/core/utilities/ZVKError.h"
#include "OrbiskCorvex/output/actions/ZVKActionsStream.h"
#include "OrbiskCorvex/output/composition/ZVKCompositionItem.h"
#include "OrbiskCorvex/output/composition/ZVKOrbiskCompositionWatermark.h"
#include "OrbiskCorvex/output/documents/ZVKOrbisk.h"
#include "OrbiskCorvex/output/documents/ZVKOrbiskTrack.h"
#include "platform/core/MediaTime.h"
#include "platform/engine/Mp4Writer.h"

#include <QImage>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

ZVK_EXPORT extern const char kZVKOrbiskCreatorErrorDomain[];

enum ZVKOrbiskCreatorOutputType : std::int64_t {
    ZVKOrbiskCreatorOutputTypeFolder = 1,
    ZVKOrbiskCreatorOutputTypeVXA = 2,
};

enum ZVKOrbiskCreatorProgressPhase : std::int64_t {
    ZVKOrbiskCreatorProgressPhaseRendering = 0,
    ZVKOrbiskCreatorProgressPhaseCopyingResources = 1,
    ZVKOrbiskCreatorProgressPhaseArchiving = 2,
};

struct ZVK_EXPORT ZVKOrbiskCreatorParameters {
    bool audioTracksLooped = false;
    bool timeTweakAllowed = false;
    bool customGainSupportEnabled = false;
    float audioTracksVolume = 0;
    std::vector<std::shared_ptr<ZVKCompositionItem>> compositionItems;
    std::vector<std::shared_ptr<ZVKAsset>> audioTracksAssets;
    // The width and height give the document's size.
    platform::Mp4Writer::VideoSettings videoSettings;
    platform::Mp4Writer::AudioSettings audioSettings;
    std::shared_ptr<ZVKOrbisk> orbiskMetadata;
    std::int64_t outputType = ZVKOrbiskCreatorOutputTypeFolder;
    std::string outputDestination;
    std::shared_ptr<ZVKOrbiskCompositionWatermark> watermark;
    std::int64_t actionsStreamVersion = 2;
    platform::MediaTime snapshotCMTime = platform::MediaTime::zero();
    // Folders the host prepared or bound: resources are copied only from below these, the
    // source clips' folders and the destination.
    std::vector<std::string> resourceRoots;
};

// Makes a document from composition items (built, rendered, laid out) or from a recorded movie,
// as a folder at the destination, a `.vxa` archive, or both. Progress and the one completion
// arrive on the main queue. A failed or cancelled creation removes what it made, once its work
// has stopped, and never anything that was there before, the destination folder included.
// Start, cancel and release from one thread.
class ZVK_EXPORT ZVKOrbiskCreator {
    struct Private { };

public:
    using ProgressBlock = std::function<void(ZVKOrbiskCreatorProgressPhase phase, float progress)>;
    using CompletionBlock = std::function<void(
        std::shared_ptr<ZVKOrbisk> orbisk, std::optional<std::string> archivePath, ZVKErrorRef error)>;

    explicit ZVKOrbiskCreator(Private);
    // A running creation ends with code 9.
    ~ZVKOrbiskCreator();
    ZVKOrbiskCreator(const ZVKOrbiskCreator&) = delete;
    ZVKOrbiskCreator& operator=(const ZVKOrbiskCreator&) = delete;

    // Null without composition items, without a positive size, or with folder output to a
    // destination that does not exist.
    static std::unique_ptr<ZVKOrbiskCreator> create(const ZVKOrbiskCreatorParameters& parameters);

    void startOrbiskCreationWithProgress(ProgressBlock progress, CompletionBlock completion);
    // With copying disabled the document names its resources by their full paths.
    void startOrbiskCreationWithCopyResourcesToDestinationDisabled(
        bool disabled, ProgressBlock progress, CompletionBlock completion);
    // An archive of a recorded movie, without composing or rendering.
    void startOrbiskCreationWithMetadata(std::shared_ptr<ZVKOrbisk> metadata, const std::string& videoFilePath,
        QImage thumbnailImage, ZVKActionsStreamRef actionsStream,
        std::vector<std::shared_ptr<ZVKOrbiskTrack>> orbiskTracks, ProgressBlock progress, CompletionBlock completion);
    // Ends a running creation with code 9.
    void cancel();

    bool isRunning() const;
    static std::string actionsStreamFileName() { return "actions.xml"; }
    static ZVKErrorRef errorWithCode(std::int64_t code, ZVKErrorRef cause = nullptr);

private:
    class Run;

    bool refuseWhileRunning(const CompletionBlock& completion);
    std::shared_ptr<Run> newRun(ProgressBlock progress, CompletionBlock completion);

    ZVKOrbiskCreatorParameters m_parameters;
    platform::Size m_outputSize;
    std::optional<std::string> m_destinationPath;
    std::shared_ptr<Run> m_run;
};
