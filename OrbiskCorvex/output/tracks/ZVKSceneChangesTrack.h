#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/output/documents/ZVKOrbiskTrack.h"
#include "OrbiskCorvex/output/tracks/ZVKSceneChange.h"

#include <memory>
#include <string>
#include <vector>

// A document's scene and chapter markers, kept in "scene_changes.json".
class ZVK_EXPORT ZVKSceneChangesTrack : public ZVKOrbiskTrack {
    struct Private { };

public:
    using SceneChanges = std::vector<std::shared_ptr<ZVKSceneChange>>;

    ZVKSceneChangesTrack(Private, std::shared_ptr<ZVKOrbiskTrackInfo> info);

    // Null for an info of another type.
    static std::shared_ptr<ZVKSceneChangesTrack> newWithInfo(std::shared_ptr<ZVKOrbiskTrackInfo> info = nullptr);

    const std::shared_ptr<ZVKOrbiskTrackInfo>& info() const { return m_info; }
    const SceneChanges& sceneChanges() const { return m_sceneChanges; }
    void addSceneChange(std::shared_ptr<ZVKSceneChange> sceneChange);
    void removeSceneChange(const std::shared_ptr<ZVKSceneChange>& sceneChange);
    void addSceneChanges(const SceneChanges& sceneChanges);
    void removeSceneChanges(const SceneChanges& sceneChanges);

    std::optional<std::string> serialize() const override;
    ZVKOrbiskTrackType type() const override { return ZVKOrbiskTrackTypeSceneChanges; }
    // Null without a file name or for an info of another type; a file that does not read gives an
    // empty track.
    static std::shared_ptr<ZVKSceneChangesTrack> deserializeWithInfo(
        std::shared_ptr<ZVKOrbiskTrackInfo> info, const std::string& basePath);
    // The markers of a file's text; thumbnails resolve inside `basePath`.
    void readFromString(const std::string& text, const std::string& basePath);

private:
    std::shared_ptr<ZVKOrbiskTrackInfo> m_info;
    SceneChanges m_sceneChanges;
};
