#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <optional>

namespace kalvo {

// Opens the desktop's sound settings: GNOME's and Plasma's own panels on those desktops, the
// PulseAudio volume control everywhere else (and when the desktop's panel is not installed).
class SoundSettingsLauncher {
public:
    struct Command {
        QString program;
        QStringList arguments;
        bool operator==(const Command&) const = default;
    };

    // The command that would run: the first candidate for this desktop found on the search path
    // (the environment's PATH when no paths are given); none when nothing is installed.
    static std::optional<Command> command(
        const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment(),
        const QStringList& searchPaths = {});

    // Starts the command detached; false when there is none or it could not start.
    static bool open();
};

} // namespace kalvo
