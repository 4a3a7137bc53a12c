/*
 * Keeps the record of one companion's prepared frames in step with its folder on disk. The
 * record's JSON holds only directory, version and face rectangle; fromJson() rebuilds the frame
 * list from the folder through loadFramesData(). Paths go through cacheURL(), whose empty result
 * tells the other methods that there is no usable folder.
 */
#include "AvatarCache.h"

#include "CompanionPaths.h"
#include "StrictJson.h"

#include "platform/core/Logger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace kalvo {

namespace pj = platform::json;

QString AvatarCache::FrameData::imageFileName() const
{
    // Presence decides, not content: an empty replacedBackgroundFrame still wins, and isValid()
    // then rejects the cache.
    if (replacedBackgroundFrame)
        return *replacedBackgroundFrame;
    if (normalizedFrame)
        return *normalizedFrame;
    return frame;
}

AvatarCache::AvatarCache(QString directory, int version)
    : m_directory(std::move(directory))
    , m_version(version)
{
}

QString AvatarCache::cacheURL() const
{
    // Guards cleanup() above all: a directory such as "../x" would otherwise lead its recursive
    // removal out of "Speakers".
    if (!isValidCompanionIdentifier(m_directory))
        return {};
    return QDir(userCachesDirectory()).filePath(QStringLiteral("Speakers/") + m_directory);
}

bool AvatarCache::isValid() const
{
    if (m_version != currentVersion || m_framesData.empty())
        return false;
    const QString folder = cacheURL();
    if (folder.isEmpty())
        return false;
    const QDir dir(folder);
    for (const auto& frame : m_framesData) {
        const QString name = frame.imageFileName();
        // Names come from the frame list, so they must stay directly inside the folder.
        if (name.isEmpty() || name.contains(QLatin1Char('/')) || name == QLatin1String(".."))
            return false;
        const QFileInfo info(dir.filePath(name));
        if (!info.isFile() || !info.isReadable())
            return false;
    }
    return true;
}

void AvatarCache::cleanup()
{
    if (m_preparationState == PreparationState::initial)
        return;
    const QString folder = cacheURL();
    if (!folder.isEmpty() && QFileInfo::exists(folder) && !QDir(folder).removeRecursively()) {
        static const platform::Logger logger("AvatarCache");
        logger.logError(QStringLiteral("Unable to cleanup obsolete cache"));
        // The state is kept, so a later cleanup() tries again.
        return;
    }
    m_preparationState = PreparationState::initial;
}

void AvatarCache::loadFramesData()
{
    const QString folder = cacheURL();
    if (folder.isEmpty())
        return;
    QFile file(QDir(folder).filePath(QStringLiteral("frames_data.json")));
    if (!file.open(QIODevice::ReadOnly))
        return;
    try {
        const auto j = pj::parse(file.readAll());
        // Collected locally first: if the third of three frames lacks "frame", the two already
        // read are dropped and m_framesData stays as it was.
        std::vector<FrameData> frames;
        for (const auto& element : j.at("frames")) {
            FrameData frame;
            frame.index = int(strict::optionalInteger(element, "index").value_or(0));
            frame.frame = pj::required<QString>(element, "frame");
            frame.normalizedFrame = pj::optional<QString>(element, "normalizedFrame");
            frame.replacedBackgroundFrame = pj::optional<QString>(element, "replacedBackgroundFrame");
            frames.push_back(std::move(frame));
        }
        m_framesData = std::move(frames);
        // Leaving the initial state matters to cleanup(), which skips caches still in it.
        if (!m_framesData.empty())
            m_preparationState = PreparationState::finished;
    } catch (const std::exception&) {
        // An unreadable frame list leaves the cache empty, hence invalid.
    }
}

nlohmann::json AvatarCache::toJson() const
{
    nlohmann::json j = {{"directory", m_directory.toStdString()}, {"version", m_version}};
    if (m_faceRect)
        j["faceRect"] = {{m_faceRect->x(), m_faceRect->y()}, {m_faceRect->width(), m_faceRect->height()}};
    return j;
}

std::shared_ptr<AvatarCache> AvatarCache::fromJson(const nlohmann::json& j)
{
    const auto directory = pj::required<QString>(j, "directory");
    const auto version = strict::requiredInteger(j, "version");
    auto cache = std::make_shared<AvatarCache>(directory, int(version));
    if (const auto rect = pj::optional<std::vector<std::vector<double>>>(j, "faceRect")) {
        // A rectangle of another shape is ignored rather than failing the record.
        if (rect->size() == 2 && (*rect)[0].size() == 2 && (*rect)[1].size() == 2)
            cache->m_faceRect = QRectF((*rect)[0][0], (*rect)[0][1], (*rect)[1][0], (*rect)[1][1]);
    }
    cache->loadFramesData();
    return cache;
}

} // namespace kalvo
