#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "platform/core/OrderedJson.h"

#include <QImage>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// A timed marker of a document, a scene or a chapter, with a thumbnail of the video there.
// Scene changes are the same marker when their identifiers are equal.
class ZVK_EXPORT ZVKSceneChange {
    struct Private { };

public:
    // 1 "scene", 2 "chapter".
    using Type = std::uint64_t;

    ZVKSceneChange(Private, std::string identifier, Type type, double time, std::optional<std::string> title,
        std::optional<std::string> descr, QImage thumbnailImage);

    // Null for an empty identifier; a type of 0 becomes 1.
    static std::shared_ptr<ZVKSceneChange> newWithIdentifier(std::string identifier, Type type, double time,
        std::optional<std::string> title, std::optional<std::string> descr, QImage thumbnailImage = {});
    // The objects that read, in order. Thumbnail paths resolve inside `basePath`.
    static std::vector<std::shared_ptr<ZVKSceneChange>> newWithInfos(
        const platform::json::OrderedJson& infos, const std::string& basePath);
    static std::shared_ptr<ZVKSceneChange> newWithInfo(
        const platform::json::OrderedJson& info, const std::string& basePath);

    const std::string& identifier() const { return m_identifier; }
    Type type() const { return m_type; }
    double time() const { return m_time; }
    const std::optional<std::string>& title() const { return m_title; }
    const std::optional<std::string>& descr() const { return m_descr; }
    const std::optional<std::string>& thumbnailPath() const { return m_thumbnailPath; }
    // Loaded from the thumbnail path on first use; null while that fails.
    QImage thumbnailImage();

    void updateTime(double time) { m_time = time; }
    void updateThumbnailPath(std::optional<std::string> path) { m_thumbnailPath = std::move(path); }
    void updateThumbnailImage(QImage image, std::optional<std::string> path);

    std::shared_ptr<ZVKSceneChange> copy() const;
    bool isEqualToSceneChange(const ZVKSceneChange& other) const { return m_identifier == other.m_identifier; }
    std::size_t hash() const;
    platform::json::OrderedJson serialize() const;

    // Unknown or missing texts give 1; other values give no text.
    static Type typeWithString(const std::optional<std::string>& text);
    static std::optional<std::string> stringWithType(Type type);

private:
    std::string m_identifier;
    Type m_type;
    double m_time;
    std::optional<std::string> m_title;
    std::optional<std::string> m_descr;
    std::optional<std::string> m_thumbnailPath;
    QImage m_thumbnailImage;
};
