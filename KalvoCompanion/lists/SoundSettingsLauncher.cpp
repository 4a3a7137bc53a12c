/*
 * Picks the program that opens sound settings and starts it. command() lists candidates by desktop
 * name, the desktop's own panel first, and returns the first one found with its full path; open()
 * runs that.
 */
#include "SoundSettingsLauncher.h"

#include <QProcess>
#include <QStandardPaths>

#include <vector>

namespace kalvo {

std::optional<SoundSettingsLauncher::Command> SoundSettingsLauncher::command(
    const QProcessEnvironment& environment, const QStringList& searchPaths)
{
    // XDG_CURRENT_DESKTOP is a colon-separated list, e.g. "ubuntu:GNOME".
    const QStringList desktops
        = environment.value(QStringLiteral("XDG_CURRENT_DESKTOP")).toUpper().split(u':', Qt::SkipEmptyParts);
    std::vector<Command> candidates;
    if (desktops.contains(QStringLiteral("GNOME")) || desktops.contains(QStringLiteral("UNITY")))
        candidates.push_back({ QStringLiteral("gnome-control-center"), { QStringLiteral("sound") } });
    if (desktops.contains(QStringLiteral("KDE")))
        candidates.push_back({ QStringLiteral("systemsettings"), { QStringLiteral("kcm_pulseaudio") } });
    // Added last and without a condition, so it is the fallback: "ubuntu:GNOME" gives
    // gnome-control-center, then pavucontrol.
    candidates.push_back({ QStringLiteral("pavucontrol"), {} });

    QStringList paths = searchPaths;
    // With an empty list findExecutable() would search the process's own PATH, so the given
    // environment's PATH is filled in here.
    if (paths.isEmpty())
        paths = environment.value(QStringLiteral("PATH")).split(u':', Qt::SkipEmptyParts);
    for (auto& candidate : candidates) {
        const QString found = QStandardPaths::findExecutable(candidate.program, paths);
        if (!found.isEmpty()) {
            candidate.program = found;
            return candidate;
        }
    }
    return std::nullopt;
}

bool SoundSettingsLauncher::open()
{
    const auto found = command();
    return found && QProcess::startDetached(found->program, found->arguments);
}

} // namespace kalvo
