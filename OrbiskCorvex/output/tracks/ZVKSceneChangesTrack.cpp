/*
 * Keeps a list of markers and converts it to and from a JSON object with a "scene_changes" array.
 * Loading starts in deserializeWithInfo, which checks the info, reads the file it names and passes
 * the text to readFromString. Markers enter the list through addSceneChange, which drops nulls, so
 * removing and serializing can dereference the held pointers unchecked.
 */
#include "ZVKSceneChangesTrack.h"

#include "OrbiskCorvex/output/documents/ZVKOrbiskDocumentPath.h"
#include "_ZVKTrackJson.h"

#include <algorithm>

ZVKSceneChangesTrack::ZVKSceneChangesTrack(Private, std::shared_ptr<ZVKOrbiskTrackInfo> info)
    : m_info(std::move(info))
{
}

std::shared_ptr<ZVKSceneChangesTrack> ZVKSceneChangesTrack::newWithInfo(std::shared_ptr<ZVKOrbiskTrackInfo> info)
{
    // A missing info is accepted; only one that is present with another type is refused.
    if (info && info->type() != ZVKOrbiskTrackTypeSceneChanges)
        return nullptr;
    return std::make_shared<ZVKSceneChangesTrack>(Private {}, std::move(info));
}

void ZVKSceneChangesTrack::addSceneChange(std::shared_ptr<ZVKSceneChange> sceneChange)
{
    if (sceneChange)
        m_sceneChanges.push_back(std::move(sceneChange));
}

void ZVKSceneChangesTrack::removeSceneChange(const std::shared_ptr<ZVKSceneChange>& sceneChange)
{
    // Identifiers decide, and addSceneChange accepts duplicates, so one call can remove several
    // markers.
    if (sceneChange)
        std::erase_if(m_sceneChanges, [&](const auto& held) { return held->isEqualToSceneChange(*sceneChange); });
}

void ZVKSceneChangesTrack::addSceneChanges(const SceneChanges& sceneChanges)
{
    for (const auto& sceneChange : sceneChanges)
        addSceneChange(sceneChange);
}

void ZVKSceneChangesTrack::removeSceneChanges(const SceneChanges& sceneChanges)
{
    for (const auto& sceneChange : sceneChanges)
        removeSceneChange(sceneChange);
}

std::optional<std::string> ZVKSceneChangesTrack::serialize() const
{
    auto changes = _ZVKTrackJson::Json::array();
    for (const auto& sceneChange : m_sceneChanges)
        changes.push_back(sceneChange->serialize());
    return _ZVKTrackJson::pretty(_ZVKTrackJson::Json { { "scene_changes", std::move(changes) } });
}

void ZVKSceneChangesTrack::readFromString(const std::string& text, const std::string& basePath)
{
    // Markers are added to those already held; text that does not parse or lacks the key leaves
    // the track as it was.
    const auto object = _ZVKTrackJson::parseObject(text);
    if (!object)
        return;
    const auto changes = object->find("scene_changes");
    if (changes != object->end())
        addSceneChanges(ZVKSceneChange::newWithInfos(*changes, basePath));
}

std::shared_ptr<ZVKSceneChangesTrack> ZVKSceneChangesTrack::deserializeWithInfo(
    std::shared_ptr<ZVKOrbiskTrackInfo> info, const std::string& basePath)
{
    if (!info || !info->fileName())
        return nullptr;
    // Copied before `info` is moved into newWithInfo, after which it can no longer be read here.
    const std::string fileName = *info->fileName();
    auto track = newWithInfo(std::move(info));
    if (!track)
        return nullptr;
    const auto path = ZVKOrbiskResolveDocumentPath(basePath, fileName);
    if (const auto text = path ? ZVKOrbiskReadDocumentFile(*path) : std::nullopt)
        track->readFromString(*text, basePath);
    return track;
}
