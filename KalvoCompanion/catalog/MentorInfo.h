#pragma once

#include "AvatarCache.h"
#include "Mentor.h"
#include "MentorModelParameters.h"

#include <QDateTime>
#include <QString>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <vector>

namespace kalvo {

struct MentorInfo_Deprecated;

// The application's shared handle on one companion: one object per companion, held by reference
// by every list. Equal when the companions' ids are equal.
class MentorInfo {
public:
    using MentorModelParameters = kalvo::MentorModelParameters;

    enum class DownloadErrors { videoURLIsEmpty };
    class DownloadError : public std::exception {
    public:
        explicit DownloadError(DownloadErrors error) : m_error(error) {}
        DownloadErrors error() const { return m_error; }
        const char* what() const noexcept override { return "videoURLIsEmpty"; }

    private:
        DownloadErrors m_error;
    };

    std::shared_ptr<AvatarCache> cache;
    std::optional<QDateTime> lastUsedTime;
    bool isFavorite = false;
    Mentor details;
    std::optional<MentorModelParameters> modelParameters;

    explicit MentorInfo(Mentor details);
    MentorInfo(Mentor details, std::shared_ptr<AvatarCache> cache, std::optional<QDateTime> lastUsedTime,
               bool isFavorite, std::optional<MentorModelParameters> modelParameters);
    // From a legacy stored record; never fails.
    explicit MentorInfo(const MentorInfo_Deprecated& deprecated);

    const QString& id() const { return details.mentorId; }
    bool operator==(const MentorInfo& other) const { return details.mentorId == other.details.mentorId; }

    // The downloaded video when a file is there; throws the folder error or DownloadError.
    std::optional<QString> downloadedVideoURL() const;
    // "<caches>/Mentors/<id>/OriginalVideos/<md5 of URL>.<ext>", creating its folder.
    QString videoFileLocation() const;
    // Deletes the downloaded video, then cleans the avatar cache unless it ships with the program.
    void removeDownloadedData();
    // Same user id as the signed-in user's (both absent counts as the same).
    bool isMyDigitalTwin(const std::optional<QString>& signedInUserId) const;

    // Stored form: {"details", "cache"?, "lastUsedTime"? (seconds since 2001-01-01 UTC)}.
    nlohmann::json toJson() const;
    static std::shared_ptr<MentorInfo> fromJson(const nlohmann::json& j);
};

using MentorInfoRef = std::shared_ptr<MentorInfo>;
using MentorInfoList = std::vector<MentorInfoRef>;

// Most recently used first; never-used counts as 1970 and comes last; stable.
void sortByLastUsedTime(MentorInfoList& mentors);
bool isMoreRecentlyUsed(const MentorInfo& first, const MentorInfo& second);

// Seconds since 2001-01-01 00:00:00 UTC, the stored form of companion times.
double referenceSeconds(const QDateTime& date);
QDateTime dateFromReferenceSeconds(double seconds);

nlohmann::json encodeMentorList(const MentorInfoList& mentors);
// All or nothing: one bad element fails the list.
MentorInfoList decodeMentorList(const nlohmann::json& j);

// The older stored record, read once when migrating.
struct MentorInfo_Deprecated {
    QString id;
    QString title;
    QString name;
    QString avatarID;
    std::optional<QString> instructions;
    QString firstName;
    QString lastName;
    QUrl profileIdleLoop;
    std::optional<QString> jobTitle;
    std::optional<QString> voice;
    std::optional<QUrl> originalVideoOnlineURL;
    std::shared_ptr<AvatarCache> cache;
    std::optional<QDateTime> lastUsedTime;
    std::optional<QString> previewVideo;
    std::optional<int64_t> bundleCacheVersion;

    static MentorInfo_Deprecated fromJson(const nlohmann::json& j);
};

} // namespace kalvo
