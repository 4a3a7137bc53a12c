#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"

#include <QUrl>

#include <functional>
#include <string>
#include <string_view>

// Movies that carry an alpha layer are named with the sub-extension "rgba" before their real
// extension (clip.rgba.mov).
ZVK_EXPORT bool containsAlphaLayerSubExtension(std::string_view path);
// The path with "rgba" inserted before its extension; unchanged when it has it or has no extension.
ZVK_EXPORT std::string stringByAddingAlphaLayerSubExtension(std::string_view path);
ZVK_EXPORT inline bool videoContainsAlpha(std::string_view path)
{
    return containsAlphaLayerSubExtension(path);
}

// The same rules on a URL's path (query and fragment kept).
ZVK_EXPORT bool containsAlphaLayerSubExtension(const QUrl& url);
ZVK_EXPORT QUrl URLByAddingAlphaLayerSubExtension(const QUrl& url);
ZVK_EXPORT inline bool videoContainsAlpha(const QUrl& url)
{
    return containsAlphaLayerSubExtension(url);
}

// Runs `block` on the main thread and waits for it; at once when already there (or when there
// is no application, so no main loop to wait for).
ZVK_EXPORT void performOnMainQueueAvoidingDeadlock(const std::function<void()>& block);
