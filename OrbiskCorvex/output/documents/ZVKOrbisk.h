#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/core/utilities/ZVKDictionary.h"
#include "OrbiskCorvex/output/documents/ZVKOrbiskTrackInfo.h"
#include "platform/core/MediaTime.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace platform {
class PartialFolder;
}

// A document: a flat folder holding "info.xml", the video, the actions stream, a thumbnail,
// tracks and copied resources. The info file names each file by its path in the folder form, or
// as "($PERFORMANCE_BASE_URL)/<name>" in the archive form; reading keeps only names that stay
// inside the folder holding the info file.
class ZVK_EXPORT ZVKOrbisk {
    struct Private { };

public:
    struct Location {
        double latitude = 0;
        double longitude = 0;
        bool operator==(const Location&) const = default;
    };
    using TracksInfos = std::vector<std::shared_ptr<ZVKOrbiskTrackInfo>>;
    static constexpr std::int64_t kNotFound = std::numeric_limits<std::int64_t>::max();

    explicit ZVKOrbisk(Private);
    // Removes the private folder of the archive-form info file.
    ~ZVKOrbisk();
    ZVKOrbisk(const ZVKOrbisk&) = delete;
    ZVKOrbisk& operator=(const ZVKOrbisk&) = delete;

    // Null without a title.
    static std::shared_ptr<ZVKOrbisk> create(std::optional<std::string> title, std::optional<std::string> description,
        std::optional<Location> location, std::vector<std::string> tags, TracksInfos tracksInfos);
    // Reads the folder's "info.xml"; null when it is missing, not XML or fails the checks.
    static std::shared_ptr<ZVKOrbisk> createWithOrbiskDirectory(const std::string& folder);
    static std::shared_ptr<ZVKOrbisk> createWithInfoDictionary(const ZVKDictionary& info, const std::string& basePath);

    const std::optional<std::string>& title() const { return m_title; }
    const std::optional<std::string>& descr() const { return m_descr; }
    const std::optional<Location>& location() const { return m_location; }
    const std::vector<std::string>& tags() const { return m_tags; }
    const std::string& basePath() const { return m_basePath; }
    void setBasePath(std::string basePath) { m_basePath = std::move(basePath); }
    const std::string& actionsStreamFileName() const { return m_actionsStreamFileName; }
    void setActionsStreamFileName(std::string name) { m_actionsStreamFileName = std::move(name); }
    const std::string& thumbnailFileName() const { return m_thumbnailFileName; }
    void setThumbnailFileName(std::string name) { m_thumbnailFileName = std::move(name); }
    const std::string& videoFileName() const { return m_videoFileName; }
    void setVideoFileName(std::string name) { m_videoFileName = std::move(name); }
    const std::optional<std::set<std::string>>& resourcesNames() const { return m_resourcesNames; }
    void setResourcesNames(std::optional<std::set<std::string>> names) { m_resourcesNames = std::move(names); }
    std::int64_t width() const { return m_width; }
    void setWidth(std::int64_t width) { m_width = width; }
    std::int64_t height() const { return m_height; }
    void setHeight(std::int64_t height) { m_height = height; }
    const std::string& infoXMLFilePath() const { return m_infoXMLFilePath; }
    const TracksInfos& tracksInfos() const { return m_tracksInfos; }
    void setTracksInfos(TracksInfos infos) { m_tracksInfos = std::move(infos); }
    const platform::MediaTime& duration() const { return m_duration; }
    void setDuration(platform::MediaTime duration) { m_duration = duration; }

    std::string actionsStreamFilePath() const { return joined(m_actionsStreamFileName); }
    std::string thumbnailFilePath() const { return joined(m_thumbnailFileName); }
    std::string videoFilePath() const { return joined(m_videoFileName); }
    std::set<std::string> resourcesFilesPaths() const;

    // The info file as node dictionaries for the XML writer.
    ZVKDictionary dictRepresentation() const;
    // Writes "info.xml" (folder form) into basePath, or, while basePath is the placeholder, into a
    // fresh private temporary folder. False when it cannot.
    bool generateDefaultInfoXMLFile();
    // The archive form, in a fresh private temporary folder; infoXMLFilePath names it after. The
    // folder lasts until the next info file is written or the document goes; a failed write
    // removes it at once.
    bool generateInfoXMLForVXAFile();

    // Every occurrence of "($PERFORMANCE_BASE_URL)/" removed.
    static std::string _removeRelativeServerPathForPath(const std::string& path);
    // The files an archive of this document holds, info file included; null when a required one
    // has no path.
    std::optional<std::vector<std::string>> _resourcesPaths() const;
    // Holds what keeps a temporary copy of the document (an archive's, unpacked) from being swept
    // away while this object lives.
    void _holdWhileAlive(std::shared_ptr<void> claim) { m_claim = std::move(claim); }

private:
    std::string joined(const std::string& name) const;
    void removeTemporaryInfoFolder();

    std::optional<std::string> m_title;
    std::optional<std::string> m_descr;
    std::optional<Location> m_location;
    std::vector<std::string> m_tags;
    std::string m_basePath;
    std::string m_actionsStreamFileName;
    std::string m_thumbnailFileName;
    std::string m_videoFileName;
    std::optional<std::set<std::string>> m_resourcesNames;
    std::int64_t m_width = kNotFound;
    std::int64_t m_height = kNotFound;
    std::string m_infoXMLFilePath;
    // The private folder that holds the archive-form info file, removed with the document (or
    // by the next sweep of the temporary folder when the process died); none when there is none.
    std::unique_ptr<platform::PartialFolder> m_temporaryInfoFolder;
    TracksInfos m_tracksInfos;
    platform::MediaTime m_duration;
    std::shared_ptr<void> m_claim;
};
