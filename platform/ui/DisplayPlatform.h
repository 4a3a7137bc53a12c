#pragma once

#include <QString>

#include <optional>

namespace platform {

// Picks Qt's X11 platform before the application exists, where the user has not chosen one
// (QT_QPA_PLATFORM unset): the program's window shapes, levels, screen grabs, key grabs and
// embedded pages are X11's, so on a Wayland desktop it runs on XWayland as on an X11 one. Its
// child processes inherit the choice. Returns the line to print when there is no X display to run
// on (the program then exits); none when it can go on.
std::optional<QString> chooseX11Platform();

} // namespace platform
