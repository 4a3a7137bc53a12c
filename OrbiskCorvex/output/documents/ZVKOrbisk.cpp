/*
 * Reads a document's info file into an object, writes the object back as XML, and lists the files
 * an archive of it must hold. Reading reduces the file names it is given to bare names, and
 * joined() puts them back under the base path when a path is needed. The base path also selects
 * the written form: the placeholder folder gives archive paths and a private temporary folder,
 * another value gives real paths in that folder. An info file must have been generated before
 * _resourcesPaths() can answer, because its path is one of the required entries.
 */
#include "ZVKOrbisk.h"

#include "OrbiskCorvex/output/actions/ZVKActionsStream.h"
#include "OrbiskCorvex/output/documents/ZVKOrbiskDocumentPath.h"
#include "OrbiskCorvex/output/documents/ZVKOrbiskLookup.h"
#include "OrbiskCorvex/output/tracks/ZVKSceneChange.h"
#include "OrbiskCorvex/output/xml/ZVKCDATA.h"
#include "OrbiskCorvex/output/xml/ZVKXMLDictionaryReader.h"
#include "OrbiskCorvex/output/xml/ZVKXMLWithCDATA.h"
#include "OrbiskCorvex/output/zip/_ZVKEntryNames.h"
#include "platform/core/AtomicFile.h"
#include "platform/core/JsonText.h"
#include "platform/core/OrderedJson.h"

#include <cmath>
#include <filesystem>

#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

// The trailing slash matters: the base path is compared with this exact string to recognise the
// archive form, and the same string is what _removeRelativeServerPathForPath cuts out.
const std::string kPlaceholderFolder = std::string(kPerformanceBaseURL) + "/";

// stat follows symbolic links, so a link to a file counts as a file, and so does whatever else
// exists and is not a directory.
bool isFile(const std::string& path)
{
    struct stat info;
    return !path.empty() && ::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

// A name the info file gives, as one component of the folder that holds it.
std::optional<std::string> documentName(const std::string& folder, const std::optional<std::string>& text)
{
    if (!text)
        return std::nullopt;
    // Without a folder the name is resolved against the root, so a dictionary that came with no
    // base path goes through the same check.
    const auto path = ZVKOrbiskResolveDocumentPath(folder.empty() ? "/" : folder, *text);
    if (!path)
        return std::nullopt;
    // Only the last component is kept, since the document folder is flat: a path ending in
    // "/doc/video.mp4" becomes "video.mp4", and joined() adds the current base path later.
    return fs::path(*path).filename().string();
}

// Stored coordinates pass through single precision, as they always have.
[[gnu::noinline]] double singlePrecision(double value)
{
    // The volatile variable forces a real store as a float, so the compiler cannot carry the wider
    // value through. For example, 0.1 comes back as about 0.1000000015.
    const volatile float narrowed = static_cast<float>(value);
    return narrowed;
}

// A side of the picture in pixels; a value that is no such number leaves it unset.
std::optional<std::int64_t> pictureSide(const ZVKValue& object)
{
    const auto number = ZVKNumberFromObject(object);
    // The range test is negated so that a NaN, for which both comparisons are false, is refused as
    // well. The upper bound also keeps the conversion below defined; a fraction is cut off, so
    // 640.9 gives 640.
    if (!number || !(*number >= 0 && *number <= std::numeric_limits<std::int32_t>::max()))
        return std::nullopt;
    return std::int64_t(*number);
}

// Builds a node in the shape the XML writer takes, with attributes under a key of their own. The
// reader's dictionaries differ: there an attribute sits beside the text with an underscore before
// its name, as in "_width".
ZVKDictionary element(ZVKDictionary attributes, std::string text)
{
    ZVKDictionary node;
    node.set(kZVKXMLAttributesKey, std::move(attributes));
    node.set(kZVKXMLTextKey, std::move(text));
    return node;
}

} // namespace

ZVKOrbisk::ZVKOrbisk(Private) { }

// Defined here and not in the header because the unique_ptr member needs the complete
// PartialFolder type to destroy it.
ZVKOrbisk::~ZVKOrbisk()
{
    removeTemporaryInfoFolder();
}

void ZVKOrbisk::removeTemporaryInfoFolder()
{
    m_temporaryInfoFolder.reset();
}

