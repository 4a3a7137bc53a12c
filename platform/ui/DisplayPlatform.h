#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// The program's window shapes, levels, screen grabs, key grabs and embedded pages are X11's, so it
// runs on Qt's X11 platform: on a Wayland desktop through XWayland, as on an X11 one. Where the
// user has chosen no platform (QT_QPA_PLATFORM unset) or a Wayland one, the program asks Qt for
// X11 on its own command line (`-platform xcb`), never through the environment: what it starts
// (the browser through xdg-open, a sound panel) gets the user's own environment.

// What decides the platform: the user's QT_QPA_PLATFORM, DISPLAY and WAYLAND_DISPLAY.
struct DisplayEnvironment {
    QByteArray platform;
    QByteArray display;
    QByteArray waylandDisplay;

    static DisplayEnvironment current();
};

struct PlatformChoice {
    // Qt is asked for X11 on the command line.
    bool asksForX11 = false;
    // A line for the log: the user's choice set aside, and why.
    std::optional<QString> note;
    // The line to print when the program cannot run here (it then exits with status 1).
    std::optional<QString> failure;
};

// Whether an X server answers on that display (a connection is made and closed again).
bool canReachXDisplay(const QByteArray& display);

PlatformChoice choosePlatform(
    const DisplayEnvironment& environment, const std::function<bool(const QByteArray&)>& canReach);
inline PlatformChoice chooseX11Platform()
{
    return choosePlatform(DisplayEnvironment::current(), canReachXDisplay);
}

// The command line the application object is given: the program's own arguments, then Qt's
// platform where the choice asks for X11. The arguments live as long as this object.
class ApplicationArguments {
public:
    ApplicationArguments(int argc, char** argv, const PlatformChoice& choice);
    ApplicationArguments(const ApplicationArguments&) = delete;
    ApplicationArguments& operator=(const ApplicationArguments&) = delete;

    int& argc() { return m_argc; }
    char** argv() { return m_argv.data(); }

private:
    std::string m_platformOption = "-platform";
    std::string m_x11Platform = "xcb";
    std::vector<char*> m_argv;
    int m_argc = 0;
};

} // namespace platform
