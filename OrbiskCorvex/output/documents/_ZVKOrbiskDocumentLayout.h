#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/core/utilities/ZVKError.h"
#include "OrbiskCorvex/output/actions/ZVKActionsStream.h"
#include "OrbiskCorvex/output/documents/ZVKOrbisk.h"
#include "OrbiskCorvex/output/documents/ZVKOrbiskTrack.h"
#include "platform/core/MediaTime.h"
#include "platform/core/geometry/Geometry.h"

#include <QImage>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

// Lays a rendered movie out as a document folder: the video, the copied resources, the actions
// stream, the track files with their scene thumbnails and the thumbnail, and fills the document.
// It records every file and folder it makes so that a failed or cancelled run removes exactly
// those, never what was in the folder before. Resources are taken only from below the folders
// the caller allows (links resolved), so a document never carries a private file along.
class ZVK_EXPORT _ZVKOrbiskDocumentLayout {
public:
    struct Input {
        std::string workingFolder; // made by the layout when `makeWorkingFolder`
        bool makeWorkingFolder = false;
        std::string moviePath; // moved into the folder as "video.mp4"
        std::set<std::string> resources;
        bool copyResourcesDisabled = false;
        std::vector<std::string> resourceRoots;
        std::optional<std::string> destinationPath; // relative resource names are looked up there
        ZVKActionsStreamRef actionsStream;
        std::vector<std::shared_ptr<ZVKOrbiskTrack>> orbiskTracks;
        QImage thumbnailImage;
        std::shared_ptr<ZVKOrbisk> orbisk;
        platform::Size naturalSize;
        platform::MediaTime duration;
    };
    struct Failure {
        std::int64_t code = 0;
        ZVKErrorRef cause;
    };

    explicit _ZVKOrbiskDocumentLayout(Input input);

    // Steps in order up to the first failure, or until `cancelled` is seen between steps.
    // `copyProgress` gets the share of resources copied.
    std::optional<Failure> run(const std::function<void(float)>& copyProgress, const std::atomic<bool>& cancelled);
    // Removes what the run made, newest first.
    void removeWhatWasMade();

    // The resource's file when it lies below one of the roots: the name itself when absolute,
    // else below the destination; links resolved. Nothing otherwise.
    static std::optional<std::string> resolveResource(const std::string& name,
        const std::optional<std::string>& destinationPath, const std::vector<std::string>& roots);

private:
    std::optional<Failure> copyResources(std::set<std::string>& names, const std::function<void(float)>& progress);
    std::optional<Failure> writeTracks();
    bool writeFile(const std::string& name, const std::string& bytes);
    void noteMade(const std::string& path);

    Input m_input;
    std::vector<std::string> m_made;
};