std::shared_ptr<ZVKOrbisk> ZVKOrbisk::create(std::optional<std::string> title, std::optional<std::string> description,
    std::optional<Location> location, std::vector<std::string> tags, TracksInfos tracksInfos)
{
    // An empty title is accepted and only an absent one is refused; the creator relies on this for
    // documents without metadata.
    if (!title)
        return nullptr;
    auto orbisk = std::make_shared<ZVKOrbisk>(Private {});
    orbisk->m_title = std::move(title);
    orbisk->m_descr = std::move(description);
    orbisk->m_location = location;
    orbisk->m_tags = std::move(tags);
    orbisk->m_tracksInfos = std::move(tracksInfos);
    return orbisk;
}

std::shared_ptr<ZVKOrbisk> ZVKOrbisk::createWithOrbiskDirectory(const std::string& folder)
{
    const auto path = ZVKOrbiskResolveDocumentPath(folder, kMetadataFileFullName);
    const auto text = path ? ZVKOrbiskReadDocumentFile(*path, 16u << 20) : std::nullopt;
    if (!text)
        return nullptr;
    const auto info = ZVKXMLDictionaryReader::dictionaryWithXMLString(*text);
    if (!info)
        return nullptr;
    return createWithInfoDictionary(*info, folder);
}

// The actions name, the video name and the duration are required, and a failed check returns null
// and drops the half-filled object. Metadata is optional: unlike create(), this accepts a document
// without a title.
std::shared_ptr<ZVKOrbisk> ZVKOrbisk::createWithInfoDictionary(const ZVKDictionary& info, const std::string& basePath)
{
    auto orbisk = std::make_shared<ZVKOrbisk>(Private {});
    orbisk->m_basePath = basePath;

    if (const ZVKDictionary* meta = ZVKDictionaryFromObject(info.value("meta"))) {
        if (auto title = ZVKStringFromObject(meta->value("name")))
            orbisk->m_title = std::move(title);
        orbisk->m_descr = ZVKStringFromObject(meta->value("description"));
        if (const ZVKDictionary* location = ZVKDictionaryFromObject(meta->value("location"))) {
            // Both coordinates must be present and in range, or the location stays unset. A NaN
            // fails the comparisons, and the range is checked before the values are narrowed.
            const auto latitude = ZVKNumberFromObject(location->value("lat"));
            const auto longitude = ZVKNumberFromObject(location->value("long"));
            // A place on Earth or none.
            if (latitude && longitude && std::fabs(*latitude) <= 90 && std::fabs(*longitude) <= 180)
                orbisk->m_location = Location { singlePrecision(*latitude), singlePrecision(*longitude) };
        }
        if (const ZVKDictionary* tags = ZVKDictionaryFromObject(meta->value("tags"))) {
            // Several tags arrive as an array and a lone one as a plain value, so the lone one is
            // wrapped to share the loop. Entries that give no string are passed over.
            const ZVKValue& list = tags->value("t");
            const ZVKValue::Array single { list };
            for (const ZVKValue& tag : list.toArray() ? *list.toArray() : single)
                if (auto text = ZVKStringFromObject(tag))
                    orbisk->m_tags.push_back(std::move(*text));
        }
    }

    const auto actions = documentName(basePath, ZVKStringFromObject(info.value("actions")));
    if (!actions)
        return nullptr;
    orbisk->m_actionsStreamFileName = *actions;
    // The thumbnail may be left out, but one that is named has to resolve, or the document is
    // refused.
    if (info.contains("thumbnail")) {
        const auto thumbnail = documentName(basePath, ZVKStringFromObject(info.value("thumbnail")));
        if (!thumbnail)
            return nullptr;
        orbisk->m_thumbnailFileName = *thumbnail;
    }

    const ZVKDictionary* video = ZVKDictionaryFromObject(info.value("video"));
    if (!video)
        return nullptr;
    const auto videoName = documentName(basePath, ZVKStringFromObject(video->value(kZVKXMLTextKey)));
    if (!videoName)
        return nullptr;
    orbisk->m_videoFileName = *videoName;
    // When the width or height is unusable, the field keeps kNotFound and the document still
    // loads.
    if (const auto width = pictureSide(video->value("_width")))
        orbisk->m_width = *width;
    if (const auto height = pictureSide(video->value("_height")))
        orbisk->m_height = *height;
    // A length of time: a number that is not negative.
    const auto duration = ZVKDecimalNumberFromObject(video->value("_duration"));
    if (!duration || !(*duration >= 0))
        return nullptr;
    // Seconds in single precision times 10^9, truncated: 60 s reads as 60.000002048 s.
    const float nanoseconds = float(*duration) * 1000000000.0f;
    // The bounds keep the conversion to a 64-bit integer defined, as its largest value is about
    // 9.22e18. They allow roughly 291 years in nanoseconds, and an infinite or NaN value fails
    // them.
    if (!(nanoseconds > -9.2e18f && nanoseconds < 9.2e18f))
        return nullptr;
    orbisk->m_duration = platform::MediaTime::make(std::int64_t(nanoseconds), 1000000000);

    if (const ZVKDictionary* tracks = ZVKDictionaryFromObject(info.value("tracks"))) {
        // As with tags, a single track is a plain value and several are an array.
        const ZVKValue& list = tracks->value("track");
        const ZVKValue::Array single { list };
        for (const ZVKValue& track : list.toArray() ? *list.toArray() : single) {
            const ZVKDictionary* node = track.toDictionary();
            if (!node)
                continue;
            // An unknown track type is skipped, so the rest of the document still loads. A known
            // type with an unusable file name refuses the document instead.
            const auto type = ZVKStringFromObject(node->value("_type"));
            ZVKOrbiskTrackType kind = ZVKOrbiskTrackTypeNone;
            if (type == "scene_changes")
                kind = ZVKOrbiskTrackTypeSceneChanges;
            else if (type == "transcription")
                kind = ZVKOrbiskTrackTypeTranscription;
            else if (type == "translation")
                kind = ZVKOrbiskTrackTypeTranslation;
            else
                continue;
            const auto fileName = documentName(basePath, ZVKStringFromObject(node->value(kZVKXMLTextKey)));
            if (!fileName)
                return nullptr;
            auto descriptor = ZVKOrbiskTrackInfo::newWithType(kind, fileName, ZVKStringFromObject(node->value("_id")));
            if (kind == ZVKOrbiskTrackTypeTranslation) {
                // The language names the track's file: it must stay one name inside the folder.
                const auto language = ZVKStringFromObject(node->value("_lang"));
                // The check covers the full name, "en.json" for the language "en", because
                // dictRepresentation and _resourcesPaths build that same name from the language.
                if (language && !_ZVKEntryNames::isSafeEntryName(*language + ".json"))
                    return nullptr;
                descriptor->setLanguage(language);
                descriptor->setOriginalTrackId(ZVKStringFromObject(node->value("_orig_track_id")));
            }
            orbisk->m_tracksInfos.push_back(std::move(descriptor));
        }
    }

    // An unreadable actions stream only leaves the resource names unknown.
    if (const auto text = ZVKOrbiskReadDocumentFile(orbisk->actionsStreamFilePath())) {
        // If nothing is set here, resourcesFilesPaths gives an empty set and _resourcesPaths adds
        // no resources.
        if (const auto stream = ZVKActionsStream::deserializeFromActionsStreamString(*text, basePath))
            orbisk->m_resourcesNames = stream->filesResourcesNames();
    }
    return orbisk;
}

