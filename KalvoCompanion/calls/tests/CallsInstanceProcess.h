/*
 * Runs the calls program as a child process so that a test can drive one user's side of a call
 * through text lines. Commands go to its standard input, and its output and log are gathered into
 * lists as Qt delivers the read signals. The waiting methods poll those lists, which keep growing
 * for the life of the object, so a match may be older than the wait.
 */
#pragma once

#include "CallsTestSupport.h"

#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <map>

namespace kalvo::calls_test {

// One running calls_instance: its printed lines, its log lines and its command input.
class Instance {
public:
    Instance(const QString& id, const QString& name, const QStringList& extra = {},
        const std::map<QString, QString>& variables = {})
        : id(id)
    {
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        // Inserted last, so a caller's variables can replace inherited ones and the offscreen
        // platform too.
        for (const auto& [key, value] : variables)
            environment.insert(key, value);
        process.setProcessEnvironment(environment);
        QObject::connect(&process, &QProcess::readyReadStandardOutput, [this] {
            while (process.canReadLine())
                lines << QString::fromUtf8(process.readLine()).trimmed();
        });
        // The log goes on to the test's own output as well.
        QObject::connect(&process, &QProcess::readyReadStandardError, [this] {
            // A chunk may end in the middle of a line, so the tail is kept until its newline
            // arrives; decoding whole lines also keeps multi-byte characters intact.
            pendingLog += process.readAllStandardError();
            qsizetype end;
            while ((end = pendingLog.indexOf('\n')) >= 0) {
                const QByteArray line = pendingLog.left(end);
                pendingLog.remove(0, end + 1);
                std::cerr << line.toStdString() << std::endl;
                logs << QString::fromUtf8(line);
            }
        });
        // The extra arguments follow the name, so "media" as the first of them becomes the
        // program's mode.
        process.start(KALVO_CALLS_INSTANCE, QStringList { relayPeer().url("/").toString(), id, name } + extra);
        EXPECT_TRUE(process.waitForStarted());
    }
    ~Instance() { quit(); }

    bool waitFor(const QString& line, qsizetype times = 1, std::chrono::seconds timeout = std::chrono::seconds(15))
    {
        // Compares whole trimmed lines and counts from the start of the process. To wait for a
        // second "STATE idle", pass 2 as times, or the first one satisfies the wait at once.
        const bool seen = testing_support::waitUntil([&] { return lines.count(line) >= times; }, timeout);
        EXPECT_TRUE(seen) << id.toStdString() << " never printed " << line.toStdString() << "; printed:\n"
                          << lines.join('\n').toStdString();
        return seen;
    }
    // Waits until a log line contains `text`.
    bool waitForLog(const QString& text, std::chrono::seconds timeout = std::chrono::seconds(15))
    {
        const bool seen = testing_support::waitUntil([&] { return !logs.filter(text).isEmpty(); }, timeout);
        EXPECT_TRUE(seen) << id.toStdString() << " never logged " << text.toStdString();
        return seen;
    }
    void send(const QString& command) { process.write((command + "\n").toUtf8()); }
    // Closing the input ends the program.
    void quit()
    {
        // Makes a second call harmless, as when a test quits the program itself and the destructor
        // follows.
        if (process.state() == QProcess::NotRunning)
            return;
        process.closeWriteChannel();
        if (!process.waitForFinished(5000))
            process.kill();
    }
    // The last printed line starting with `prefix`, after asking with `command`.
    QString ask(const QString& command, const QString& prefix)
    {
        // Taken before sending, so earlier answers with the same prefix are skipped.
        const qsizetype before = lines.size();
        send(command);
        QString answer;
        testing_support::waitUntil([&] {
            for (qsizetype i = before; i < lines.size(); ++i)
                if (lines[i].startsWith(prefix))
                    answer = lines[i];
            return !answer.isEmpty();
        });
        // Empty if no matching line came in time; unlike waitFor, this records no test failure, so
        // the caller has to check.
        return answer;
    }
    // Lines printed after the first occurrence of `marker`.
    QStringList after(const QString& marker) const { return lines.mid(lines.indexOf(marker) + 1); }

    QString id;
    QProcess process;
    QStringList lines;
    QStringList logs;

private:
    QByteArray pendingLog;
};

} // namespace kalvo::calls_test
