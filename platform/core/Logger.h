#pragma once

#include <QByteArray>
#include <QLoggingCategory>
#include <QString>

#include <exception>
#include <memory>

namespace platform {

// The identifier that prefixes every log category, user-defaults file and queue label.
// Set once by the program at start; "com.orbisk.pardilune" until then.
QString bundleIdentifier();
void setBundleIdentifier(const QString& identifier);

// One per component: category "<bundle id>.<TypeName>". Debug lines are off unless enabled
// through QT_LOGGING_RULES (e.g. "com.orbisk.*.debug=true"); faults are always written.
// Safe to call from any thread.
class Logger {
public:
    enum class Level { debug, info, error, fault };

    explicit Logger(const char* typeName);
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    void log(const QString& message, Level level = Level::info) const;
    void logDebug(const QString& message) const { log(message, Level::debug); }
    void logInfo(const QString& message) const { log(message, Level::info); }
    void logError(const QString& message) const { log(message, Level::error); }
    void logFault(const QString& message) const { log(message, Level::fault); }
    void logFault(const std::exception& error) const;

    bool isEnabled(Level level) const;
    const QLoggingCategory& category() const { return *m_category; }

private:
    QByteArray m_name;
    std::unique_ptr<QLoggingCategory> m_category;
};

} // namespace platform