// An unset name gives an empty path and not the folder itself, which lets callers tell that the
// file is missing. Names are expected to be relative, since joining an absolute path replaces the
// base.
std::string ZVKOrbisk::joined(const std::string& name) const
{
    if (name.empty())
        return {};
    return m_basePath.empty() ? name : (fs::path(m_basePath) / name).string();
}

std::string ZVKOrbisk::_removeRelativeServerPathForPath(const std::string& path)
{
    std::string result = path;
    // The search restarts from the beginning after a removal, so a placeholder formed by the two
    // sides closing up is removed too. The string gets shorter on every pass, so the loop ends.
    for (std::size_t at; (at = result.find(kPlaceholderFolder)) != std::string::npos;)
        result.erase(at, kPlaceholderFolder.size());
    return result;
}

// Without a base path the names are returned as they stand. Otherwise a name that does not resolve
// inside the folder is left out and the others are kept.
std::set<std::string> ZVKOrbisk::resourcesFilesPaths() const
{
    std::set<std::string> paths;
    if (!m_resourcesNames)
        return paths;
    for (const std::string& name : *m_resourcesNames) {
        if (m_basePath.empty()) {
            paths.insert(name);
            continue;
        }
        // Only names that stay inside the document.
        if (const auto path = ZVKOrbiskResolveDocumentPath(m_basePath, name))
            paths.insert(*path);
    }
    return paths;
}

