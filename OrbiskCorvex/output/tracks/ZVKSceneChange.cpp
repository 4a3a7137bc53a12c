/*
 * Builds timed markers from JSON or plain values and writes them back as JSON. Reading goes from
 * the array through each object to newWithIdentifier, which copy uses too, so the check for an
 * empty identifier sits in one place. A marker read from JSON gets just the thumbnail's path;
 * thumbnailImage loads the picture later.
 */
#include "ZVKSceneChange.h"

#include "OrbiskCorvex/output/documents/ZVKOrbiskDocumentPath.h"
#include "_ZVKTrackJson.h"
#include "platform/media/ImageFileReader.h"

#include <functional>

ZVKSceneChange::ZVKSceneChange(Private, std::string identifier, Type type, double time,
    std::optional<std::string> title, std::optional<std::string> descr, QImage thumbnailImage)
    : m_identifier(std::move(identifier))
    , m_type(type <= 1 ? 1 : type)
    , m_time(time)
    , m_title(std::move(title))
    , m_descr(std::move(descr))
    , m_thumbnailImage(std::move(thumbnailImage))
{
}

std::shared_ptr<ZVKSceneChange> ZVKSceneChange::newWithIdentifier(std::string identifier, Type type, double time,
    std::optional<std::string> title, std::optional<std::string> descr, QImage thumbnailImage)
{
    if (identifier.empty())
        return nullptr;
    return std::make_shared<ZVKSceneChange>(
        Private {}, std::move(identifier), type, time, std::move(title), std::move(descr), std::move(thumbnailImage));
}

std::shared_ptr<ZVKSceneChange> ZVKSceneChange::newWithInfo(
    const platform::json::OrderedJson& info, const std::string& basePath)
{
    if (!info.is_object())
        return nullptr;
    auto identifier = _ZVKTrackJson::string(info, "id");
    const auto time = _ZVKTrackJson::number(info, "time");
    if (!identifier || !time)
        return nullptr;
    // An "id" that is present but empty passes the check above and gives null here, hence the test
    // of `change` below.
    auto change = newWithIdentifier(std::move(*identifier), typeWithString(_ZVKTrackJson::string(info, "type")), *time,
        _ZVKTrackJson::string(info, "title"), _ZVKTrackJson::string(info, "description"));
    // A thumbnail that would lie outside the document is left out.
    if (change) {
        if (const auto thumbnail = _ZVKTrackJson::string(info, "thumbnail"))
            change->m_thumbnailPath = ZVKOrbiskResolveDocumentPath(basePath, *thumbnail);
    }
    return change;
}

std::vector<std::shared_ptr<ZVKSceneChange>> ZVKSceneChange::newWithInfos(
    const platform::json::OrderedJson& infos, const std::string& basePath)
{
    std::vector<std::shared_ptr<ZVKSceneChange>> changes;
    if (!infos.is_array())
        return changes;
    // An entry that gives null is skipped: of three objects with the second lacking "time", the
    // first and third are returned.
    for (const auto& info : infos)
        if (auto change = newWithInfo(info, basePath))
            changes.push_back(std::move(change));
    return changes;
}

QImage ZVKSceneChange::thumbnailImage()
{
    // A loaded image is kept and returned by later calls. A failed read or decode leaves it null,
    // so the next call tries the path again.
    if (m_thumbnailImage.isNull() && m_thumbnailPath) {
        if (const auto bytes = ZVKOrbiskReadDocumentFile(*m_thumbnailPath, 64u << 20))
            m_thumbnailImage = platform::ImageFileReader::fromData(QByteArray(bytes->data(), qsizetype(bytes->size())));
    }
    return m_thumbnailImage;
}

// Replaces image and path together so that they stay a pair. A null image with a path makes the
// next thumbnailImage call load from that path.
void ZVKSceneChange::updateThumbnailImage(QImage image, std::optional<std::string> path)
{
    m_thumbnailImage = std::move(image);
    m_thumbnailPath = std::move(path);
}

std::shared_ptr<ZVKSceneChange> ZVKSceneChange::copy() const
{
    auto copied = newWithIdentifier(m_identifier, m_type, m_time, m_title, m_descr, m_thumbnailImage);
    // newWithIdentifier takes no path, so it is carried over here; otherwise the copy could not
    // load or serialize its thumbnail.
    copied->m_thumbnailPath = m_thumbnailPath;
    return copied;
}

std::size_t ZVKSceneChange::hash() const
{
    // Uses the identifier alone, as isEqualToSceneChange does, so equal markers hash alike even
    // when their times differ.
    return std::hash<std::string> {}(m_identifier);
}

platform::json::OrderedJson ZVKSceneChange::serialize() const
{
    platform::json::OrderedJson object { { "id", m_identifier }, { "time", m_time } };
    // The constructor keeps a type above 2 as given, but it has no text, so the key is left out.
    if (const auto type = stringWithType(m_type))
        object["type"] = *type;
    if (m_title)
        object["title"] = *m_title;
    if (m_descr)
        object["description"] = *m_descr;
    if (m_thumbnailPath)
        object["thumbnail"] = *m_thumbnailPath;
    return object;
}

ZVKSceneChange::Type ZVKSceneChange::typeWithString(const std::optional<std::string>& text)
{
    return text && *text == "chapter" ? 2 : 1;
}

std::optional<std::string> ZVKSceneChange::stringWithType(Type type)
{
    if (type == 1)
        return "scene";
    if (type == 2)
        return "chapter";
    return std::nullopt;
}
