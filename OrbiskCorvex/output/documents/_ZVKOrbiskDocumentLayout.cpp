/*
 * Lays a movie, its resources, actions, tracks and thumbnail out as one flat document folder, then
 * fills in the document object. run() keeps a fixed order: the movie moves first, because
 * writeTracks() takes missing scene pictures from the moved file, and the document object is set
 * last, so a failed or cancelled run leaves its fields alone. Paths added on the way are collected
 * in m_made, and removeWhatWasMade() deletes them; run() does not call it itself. A Failure pairs
 * the number of the failed step with an optional cause.
 */
#include "_ZVKOrbiskDocumentLayout.h"

#include "OrbiskCorvex/output/documents/ZVKOrbiskDocumentPath.h"
#include "OrbiskCorvex/output/export/_ZVKFileMove.h"
#include "OrbiskCorvex/output/tracks/ZVKSceneChangesTrack.h"
#include "OrbiskCorvex/output/tracks/ZVKTextTrack.h"
#include "OrbiskCorvex/output/zip/_ZVKEntryNames.h"
#include "platform/core/AtomicFile.h"
#include "platform/engine/FrameExtractor.h"

#include <QBuffer>
#include <QUuid>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const char kDomain[] = "ZVKOrbiskCreatorErrorDomain";

// Builds the cause carried by a Failure. Its own code is a fixed -1, since the number that tells
// the steps apart sits in the Failure.
ZVKErrorRef causeWithText(const std::string& text)
{
    ZVKDictionary userInfo;
    userInfo.set("NSLocalizedDescriptionKey", text);
    return std::make_shared<ZVKError>(kDomain, -1, text, std::move(userInfo));
}

// realpath() needs an existing path, so a missing file gives nothing. Links and ".." are resolved
// in the result, which isBelow() relies on because it compares plain text.
std::optional<std::string> canonical(const std::string& path)
{
    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved))
        return std::nullopt;
    return std::string(resolved);
}

// Both paths must be canonical. The slash check keeps out siblings that share a prefix: with root
// "/a/b", "/a/b/c" passes, but "/a/bc" has 'c' at index 4 and fails. The root itself does not
// count as below, except when it is "/".
bool isBelow(const std::string& path, const std::string& root)
{
    if (root == "/")
        return true;
    return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

// lstat() does not follow links, so a dangling link also counts as existing and its name as taken.
bool exists(const std::string& path)
{
    struct stat status { };
    return ::lstat(path.c_str(), &status) == 0;
}

// Empty bytes mean the image could not be encoded; callers test for that before writing.
QByteArray pngOf(const QImage& image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG"))
        return {};
    return bytes;
}

std::string upperUuid()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
}

// Copies a regular file into a new file that must not exist yet, written beside it and renamed
// into place whole; a failed copy leaves nothing.
bool copyInto(const std::string& from, const std::string& to, std::string& error)
{
    // The caller passes a resolved path, so a link in the last place appeared after that check;
    // O_NOFOLLOW makes the open fail then.
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) {
        error = "Cannot read " + from + ": " + std::strerror(errno);
        return false;
    }
    auto out = platform::PartialFile::create(to, 0644);
    if (!out) {
        error = out.error();
        ::close(in);
        return false;
    }
    bool copied = true;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t got = ::read(in, buffer, sizeof buffer);
        if (got == 0)
            break;
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 || !out.value().write(std::string_view(buffer, std::size_t(got)))) {
            copied = false;
            break;
        }
    }
    ::close(in);
    if (!copied) {
        error = "Cannot copy " + from + " to " + to;
        return false;
    }
    // With keep, a file already at the target is not replaced. A resource called "video.mp4" fails
    // here, as run() has already put the movie there.
    if (const auto committed = out.value().commit(platform::ExistingTarget::keep); !committed) {
        error = committed.error();
        return false;
    }
    return true;
}

} // namespace

_ZVKOrbiskDocumentLayout::_ZVKOrbiskDocumentLayout(Input input)
    : m_input(std::move(input))
{
}

void _ZVKOrbiskDocumentLayout::noteMade(const std::string& path)
{
    m_made.push_back(path);
}

// Goes backwards, so files go before the folder that run() noted first, which is then removed with
// whatever is left in it. symlink_status() keeps a link to a folder from being followed. Errors
// are ignored, and clearing the list makes a second call harmless.
void _ZVKOrbiskDocumentLayout::removeWhatWasMade()
{
    for (auto it = m_made.rbegin(); it != m_made.rend(); ++it) {
        std::error_code ignored;
        if (fs::is_directory(fs::symlink_status(*it, ignored)))
            fs::remove_all(*it, ignored);
        else
            fs::remove(*it, ignored);
    }
    m_made.clear();
}

