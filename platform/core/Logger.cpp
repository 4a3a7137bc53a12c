/*
 * Writes messages of four levels to Qt logging categories, each named after the bundle identifier
 * and a type name. A logger builds its name once, when constructed, so setBundleIdentifier() must
 * run before the loggers it should affect; a later change renames none of them. Each message
 * passes isEnabled() first and then goes straight to the category by name.
 */
#include "Logger.h"

#include <QMutex>

namespace platform {

namespace {
QMutex& identifierMutex()
{
    static QMutex mutex;
    return mutex;
}
QString& identifierStorage()
{
    static QString identifier;
    return identifier;
}
} // namespace

QString bundleIdentifier()
{
    QMutexLocker lock(&identifierMutex());
    const auto& identifier = identifierStorage();
    return identifier.isEmpty() ? QStringLiteral("com.orbisk.pardilune") : identifier;
}

void setBundleIdentifier(const QString& identifier)
{
    QMutexLocker lock(&identifierMutex());
    identifierStorage() = identifier;
}

// QLoggingCategory keeps the name pointer without copying the text, so m_name has to be declared
// before m_category and must not change afterwards.
Logger::Logger(const char* typeName)
    : m_name((bundleIdentifier() + QLatin1Char('.') + QLatin1String(typeName)).toUtf8())
    , m_category(std::make_unique<QLoggingCategory>(m_name.constData(), QtInfoMsg))
{
}

Logger::~Logger() = default;

bool Logger::isEnabled(Level level) const
{
    switch (level) {
    case Level::debug:
        return m_category->isDebugEnabled();
    case Level::info:
        return m_category->isInfoEnabled();
    case Level::error:
        return m_category->isCriticalEnabled();
    case Level::fault:
        return true;
    }
    return true;
}

void Logger::log(const QString& message, Level level) const
{
    // A QMessageLogger given only a category name does not look at that category's rules, so they
    // are checked here.
    if (!isEnabled(level))
        return;
    switch (level) {
    case Level::debug:
        QMessageLogger(nullptr, 0, nullptr, m_name.constData()).debug().noquote() << message;
        break;
    case Level::info:
        QMessageLogger(nullptr, 0, nullptr, m_name.constData()).info().noquote() << message;
        break;
    case Level::error:
        QMessageLogger(nullptr, 0, nullptr, m_name.constData()).critical().noquote() << message;
        break;
    case Level::fault:
        QMessageLogger(nullptr, 0, nullptr, m_name.constData()).critical().noquote()
            << QStringLiteral("FAULT: ") + message;
        break;
    }
}

void Logger::logFault(const std::exception& error) const
{
    logFault(QString::fromUtf8(error.what()));
}

} // namespace platform
