/*
 * Starts the Qt application under its bundle identifier and runs the event loop; closing the last
 * window does not end it.
 */
#include "Application.h"

#include "platform/core/Logger.h"

#include <QApplication>

namespace kalvo {

int runApplication(int argc, char** argv)
{
    platform::setBundleIdentifier(QString::fromLatin1(kBundleIdentifier));
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Kalvo Companion"));
    QApplication::setQuitOnLastWindowClosed(false);
    return QApplication::exec();
}

} // namespace kalvo