// An absolute name is taken as it is and a relative one is joined to destinationPath; without a
// destination a relative name finds nothing. The result is the canonical path of a regular file
// below one of the roots, so a link or ".." leading outside them is refused, and an empty root
// list refuses everything.
std::optional<std::string> _ZVKOrbiskDocumentLayout::resolveResource(
    const std::string& name, const std::optional<std::string>& destinationPath, const std::vector<std::string>& roots)
{
    std::vector<std::string> candidates;
    if (!name.empty() && name.front() == '/')
        candidates.push_back(name);
    else if (destinationPath && !destinationPath->empty() && !name.empty())
        candidates.push_back((fs::path(*destinationPath) / name).string());
    for (const std::string& candidate : candidates) {
        const auto path = canonical(candidate);
        struct stat status { };
        if (!path || ::stat(path->c_str(), &status) != 0 || !S_ISREG(status.st_mode))
            continue;
        for (const std::string& root : roots) {
            const auto base = canonical(root);
            if (base && isBelow(*path, *base))
                return path;
        }
    }
    return std::nullopt;
}

// A file that was there before is overwritten but not noted, so removeWhatWasMade() will not
// delete it.
bool _ZVKOrbiskDocumentLayout::writeFile(const std::string& name, const std::string& bytes)
{
    const std::string path = (fs::path(m_input.workingFolder) / name).string();
    const bool existed = exists(path);
    if (!platform::writeFileAtomically(path, bytes))
        return false;
    if (!existed)
        noteMade(path);
    return true;
}

// Fills names with plain file names after copying, but with full canonical paths when copying is
// disabled. Resources that do not resolve are skipped without a failure.
std::optional<_ZVKOrbiskDocumentLayout::Failure> _ZVKOrbiskDocumentLayout::copyResources(
    std::set<std::string>& names, const std::function<void(float)>& progress)
{
    std::vector<std::string> found;
    std::set<std::string> seen;
    for (const std::string& resource : m_input.resources) {
        const auto path = resolveResource(resource, m_input.destinationPath, m_input.resourceRoots);
        // Duplicates are judged by canonical path, so one file listed twice is copied once and
        // does not trip the name clash check below.
        if (path && seen.insert(*path).second)
            found.push_back(*path);
    }
    if (m_input.copyResourcesDisabled) {
        names.insert(found.begin(), found.end());
        return std::nullopt;
    }
    if (found.empty()) {
        if (progress)
            progress(1.0f);
        return std::nullopt;
    }
    // Documents are flat: two files of one name cannot both be in it.
    std::map<std::string, std::string> byName;
    // All names are checked before the first copy, so a clash or an unusable name fails with
    // nothing copied yet.
    for (const std::string& path : found) {
        const std::string name = fs::path(path).filename().string();
        if (!_ZVKEntryNames::isSafeEntryName(name))
            return Failure { 5, causeWithText("The resource name of " + path + " cannot be used in a document") };
        const auto [it, inserted] = byName.emplace(name, path);
        if (!inserted)
            return Failure { 5, causeWithText("Two resources are named " + name + ": " + it->second + " and " + path) };
    }
    for (std::size_t i = 0; i < found.size(); ++i) {
        const std::string name = fs::path(found[i]).filename().string();
        const std::string destination = (fs::path(m_input.workingFolder) / name).string();
        std::string error;
        if (!copyInto(found[i], destination, error))
            return Failure { 5, causeWithText(error) };
        noteMade(destination);
        names.insert(name);
        // Counts files, not bytes: with four files the reports are 0.25, 0.5, 0.75 and 1.
        if (progress)
            progress(float(i + 1) / float(found.size()));
    }
    return std::nullopt;
}

