#pragma once

#include "KalvoCompanion/avatar/AvatarCache.h"
#include "Mentor.h"
#include "MentorModelParameters.h"
#include "platform/core/Failure.h"

#include <QDateTime>
#include <QString>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <vector>

class QNetworkAccessManager;
class QSslConfiguration;

namespace platform {
class CancelToken;
template <class T> class Channel;
} // namespace platform

namespace kalvo {

struct MentorInfo_Deprecated;

// The application's shared handle on one companion: one object per companion, held by reference
// by every list. Equal when the companions' ids are equal.
class MentorInfo {
public:
    using MentorModelParameters = kalvo::MentorModelParameters;

    enum class DownloadErrors { fileStreamFailed, destinationDirectoryNotFound, notReadableFile, videoURLIsEmpty };
    using DownloadError = platform::Failure<DownloadErrors>;
    friend const char* caseName(DownloadErrors failure);

    // One element of a video download's stream.
    struct VideoDownloadingState {
        enum class Kind { downloading, alreadyDownloaded, downloadingStarted };
        Kind kind = Kind::downloadingStarted;
        // downloading: bytes written over the announced length; 0 when no length was announced.
        double fraction = 0;
        qint64 bytesReceived = 0;
        // The announced length, -1 when the reply announced none (progress is by bytes then).
        qint64 expectedBytes = -1;

        bool isIndeterminate() const { return expectedBytes <= 0; }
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
    // "<caches>/Mentors/<id>/OriginalVideos/<md5 of URL>.<ext>", creating its folder first (even
    // when there is no video URL, which then throws DownloadError videoURLIsEmpty).
    QString videoFileURL() const;
    QString videoFileLocation() const { return videoFileURL(); }
    // "<caches>/DefaultVideos", created when missing (0700, a real folder of this user, else it
    // throws); downloads in progress live there, each file created afresh and readable by the
    // user alone.
    static QString defaultVideosDirectory();
    // The largest video a download keeps (2 GiB) unless the caller sets another bound.
    static constexpr qint64 defaultMaximumVideoBytes = qint64(2) << 30;

    // Brings the video onto the disk: alreadyDownloaded when a valid file is in place, else
    // downloadingStarted and downloading values, then the stream finishes (with the failure, if
    // any; CancellationError once `token` is cancelled, which also aborts the transfer). The
    // producer runs on the calling thread's event loop. A partial or invalid download never
    // replaces the video file: a body without a length counts only when it ended cleanly (a
    // closing chunk), and the file must pass isValidVideo. Defined with the download code
    // (include platform/core/Channel.h).
    platform::Channel<VideoDownloadingState> downloadVideo() const;
    // `tls` replaces the default TLS settings of the request (tests trust their own CA so). A
    // video announced or found larger than `maximumBytes`, or than the free space of its folders,
    // fails the download before or as soon as it is known.
    platform::Channel<VideoDownloadingState> downloadVideo(const platform::CancelToken& token,
        QNetworkAccessManager* network = nullptr, const QSslConfiguration* tls = nullptr,
        qint64 maximumBytes = defaultMaximumVideoBytes) const;
    // Opens the file only as a local MP4/QuickTime/Matroska/WebM file: true when its first video
    // track decodes whole within the frame bound and ends where its container says
    // (companionVideoCheckOptions()). Blocking: a long video takes seconds.
    static bool isValidVideo(const QString& path);
    // Throws DownloadError notReadableFile when the file is not a valid video, deleting it first
    // when asked.
    static void validateVideo(const QString& path, bool removeIfInvalid);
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
