/*
 * Builds the desktop entry that ties the link scheme to this program, writes it to an applications
 * folder and asks the desktop to use it by default. desktopEntryText is the reference: install
 * compares its bytes with the file on disk and writes only on a difference. registerDefaultHandler
 * names the entry by its file name, so install should come first; it starts outside tools and does
 * not wait for them.
 */
#include "DesktopEntryInstaller.h"

#include "platform/core/Logger.h"
#include "platform/core/StateFile.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>

namespace kalvo {

namespace {

const platform::Logger& logger()
{
    static const platform::Logger instance("DesktopEntryInstaller");
    return instance;
}

bool needsQuotes(const QString& argument)
{
    // The percent sign is not listed because it needs doubling rather than quotes, and both
    // branches of quotedExecArgument do that themselves.
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    for (const QChar c : argument) {
        if (reserved.contains(c) || c.category() == QChar::Other_Control)
            return true;
    }
    return false;
}

// Exec quoting of the desktop entry format. A plain path stays bare (simple launchers such as
// xdg-open's generic mode do not unquote); otherwise it goes in double quotes with `"`, `` ` ``,
// `$` and `\` escaped, and the value's own escaping doubles every backslash. "%" is always doubled.
QString quotedExecArgument(const QString& argument)
{
    if (!needsQuotes(argument)) {
        QString bare = argument;
        return bare.replace(QLatin1Char('%'), QStringLiteral("%%"));
    }
    QString quoted;
    for (const QChar c : argument) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        if (c == QLatin1Char('%'))
            quoted += QLatin1Char('%');
        quoted += c;
    }
    quoted = QLatin1Char('"') + quoted + QLatin1Char('"');
    // This pass must come after the escaping above and before the line-break replacements, whose
    // own backslash must stay single. For example /a $b is "/a \$b" by now and becomes "/a \\$b"
    // here.
    quoted.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    // Line breaks would end the key early.
    quoted.replace(QLatin1Char('\n'), QStringLiteral("\\n"));
    quoted.replace(QLatin1Char('\r'), QStringLiteral("\\r"));
    return quoted;
}

} // namespace

QString DesktopEntryInstaller::desktopEntryText(const QString& executablePath)
{
    // Both values go in through one arg() call, so a "%2" inside the path is not mistaken for a
    // place marker. The %u has no digit and stays for the launcher to fill in.
    return QStringLiteral("[Desktop Entry]\n"
                          "Type=Application\n"
                          "Name=Kalvo Companion\n"
                          "Comment=Your AI companions on the desktop\n"
                          "Exec=%1 %u\n"
                          "Terminal=false\n"
                          "Categories=Network;Chat;\n"
                          "MimeType=%2;\n")
        .arg(quotedExecArgument(executablePath), QString::fromLatin1(mimeType));
}

QString DesktopEntryInstaller::applicationsFolder()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation))
        .filePath(QStringLiteral("applications"));
}

bool DesktopEntryInstaller::install(const QString& executablePath, const QString& folder)
{
    const QString path = QDir(folder).filePath(QString::fromLatin1(fileName));
    const QByteArray wanted = desktopEntryText(executablePath).toUtf8();
    QFile existing(path);
    // False covers an entry that is already up to date as well as the failures below, which are
    // told apart only by the log.
    if (existing.open(QIODevice::ReadOnly) && existing.readAll() == wanted)
        return false;
    existing.close();

    if (!QDir().mkpath(folder)) {
        logger().logError(QStringLiteral("Cannot create ") + folder);
        return false;
    }
    if (const auto failure = platform::writeStateFile(path, wanted)) {
        logger().logError(QStringLiteral("Cannot write the desktop entry: ") + *failure);
        return false;
    }
    return true;
}

void DesktopEntryInstaller::registerDefaultHandler(const QString& folder)
{
    const auto xdgMime = QStandardPaths::findExecutable(QStringLiteral("xdg-mime"));
    if (!xdgMime.isEmpty()) {
        // Only the file name is passed here; the folder matters just to the cache refresh below.
        QProcess::startDetached(
            xdgMime, { QStringLiteral("default"), QString::fromLatin1(fileName), QString::fromLatin1(mimeType) });
    }
    const auto updateDatabase = QStandardPaths::findExecutable(QStringLiteral("update-desktop-database"));
    if (!updateDatabase.isEmpty())
        QProcess::startDetached(updateDatabase, { folder });
}

} // namespace kalvo
