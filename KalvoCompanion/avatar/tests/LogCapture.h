/*
 * Routes Qt's log messages into a string while an object lives, so that a test can count what was
 * logged. The installed handler is a plain function, so it finds the live object through a static
 * pointer; one mutex guards that pointer and the text.
 */
#pragma once

#include <QString>
#include <QtGlobal>

#include <mutex>

namespace testing_support {

// Collects log lines from every thread while alive.
class LogCapture {
public:
    LogCapture()
    {
        std::lock_guard lock(mutex());
        current() = this;
        m_previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& message) {
            std::lock_guard lock(mutex());
            if (current())
                current()->m_text += message + '\n';
        });
    }
    ~LogCapture()
    {
        // The earlier handler goes back first; a call still under way may then find a null pointer
        // and drop its line.
        qInstallMessageHandler(m_previous);
        std::lock_guard lock(mutex());
        current() = nullptr;
    }
    QString text() const
    {
        std::lock_guard lock(mutex());
        return m_text;
    }
    int count(const QString& part) const { return int(text().count(part)); }

private:
    static std::mutex& mutex()
    {
        static std::mutex m;
        return m;
    }
    static LogCapture*& current()
    {
        static LogCapture* capture = nullptr;
        return capture;
    }
    QtMessageHandler m_previous = nullptr;
    QString m_text;
};

} // namespace testing_support
