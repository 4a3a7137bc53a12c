#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>

#include <sys/types.h>

namespace testing_support {

// A child program for the tests, started with posix_spawn: its standard input and output are pipes
// to this object, its standard error is the test's. QProcess starts children with vfork semantics
// on Linux, and under ThreadSanitizer the child's calls before exec rewrite the sanitizer's record
// of the parent's thread (later locks go unseen and false races are reported); posix_spawn's child
// runs no intercepted code.
class SpawnedProcess {
public:
    using milliseconds = std::chrono::milliseconds;

    SpawnedProcess() = default;
    // Kills a child still running and reaps it.
    ~SpawnedProcess();
    SpawnedProcess(const SpawnedProcess&) = delete;
    SpawnedProcess& operator=(const SpawnedProcess&) = delete;

    // `program` without a slash is looked up on PATH. False (with `errorString`) when it cannot start.
    bool start(const QString& program, const QStringList& arguments, const QString& workingDirectory = {});
    // Before start: the child leads a process group of its own, and whatever is left in it is
    // killed once the child has ended, however it ended. What the child starts goes with it.
    void setOwnProcessGroup(bool own) { m_ownProcessGroup = own; }
    QString errorString() const { return m_error; }

    bool isRunning();
    pid_t processId() const { return m_pid; }
    // Waits until the child's output has a new byte, it closes its output, or the time is up.
    bool waitForReadyRead(milliseconds timeout);
    bool canReadLine();
    QByteArray readLine();
    QByteArray readAll();

    bool write(const QByteArray& bytes);
    void closeWriteChannel();

    void terminate();
    void kill();
    // True once the child has ended (reaped) within the time.
    bool waitForFinished(milliseconds timeout);
    // The exit code of a child that exited normally; nothing while running or after a signal.
    std::optional<int> exitCode() const { return m_exitCode; }

private:
    // Moves what the output pipe holds into the buffer; false at end of output.
    bool drain();
    void reap(bool block);

    pid_t m_pid = -1;
    bool m_ownProcessGroup = false;
    int m_pidFd = -1;
    int m_stdin = -1;
    int m_stdout = -1;
    bool m_finished = false;
    std::optional<int> m_exitCode;
    QByteArray m_buffer;
    QString m_error;
};

struct ProgramRun {
    int exitCode = -1;
    QByteArray output;
};

// Runs a program to its end, collecting its standard output; nothing when it cannot start, is
// killed by a signal or outlives the time (it is then killed).
std::optional<ProgramRun> runProgram(const QString& program, const QStringList& arguments,
    std::chrono::milliseconds timeout = std::chrono::seconds(120));

} // namespace testing_support
