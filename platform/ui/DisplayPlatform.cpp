#include "DisplayPlatform.h"

#include <QByteArray>
#include <QtGlobal>

namespace platform {

std::optional<QString> chooseX11Platform()
{
    if (!qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        return std::nullopt;
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        if (!qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
            return QStringLiteral("this Wayland session has no X display (XWayland) to run on: DISPLAY is not set");
        return QStringLiteral("there is no X display to run on: DISPLAY is not set");
    }
    qputenv("QT_QPA_PLATFORM", QByteArrayLiteral("xcb"));
    return std::nullopt;
}

} // namespace platform
