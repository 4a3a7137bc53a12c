#pragma once

#include "platform/core/Json.h"

#include <QRectF>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

namespace kalvo {

// A companion's prepared lip-sync frames on disk, as far as the companion records need it: its
// folder under "<caches>/Speakers", format version, face rectangle and frame list. The avatar
// subsystem prepares and plays it; here it is stored, validated and cleaned up.
class AvatarCache {
public:
    enum class PreparationState { initial, preparingPreview, readyToPreview, finished };

    struct FrameData {
        int index = 0;
        QString frame;
        std::optional<QString> normalizedFrame;
        std::optional<QString> replacedBackgroundFrame;
        // The image this frame is drawn from: background-replaced, else normalised, else original.
        QString imageFileName() const;
    };

    static constexpr int currentVersion = 2;

    AvatarCache(QString directory, int version);

    const QString& directory() const { return m_directory; }
    int version() const { return m_version; }
    const std::optional<QRectF>& faceRect() const { return m_faceRect; }
    void setFaceRect(std::optional<QRectF> rect) { m_faceRect = rect; }
    const std::vector<FrameData>& framesData() const { return m_framesData; }
    void setFramesData(std::vector<FrameData> frames) { m_framesData = std::move(frames); }
    PreparationState preparationState() const { return m_preparationState; }
    void setPreparationState(PreparationState state) { m_preparationState = state; }

    // "<caches>/Speakers/<directory>"; empty when the directory is not a safe folder name.
    QString cacheURL() const;
    // Version 2, at least one frame, and every frame's image file readable.
    bool isValid() const;
    // Removes the folder unless the cache is still initial; never fails.
    void cleanup();
    // Reads "frames_data.json" from the folder when it is there.
    void loadFramesData();

    nlohmann::json toJson() const;
    static std::shared_ptr<AvatarCache> fromJson(const nlohmann::json& j);

private:
    QString m_directory;
    int m_version;
    std::optional<QRectF> m_faceRect;
    std::vector<FrameData> m_framesData;
    PreparationState m_preparationState = PreparationState::initial;
};

} // namespace kalvo
