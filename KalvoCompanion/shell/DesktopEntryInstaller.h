#pragma once

#include <QString>

namespace kalvo {

// Makes the desktop hand "kalvo-companion:" links to this program: a desktop entry in the
// user's applications folder, registered as the scheme's default handler.
class DesktopEntryInstaller {
public:
    static constexpr const char* fileName = "com.orbisk.KalvoCompanion.desktop";
    static constexpr const char* mimeType = "x-scheme-handler/kalvo-companion";

    // The entry's text for a program at `executablePath` (quoted for the Exec key).
    static QString desktopEntryText(const QString& executablePath);
    // <XDG data home>/applications
    static QString applicationsFolder();

    // Writes the entry when it is missing or names another program; true when it was written.
    static bool install(const QString& executablePath, const QString& folder = applicationsFolder());
    // Runs `xdg-mime default` (and refreshes the folder's MIME cache) in the background; does
    // nothing when xdg-utils is not installed.
    static void registerDefaultHandler(const QString& folder = applicationsFolder());
};

} // namespace kalvo
