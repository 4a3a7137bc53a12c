#include "DisplayPlatform.h"

#include <QtGlobal>

#include <xcb/xcb.h>

namespace platform {

namespace {

// A value from the environment as a log line shows it: printable, and not too long.
QString shown(const QByteArray& value)
{
    QString text = QString::fromLocal8Bit(value.left(80));
    for (QChar& character : text) {
        if (!character.isPrint())
            character = QLatin1Char('?');
    }
    return text;
}

// The platform Qt tries first: QT_QPA_PLATFORM may list several, separated by semicolons.
QByteArray firstPlatform(const QByteArray& platforms)
{
    const qsizetype end = platforms.indexOf(';');
    return (end < 0 ? platforms : platforms.left(end)).trimmed();
}

} // namespace

DisplayEnvironment DisplayEnvironment::current()
{
    return { qgetenv("QT_QPA_PLATFORM"), qgetenv("DISPLAY"), qgetenv("WAYLAND_DISPLAY") };
}

bool canReachXDisplay(const QByteArray& display)
{
    xcb_connection_t* connection = xcb_connect(display.constData(), nullptr);
    const bool reached = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);
    return reached;
}

PlatformChoice choosePlatform(
    const DisplayEnvironment& environment, const std::function<bool(const QByteArray&)>& canReach)
{
    const QByteArray chosen = firstPlatform(environment.platform);
    // A Wayland platform cannot give what the program needs; another one of the user's (xcb, or
    // offscreen for a program without a display) is the user's to choose.
    const bool choseWayland = chosen.startsWith("wayland");
    if (!chosen.isEmpty() && !choseWayland && chosen != "xcb")
        return {};

    PlatformChoice choice;
    const QString setAside = choseWayland
        ? QStringLiteral("it runs on X11 only (QT_QPA_PLATFORM=%1 asks for Wayland), and ")
              .arg(shown(environment.platform))
        : QString();
    if (environment.display.isEmpty()) {
        choice.failure = setAside
            + (environment.waylandDisplay.isEmpty()
                    ? QStringLiteral("there is no X display to run on: DISPLAY is not set")
                    : QStringLiteral("this Wayland session has no X display (XWayland) to run on: DISPLAY is not set"));
        return choice;
    }
    if (canReach && !canReach(environment.display)) {
        choice.failure
            = setAside + QStringLiteral("the X display %1 cannot be reached").arg(shown(environment.display));
        return choice;
    }
    choice.asksForX11 = chosen != "xcb";
    if (choseWayland)
        choice.note
            = QStringLiteral("QT_QPA_PLATFORM=%1 is set aside: the program runs on X11 only (its window shapes, "
                             "levels, screen grabs and key grabs are X11's), here on the X display %2")
                  .arg(shown(environment.platform), shown(environment.display));
    return choice;
}

ApplicationArguments::ApplicationArguments(int argc, char** argv, const PlatformChoice& choice)
    : m_argv(argv, argv + argc)
{
    if (choice.asksForX11) {
        m_argv.push_back(m_platformOption.data());
        m_argv.push_back(m_x11Platform.data());
    }
    m_argc = int(m_argv.size());
    // Qt reads the arguments as main's: a null after the last.
    m_argv.push_back(nullptr);
}

} // namespace platform