// Paths come from joined(), so the current base path decides whether they are real or start with
// the placeholder. Fields that are unset are left out, so they read back as unset.
ZVKDictionary ZVKOrbisk::dictRepresentation() const
{
    ZVKDictionary meta;
    // CDATA lets characters such as "<" and "&" stand in the text without being read as markup.
    if (m_title)
        meta.set("name", ZVKCDATA(*m_title, true).cdataString());
    if (m_descr)
        meta.set("description", ZVKCDATA(*m_descr, true).cdataString());
    if (!m_tags.empty()) {
        ZVKValue::Array tags(m_tags.begin(), m_tags.end());
        meta.set("tags", ZVKDictionary { { "t", std::move(tags) } });
    }
    if (m_location)
        meta.set("location", ZVKDictionary { { "lat", m_location->latitude }, { "long", m_location->longitude } });

    ZVKDictionary info;
    info.set("meta", std::move(meta));
    if (!m_actionsStreamFileName.empty())
        info.set("actions", actionsStreamFilePath());
    if (!m_thumbnailFileName.empty())
        info.set("thumbnail", thumbnailFilePath());
    if (!m_videoFileName.empty()) {
        // kNotFound marks an unset side and must not reach the file. A width of 640, no height and
        // a duration of 12.5 s give just the width and duration attributes.
        ZVKDictionary attributes;
        if (m_width != kNotFound)
            attributes.set("width", m_width);
        if (m_height != kNotFound)
            attributes.set("height", m_height);
        // An indefinite duration is left out, while another value that is not numeric is written
        // as 0.
        if (!m_duration.isIndefinite())
            attributes.set("duration", m_duration.isNumeric() ? m_duration.seconds() : 0.0);
        if (attributes.empty())
            info.set("video", videoFilePath());
        else
            info.set("video", element(std::move(attributes), videoFilePath()));
    }
    if (!m_tracksInfos.empty()) {
        ZVKValue::Array tracks;
        for (const auto& descriptor : m_tracksInfos) {
            // A track that cannot be described ends the list, so the order of the tracks decides
            // which ones are written.
            if (!descriptor || descriptor->identifier().empty())
                break;
            ZVKDictionary attributes { { "id", descriptor->identifier() } };
            std::string file;
            if (descriptor->type() == ZVKOrbiskTrackTypeSceneChanges) {
                attributes.set("type", "scene_changes");
                // The fallback names here must match those in _resourcesPaths, or the info file
                // would name a track file the archive does not hold.
                file = descriptor->fileName().value_or("scene_changes.json");
            } else if (descriptor->type() == ZVKOrbiskTrackTypeTranscription) {
                attributes.set("type", "transcription");
                file = descriptor->fileName().value_or("transcription.json");
            } else if (descriptor->type() == ZVKOrbiskTrackTypeTranslation) {
                if (!descriptor->language() || !descriptor->originalTrackId())
                    break;
                attributes.set("lang", *descriptor->language());
                attributes.set("orig_track_id", *descriptor->originalTrackId());
                attributes.set("type", "translation");
                // The language decides this file name; a file name set on the descriptor is not
                // used for a translation.
                file = *descriptor->language() + ".json";
            } else {
                break;
            }
            tracks.push_back(element(std::move(attributes), joined(file)));
        }
        info.set("tracks", ZVKDictionary { { "track", std::move(tracks) } });
    }
    return info;
}

// Picks the folder, removes the info file written before, writes the new one and only then records
// it. In the archive form, a failure on the way destroys the local folder handle.
bool ZVKOrbisk::generateDefaultInfoXMLFile()
{
    std::string folder = m_basePath;
    // No caller learns of a folder made for a write that failed: it goes with this object.
    std::unique_ptr<platform::PartialFolder> madeFolder;
    if (m_basePath == kPlaceholderFolder) {
        std::error_code error;
        const std::string temporary = fs::temp_directory_path(error).string();
        // Folders left behind by processes that died are cleared before a new one is made.
        platform::sweepPartials(temporary);
        auto made = platform::PartialFolder::create((fs::path(temporary) / "ZVKOrbiskInfo").string());
        if (error || !made)
            return false;
        madeFolder = std::make_unique<platform::PartialFolder>(std::move(made.value()));
        folder = madeFolder->path();
    }
    // A file that has already gone is no obstacle, but one that cannot be removed stops the call
    // before anything new is written.
    if (!m_infoXMLFilePath.empty() && isFile(m_infoXMLFilePath)) {
        std::error_code error;
        if (!fs::remove(m_infoXMLFilePath, error))
            return false;
    }
    // The root element is added here because dictRepresentation returns just its content, the
    // level at which createWithInfoDictionary reads.
    const std::string text = ZVKInnerXMLWithCDATA(ZVKDictionary { { "performance", dictRepresentation() } });
    const std::string path = (fs::path(folder) / kMetadataFileFullName).string();
    if (!platform::writeFileAtomically(path, text))
        return false;
    // The path and folder are replaced together after a successful write. In the folder form
    // madeFolder is null, so the assignment below simply releases an earlier temporary folder.
    m_infoXMLFilePath = path;
    // The previous archive-form file is replaced: its folder goes with it.
    m_temporaryInfoFolder = std::move(madeFolder);
    return true;
}