// Writes one file per track, skipping null entries and stopping at the first failure. Needs
// video.mp4 in the working folder when a scene change has no picture yet.
std::optional<_ZVKOrbiskDocumentLayout::Failure> _ZVKOrbiskDocumentLayout::writeTracks()
{
    std::unique_ptr<platform::FrameExtractor> frames;
    for (const auto& track : m_input.orbiskTracks) {
        if (!track)
            continue;
        std::string fileName;
        switch (track->type()) {
        case ZVKOrbiskTrackTypeSceneChanges: {
            const auto scenes = std::dynamic_pointer_cast<ZVKSceneChangesTrack>(track);
            for (const auto& change : scenes ? scenes->sceneChanges() : ZVKSceneChangesTrack::SceneChanges {}) {
                if (!change || !change->thumbnailImage().isNull())
                    continue;
                // Opened at the first missing picture and reused for later ones, so tracks that
                // bring all their pictures never open the movie.
                if (!frames)
                    frames = platform::FrameExtractor::open((fs::path(m_input.workingFolder) / "video.mp4").string());
                const auto frame
                    = frames ? frames->frameAt(platform::MediaTime::fromSeconds(change->time(), 600)) : std::nullopt;
                if (!frame || !frame->image)
                    return Failure { 8, causeWithText("Cannot take the picture at " + std::to_string(change->time())) };
                const auto& buffer = frame->image;
                // The inner QImage only wraps the frame's memory; the conversion makes a copy with
                // its own pixels, which the scene change can keep after the frame is gone.
                const QImage image = QImage(buffer->baseAddress(), buffer->width(), buffer->height(),
                    buffer->bytesPerRow(), QImage::Format_ARGB32_Premultiplied)
                                         .convertToFormat(QImage::Format_RGB32);
                const std::string name = upperUuid() + ".png";
                const QByteArray png = pngOf(image);
                if (png.isEmpty() || !writeFile(name, std::string(png.constData(), std::size_t(png.size()))))
                    return Failure { 8, nullptr };
                // Must happen before serialize() below, so that the track is written with its new
                // picture already set.
                change->updateThumbnailImage(image, std::string(kPerformanceBaseURL) + "/" + name);
            }
            fileName = "scene_changes.json";
            break;
        }
        case ZVKOrbiskTrackTypeTranscription:
            fileName = "transcription.json";
            break;
        case ZVKOrbiskTrackTypeTranslation: {
            const auto text = std::dynamic_pointer_cast<ZVKTextTrack>(track);
            // A language of "de" gives "de.json".
            fileName = text && text->language() ? *text->language() + ".json" : std::string();
            // The language comes from outside: it must stay one name inside the folder.
            if (!_ZVKEntryNames::isSafeEntryName(fileName))
                return Failure { 7, causeWithText("A translation track needs a language that names a file") };
            break;
        }
        default:
            return Failure { 7, nullptr };
        }
        const auto serialized = track->serialize();
        if (!serialized || !writeFile(fileName, *serialized))
            return Failure { 7, causeWithText("Cannot write " + fileName) };
    }
    return std::nullopt;
}

// An empty result means success or a cancel, so the caller has to read the cancelled flag to tell
// them apart. The flag is checked between steps, not within them, and no longer once the thumbnail
// step begins.
std::optional<_ZVKOrbiskDocumentLayout::Failure> _ZVKOrbiskDocumentLayout::run(
    const std::function<void(float)>& copyProgress, const std::atomic<bool>& cancelled)
{
    const std::string& folder = m_input.workingFolder;
    if (m_input.makeWorkingFolder) {
        // mkdir() fails on an existing path and makes no parents, so success proves the folder is
        // new and may be deleted whole on removal.
        if (::mkdir(folder.c_str(), 0700) != 0)
            return Failure { 6, causeWithText("Cannot make " + folder + ": " + std::strerror(errno)) };
        noteMade(folder);
    } else {
        // The caller's folder: what a creation that died in it left half-written goes first.
        platform::sweepPartials(folder);
    }
    if (cancelled.load())
        return std::nullopt;

    // An earlier document's movie in the caller's folder is not replaced.
    const std::string video = (fs::path(folder) / "video.mp4").string();
    if (exists(video))
        return Failure { 4, causeWithText(video + " exists") };
    // Noted only after the move succeeded, so removal never targets a video.mp4 that this run did
    // not place.
    std::string moveError;
    if (!_ZVKFileMove::moveItem(m_input.moviePath, video, &moveError))
        return Failure { 4, causeWithText(moveError) };
    noteMade(video);
    if (cancelled.load())
        return std::nullopt;

    std::set<std::string> resourceNames;
    if (auto failure = copyResources(resourceNames, copyProgress))
        return failure;
    if (cancelled.load())
        return std::nullopt;

    if (m_input.actionsStream) {
        const std::string text = m_input.actionsStream->serializeToString();
        if (!writeFile("actions.xml", text))
            return Failure { 6, causeWithText("Cannot write actions.xml") };
    }
    if (cancelled.load())
        return std::nullopt;

    if (auto failure = writeTracks())
        return failure;
    if (cancelled.load())
        return std::nullopt;

    // Stays empty when there is no image or it could not be written, and is passed on as such.
    std::string thumbnailName;
    if (!m_input.thumbnailImage.isNull()) {
        const QByteArray png = pngOf(m_input.thumbnailImage);
        // A thumbnail that cannot be written is left out.
        if (!png.isEmpty() && writeFile("OrbiskThumbnail.png", std::string(png.constData(), std::size_t(png.size()))))
            thumbnailName = "OrbiskThumbnail.png";
    }

    ZVKOrbisk& orbisk = *m_input.orbisk;
    orbisk.setBasePath(folder);
    orbisk.setVideoFileName("video.mp4");
    orbisk.setThumbnailFileName(thumbnailName);
    orbisk.setResourcesNames(resourceNames);
    orbisk.setDuration(m_input.duration);
    // The cast drops fractions: a width of 1279.5 is stored as 1279.
    orbisk.setWidth(std::int64_t(m_input.naturalSize.width));
    orbisk.setHeight(std::int64_t(m_input.naturalSize.height));
    orbisk.setActionsStreamFileName("actions.xml");
    return std::nullopt;
}
