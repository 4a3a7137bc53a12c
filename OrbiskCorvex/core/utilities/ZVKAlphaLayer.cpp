/*
 * Detects and inserts the "rgba" sub-extension by splitting a path twice: first into stem and real
 * extension, then the stem again. The URL versions run the URL's path through the same text
 * functions. A separate helper hands a block to the main queue.
 */
#include "OrbiskCorvex/core/utilities/ZVKAlphaLayer.h"

#include "OrbiskCorvex/core/utilities/_ZVKMainQueue.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

namespace {

// The extension of the last path component ("" when none), as the platform path rules give it.
std::string_view extensionOf(std::string_view path, std::string_view* stem)
{
    const auto slash = path.find_last_of('/');
    const auto nameStart = slash == std::string_view::npos ? 0 : slash + 1;
    const auto dot = path.find_last_of('.');
    // A dot counts only inside the last component, neither first nor last in it: ".mov",
    // "a.b/clip" and "clip." have no extension, and their stem is the whole path.
    if (dot == std::string_view::npos || dot <= nameStart || dot + 1 == path.size()) {
        if (stem)
            *stem = path;
        return {};
    }
    if (stem)
        *stem = path.substr(0, dot);
    return path.substr(dot + 1);
}

} // namespace

bool containsAlphaLayerSubExtension(std::string_view path)
{
    std::string_view stem;
    if (extensionOf(path, &stem).empty())
        return false;
    // For "clip.rgba.mov" the stem is "clip.rgba", whose own extension matches; the comparison is
    // case-sensitive.
    return extensionOf(stem, nullptr) == "rgba";
}

std::string stringByAddingAlphaLayerSubExtension(std::string_view path)
{
    if (containsAlphaLayerSubExtension(path))
        return std::string(path);
    std::string_view stem;
    const auto extension = extensionOf(path, &stem);
    if (extension.empty())
        return std::string(path);
    return std::string(stem) + ".rgba." + std::string(extension);
}

bool containsAlphaLayerSubExtension(const QUrl& url)
{
    return containsAlphaLayerSubExtension(url.path().toStdString());
}

QUrl URLByAddingAlphaLayerSubExtension(const QUrl& url)
{
    QUrl result = url;
    result.setPath(QString::fromStdString(stringByAddingAlphaLayerSubExtension(url.path().toStdString())));
    return result;
}

void performOnMainQueueAvoidingDeadlock(const std::function<void()>& block)
{
    if (!block)
        return;
    _ZVKMainQueue::runSync(block);
}
