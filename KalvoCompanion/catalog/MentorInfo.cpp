/*
 * Builds companion records, turns them to and from JSON, and finds or removes their files on disk.
 * Records in the older format are read by MentorInfo_Deprecated::fromJson, and a MentorInfo
 * constructor converts them to the current one. Dates are stored as seconds counted from the start
 * of 2001, through one pair of helpers for the two directions. Decoding errors gain the key or
 * list index on their way out, so the final one tells where the bad value sits. Model parameters
 * and the favorite mark are not written to JSON.
 */
#include "MentorInfo.h"

#include "CompanionPaths.h"
#include "platform/core/Error.h"
#include "platform/core/Json.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimeZone>

#include <algorithm>
#include <cmath>

namespace kalvo {

namespace pj = platform::json;

namespace {
constexpr qint64 referenceEpochMs = 978307200000; // 2001-01-01T00:00:00Z

QDateTime checkedDate(double seconds);
} // namespace

// Milliseconds survive as the fraction: 2001-01-01T00:00:01.500Z is 978307201500 ms, less the
// epoch 1500 ms, giving 1.5. Earlier dates come out negative.
double referenceSeconds(const QDateTime& date)
{
    return double(date.toMSecsSinceEpoch() - referenceEpochMs) / 1000.0;
}

QDateTime dateFromReferenceSeconds(double seconds)
{
    // The limit, roughly 3,170 years either side of 2001, keeps the product within 1e14 ms, well
    // inside qint64; llround has no defined result for a value that does not fit. The empty return
    // is an invalid QDateTime, which callers must test for.
    if (!std::isfinite(seconds) || std::fabs(seconds) > 1e11)
        return {};
    return QDateTime::fromMSecsSinceEpoch(referenceEpochMs + qint64(std::llround(seconds * 1000.0)), Qt::UTC);
}

namespace {
// Turns the invalid date into a decoding error, so a damaged number stops the decoding instead of
// passing as a date. The error names lastUsedTime, so use it for that key alone.
QDateTime checkedDate(double seconds)
{
    auto date = dateFromReferenceSeconds(seconds);
    if (!date.isValid())
        throw platform::DecodingError(
            platform::DecodingError::Kind::dataCorrupted, "Date out of range.", { "lastUsedTime" });
    return date;
}
} // namespace

MentorInfo::MentorInfo(Mentor details)
    : details(std::move(details))
{
}

MentorInfo::MentorInfo(Mentor details, std::shared_ptr<AvatarCache> cache, std::optional<QDateTime> lastUsedTime,
    bool isFavorite, std::optional<MentorModelParameters> modelParameters)
    : cache(std::move(cache))
    , lastUsedTime(std::move(lastUsedTime))
    , isFavorite(isFavorite)
    , details(std::move(details))
    , modelParameters(std::move(modelParameters))
{
}

MentorInfo::MentorInfo(const MentorInfo_Deprecated& old)
{
    details.mentorId = old.id;
    details.firstName = old.firstName;
    details.lastName = old.lastName;
    details.gender = details.race = details.industry = details.location = details.company = details.department
        = QString();
    details.jobTitle = old.jobTitle;
    details.headline = old.name;
    // A preview name becomes a relative URL: intro.mp4 gives Mentors/intro.mp4. When strict
    // parsing rejects the name, the online video address is used below, and that may be absent
    // too.
    if (old.previewVideo) {
        const QUrl relative(QStringLiteral("Mentors/") + *old.previewVideo, QUrl::StrictMode);
        if (relative.isValid())
            details.videoLoopUrl = relative;
    }
    if (!details.videoLoopUrl)
        details.videoLoopUrl = old.originalVideoOnlineURL;
    details.isFeatured = false;
    details.avatarID = old.avatarID;
    // This mark decides what may be deleted later: removeDownloadedData() leaves a bundled
    // companion's cache alone.
    details.isBundled = old.bundleCacheVersion.has_value();
    // The parameters need both the voice and the video address. The old cache and last use are
    // carried over only in this case.
    if (old.voice && old.originalVideoOnlineURL) {
        MentorModelParameters parameters;
        parameters.name = old.name;
        parameters.voices = { { *old.voice, MentorModelParameters::Voice::Providers::OpenAI } };
        MentorModelParameters::Video video;
        video.id = old.id;
        video.size = MentorModelParameters::Video::Size::original;
        video.type = MentorModelParameters::Video::Type::hd;
        video.originalVideoURL = old.originalVideoOnlineURL;
        parameters.videos = { video };
        modelParameters = parameters;
        cache = old.cache;
        lastUsedTime = old.lastUsedTime;
    }
}

const char* caseName(MentorInfo::DownloadErrors failure)
{
    // Without a default case, compilers can warn when a new enumerator has no name here. The empty
    // string answers a value outside the enumeration.
    switch (failure) {
    case MentorInfo::DownloadErrors::fileStreamFailed:
        return "fileStreamFailed";
    case MentorInfo::DownloadErrors::destinationDirectoryNotFound:
        return "destinationDirectoryNotFound";
    case MentorInfo::DownloadErrors::notReadableFile:
        return "notReadableFile";
    case MentorInfo::DownloadErrors::videoURLIsEmpty:
        return "videoURLIsEmpty";
    }
    return "";
}

// Works out where the video belongs and creates its folder, without checking that the video is
// there. Throws when no path can be given.
QString MentorInfo::videoFileURL() const
{
    // The identifier becomes a folder name below, so it must pass before anything is created on
    // disk.
    if (!isValidCompanionIdentifier(details.mentorId))
        throw platform::ErrorException(
            { QStringLiteral("kalvo.catalog"), 1, QStringLiteral("The companion identifier cannot name a folder.") });
    const QString folder
        = QDir(userCachesDirectory()).filePath(QStringLiteral("Mentors/%1/OriginalVideos").arg(details.mentorId));
    if (!QDir().mkpath(folder))
        throw platform::ErrorException(
            { QStringLiteral("kalvo.catalog"), 2, QStringLiteral("Unable to create the folder ") + folder });
    const auto url = modelParameters ? modelParameters->downloadVideoURL() : std::nullopt;
    if (!url)
        throw DownloadError(DownloadErrors::videoURLIsEmpty);
    // The hash covers the full address, query included, so a companion given a new video address
    // gets a new file name and the old video is not mistaken for the new one.
    const QString absolute = url->toString(QUrl::FullyEncoded);
    const QString hash
        = QString::fromLatin1(QCryptographicHash::hash(absolute.toUtf8(), QCryptographicHash::Md5).toHex());
    // Taken from the path alone, so a query stays out of it: clip.mp4?v=2 gives mp4. A missing
    // suffix passes the test below as an empty range; the name then ends in the dot, as it does
    // for a rejected suffix.
    const QString extension = QFileInfo(url->path()).suffix();
    // The extension comes from outside: keep it only when it is a plain token.
    const bool plainExtension
        = std::all_of(extension.begin(), extension.end(), [](QChar c) { return c.isLetterOrNumber(); });
    return QDir(folder).filePath(hash + QLatin1Char('.') + (plainExtension ? extension : QString()));
}

std::optional<QString> MentorInfo::downloadedVideoURL() const
{
    const QString location = videoFileLocation();
    const QFileInfo info(location);
    if (info.exists() && !info.isDir())
        return location;
    return std::nullopt;
}

// Removes the video first; if that fails it throws and the cache is left as it was. The cache
// pointer stays set after the cleanup, so a set pointer does not prove that the files exist.
void MentorInfo::removeDownloadedData()
{
    std::optional<QString> file;
    try {
        file = downloadedVideoURL();
    } catch (const std::exception&) {
        // No location means nothing was downloaded.
    }
    if (file) {
        QFile video(*file);
        if (!video.remove())
            throw platform::ErrorException({ QStringLiteral("kalvo.catalog"), 3, video.errorString() });
    }
    if (!details.isBundled && cache)
        cache->cleanup();
}

bool MentorInfo::isMyDigitalTwin(const std::optional<QString>& signedInUserId) const
{
    return details.userId == signedInUserId;
}

nlohmann::json MentorInfo::toJson() const
{
    nlohmann::json j = nlohmann::json::object();
    j["details"] = details;
    // An absent cache or date is left out instead of written as null.
    if (cache)
        j["cache"] = cache->encode();
    if (lastUsedTime) {
        const double seconds = referenceSeconds(*lastUsedTime);
        if (!std::isfinite(seconds))
            throw platform::EncodingError("lastUsedTime is not a finite number");
        j["lastUsedTime"] = seconds;
    }
    return j;
}

std::shared_ptr<MentorInfo> MentorInfo::fromJson(const nlohmann::json& j)
{
    auto info = std::make_shared<MentorInfo>(pj::required<Mentor>(j, "details"));
    // The key is looked for first because operator[] on a const object requires it to exist. A
    // null counts as no cache.
    if (j.contains("cache") && !j["cache"].is_null()) {
        try {
            // A stored version is a whole number; the cache record itself would truncate 1.5.
            platform::json::required<int64_t>(j["cache"], "version");
            info->cache = AvatarCache::decode(j["cache"]);
        } catch (const platform::DecodingError& error) {
            throw error.prefixed("cache");
        }
    }
    if (const auto seconds = platform::json::optional<double>(j, "lastUsedTime"))
        info->lastUsedTime = checkedDate(*seconds);
    return info;
}

// A companion never used counts as time 0, the start of 1970, and so sorts after those used since.
// The strict comparison gives std::stable_sort the ordering it requires.
bool isMoreRecentlyUsed(const MentorInfo& first, const MentorInfo& second)
{
    const qint64 a = first.lastUsedTime ? first.lastUsedTime->toMSecsSinceEpoch() : 0;
    const qint64 b = second.lastUsedTime ? second.lastUsedTime->toMSecsSinceEpoch() : 0;
    return a > b;
}

// Newest first. Ties, such as several companions never used, keep their order. Entries must not be
// null, since they are dereferenced.
void sortByLastUsedTime(MentorInfoList& mentors)
{
    std::stable_sort(mentors.begin(), mentors.end(),
        [](const MentorInfoRef& a, const MentorInfoRef& b) { return isMoreRecentlyUsed(*a, *b); });
}

nlohmann::json encodeMentorList(const MentorInfoList& mentors)
{
    nlohmann::json array = nlohmann::json::array();
    for (const auto& mentor : mentors)
        array.push_back(mentor->toJson());
    return array;
}

MentorInfoList decodeMentorList(const nlohmann::json& j)
{
    if (!j.is_array())
        throw platform::DecodingError(
            platform::DecodingError::Kind::typeMismatch, "Expected to decode Array but found another type.");
    MentorInfoList list;
    // One bad record fails the whole list. A bad cache version in the third record is labelled
    // first with cache, then with Index 2.
    for (size_t index = 0; index < j.size(); ++index) {
        try {
            list.push_back(MentorInfo::fromJson(j[index]));
        } catch (const platform::DecodingError& error) {
            throw error.prefixed("Index " + std::to_string(index));
        }
    }
    return list;
}

MentorInfo_Deprecated MentorInfo_Deprecated::fromJson(const nlohmann::json& j)
{
    MentorInfo_Deprecated record;
    record.id = pj::required<QString>(j, "id");
    record.title = pj::required<QString>(j, "title");
    record.name = pj::required<QString>(j, "name");
    record.avatarID = pj::required<QString>(j, "avatarID");
    record.instructions = pj::optional<QString>(j, "instructions");
    record.firstName = pj::required<QString>(j, "firstName");
    record.lastName = pj::required<QString>(j, "lastName");
    record.profileIdleLoop = pj::required<QUrl>(j, "profileIdleLoop");
    record.jobTitle = pj::optional<QString>(j, "jobTitle");
    // The voice and the online video address may be absent; the converted record then gets no
    // model parameters.
    record.voice = pj::optional<QString>(j, "voice");
    record.originalVideoOnlineURL = pj::optional<QUrl>(j, "originalVideoOnlineURL");
    if (j.contains("cache") && !j["cache"].is_null()) {
        try {
            platform::json::required<int64_t>(j["cache"], "version");
            record.cache = AvatarCache::decode(j["cache"]);
        } catch (const platform::DecodingError& error) {
            throw error.prefixed("cache");
        }
    }
    if (const auto seconds = platform::json::optional<double>(j, "lastUsedTime"))
        record.lastUsedTime = checkedDate(*seconds);
    record.previewVideo = pj::optional<QString>(j, "previewVideo");
    record.bundleCacheVersion = platform::json::optional<int64_t>(j, "bundleCacheVersion");
    return record;
}

} // namespace kalvo