// The base path is swapped for the length of the call because it steers both the choice of folder
// and the paths inside the XML. It is put back whether or not the write succeeds, and no other
// thread may use the object meanwhile.
bool ZVKOrbisk::generateInfoXMLForVXAFile()
{
    const std::string kept = m_basePath;
    m_basePath = kPlaceholderFolder;
    const bool written = generateDefaultInfoXMLFile();
    m_basePath = kept;
    return written;
}

std::optional<std::vector<std::string>> ZVKOrbisk::_resourcesPaths() const
{
    // Every file is taken from inside the document folder: a name that would leave it (a received
    // document's translation language, say) refuses the whole list.
    bool inside = true;
    // Once a name is empty or fails to resolve, the flag stays false for the rest of the call, so
    // it can be tested after several lookups.
    const auto resolved = [&](const std::string& name) {
        const auto path = name.empty() ? std::nullopt : ZVKOrbiskResolveDocumentPath(m_basePath, name);
        inside = inside && path.has_value();
        return path.value_or(std::string());
    };
    // These four are required. The info file's path is taken unresolved because the archive form
    // keeps that file in a temporary folder outside the document.
    std::vector<std::string> paths = { resolved(m_videoFileName), resolved(m_actionsStreamFileName),
        resolved(m_thumbnailFileName), m_infoXMLFilePath };
    for (const std::string& path : paths)
        if (!inside || path.empty())
            return std::nullopt;

    if (m_resourcesNames) {
        // Full paths are what a creator that did not copy the resources leaves; a document read
        // from a folder has plain names, which are never looked up in the working directory.
        bool named = false;
        // One absolute name that is an existing file is enough to have the absolute names taken as
        // they stand.
        for (const std::string& name : *m_resourcesNames)
            named = named || (name.starts_with('/') && isFile(name));
        // The set merges resources that lead to the same path, so none of them is listed twice.
        // Names that do not resolve are left out without refusing the list.
        std::set<std::string> resources;
        for (const std::string& name : *m_resourcesNames) {
            if (named && name.starts_with('/'))
                resources.insert(name);
            else if (const auto path = ZVKOrbiskResolveDocumentPath(m_basePath, name))
                resources.insert(*path);
        }
        for (const std::string& path : resources)
            paths.push_back(path);
    }

    for (const auto& descriptor : m_tracksInfos) {
        if (!descriptor)
            continue;
        switch (descriptor->type()) {
        case ZVKOrbiskTrackTypeSceneChanges: {
            const std::string file = resolved(descriptor->fileName().value_or("scene_changes.json"));
            if (!inside)
                return std::nullopt;
            paths.push_back(file);
            // A track file that cannot be read or parsed stays in the list; it just adds no
            // thumbnails.
            const auto text = ZVKOrbiskReadDocumentFile(file);
            const auto json = text ? platform::json::parseOrDiscardedAs<platform::json::OrderedJson>(*text)
                                   : platform::json::OrderedJson();
            if (json.is_object() && json.contains("scene_changes")) {
                // Thumbnail paths are resolved inside the folder as they are read.
                for (const auto& change : ZVKSceneChange::newWithInfos(json["scene_changes"], m_basePath)) {
                    if (!change->thumbnailPath())
                        continue;
                    paths.push_back(*change->thumbnailPath());
                }
            }
            break;
        }
        case ZVKOrbiskTrackTypeTranscription:
            paths.push_back(resolved(descriptor->fileName().value_or("transcription.json")));
            break;
        case ZVKOrbiskTrackTypeTranslation:
            // A translation without a language has no file name, so the list ends here with what
            // has been gathered.
            if (!descriptor->language())
                return paths;
            paths.push_back(resolved(*descriptor->language() + ".json"));
            break;
        default:
            break;
        }
        // Covers the names resolved in the transcription and translation cases; the scene-change
        // case tests the flag earlier because it goes on to read the file.
        if (!inside)
            return std::nullopt;
    }
    return paths;
}
