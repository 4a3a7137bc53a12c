/*
 * Runs a child program with its standard input and output connected to pipes, and tracks it until
 * it has been reaped. Output moves from the non-blocking pipe into m_buffer through drain(), which
 * the reading and waiting methods call, so waiting for the child's end also collects what it
 * prints. The child's end is recorded in reap(), which isRunning() calls without blocking;
 * signalling and waiting go through isRunning() first. start() has to succeed before the other
 * calls have a child to act on, and runProgram() shows the whole sequence for a program that needs
 * no input.
 */
#include "SpawnedProcess.h"

#include <QDeadlineTimer>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testing_support {

namespace {

// The lower bound keeps out negative values, which poll() takes as "wait forever"; the upper
// bound, about 12 days, keeps the conversion to int from overflowing.
int pollMilliseconds(const QDeadlineTimer& deadline)
{
    return int(std::clamp<qint64>(deadline.remainingTime(), 0, 1 << 30));
}

// Resetting the caller's variable to -1 makes a second close harmless and marks the channel as
// closed for the other methods.
void closeFd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

} // namespace

SpawnedProcess::~SpawnedProcess()
{
    // kill() may find the child already ended and reap it, in which case reap(true) returns at
    // once. Otherwise the blocking wait follows a SIGKILL.
    if (m_pid > 0 && !m_finished) {
        kill();
        reap(true);
    }
    closeFd(m_stdin);
    closeFd(m_stdout);
    closeFd(m_pidFd);
}

bool SpawnedProcess::start(const QString& program, const QStringList& arguments, const QString& workingDirectory)
{
    // A write to a peer that has gone must fail, not end the test.
    std::signal(SIGPIPE, SIG_IGN);
    int input[2] = { -1, -1 };
    int output[2] = { -1, -1 };
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) {
        m_error = QStringLiteral("pipe: ") + QString::fromLocal8Bit(std::strerror(errno));
        closeFd(input[0]);
        closeFd(input[1]);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both pipes are close-on-exec, but the copies made by dup2 are not, so the child keeps them
    // only as descriptors 0 and 1.
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    const QByteArray directory = QFile::encodeName(workingDirectory);
    if (!workingDirectory.isEmpty())
        posix_spawn_file_actions_addchdir_np(&actions, directory.constData());

    std::vector<QByteArray> storage;
    storage.push_back(QFile::encodeName(program));
    for (const auto& argument : arguments)
        storage.push_back(argument.toLocal8Bit());
    // argv points into the byte arrays of `storage`, which therefore has to stay alive and
    // unchanged until the spawn call returns.
    std::vector<char*> argv;
    for (auto& item : storage)
        argv.push_back(item.data());
    argv.push_back(nullptr);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (m_ownProcessGroup) {
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        // Group 0 means a new group numbered like the child's pid, which is what lets reap()
        // address it as -m_pid.
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    const int failure = program.contains(u'/')
        ? posix_spawn(&m_pid, argv[0], &actions, &attributes, argv.data(), environ)
        : posix_spawnp(&m_pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    // The child's ends are closed here in the parent: a write end of the output pipe left open
    // would keep drain() from ever seeing end of output.
    m_stdin = input[1];
    m_stdout = output[0];
    if (failure != 0) {
        // posix_spawn returns the error number itself, so `failure` is read here and not errno.
        m_error = program + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(failure));
        m_pid = -1;
        closeFd(m_stdin);
        closeFd(m_stdout);
        return false;
    }
    ::fcntl(m_stdout, F_SETFL, ::fcntl(m_stdout, F_GETFL) | O_NONBLOCK);
    m_pidFd = int(::syscall(SYS_pidfd_open, m_pid, 0));
    return true;
}

// Records the child's end at most once; with `block` false it returns at once if the child is
// still running.
void SpawnedProcess::reap(bool block)
{
    if (m_pid <= 0 || m_finished)
        return;
    if (m_ownProcessGroup) {
        // The group is killed while its leader is not yet reaped: the leader's pid, which names
        // the group, cannot be anyone else's meanwhile.
        siginfo_t ended {};
        int waited;
        do
            waited = ::waitid(P_PID, id_t(m_pid), &ended, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
        while (waited < 0 && errno == EINTR);
        // With WNOHANG, waitid() also succeeds when nothing has ended; si_pid then stays 0, and
        // the group must not be killed yet.
        if (waited < 0 || ended.si_pid != m_pid)
            return;
        ::kill(-m_pid, SIGKILL);
    }
    int status = 0;
    pid_t result;
    do
        result = ::waitpid(m_pid, &status, block ? 0 : WNOHANG);
    while (result < 0 && errno == EINTR);
    if (result != m_pid)
        return;
    m_finished = true;
    // After death by a signal m_exitCode stays empty, which is how callers tell it from a normal
    // exit.
    if (WIFEXITED(status))
        m_exitCode = WEXITSTATUS(status);
}

bool SpawnedProcess::isRunning()
{
    reap(false);
    return m_pid > 0 && !m_finished;
}

bool SpawnedProcess::drain()
{
    if (m_stdout < 0)
        return false;
    char chunk[65536];
    for (;;) {
        const ssize_t got = ::read(m_stdout, chunk, sizeof chunk);
        if (got > 0) {
            m_buffer.append(chunk, got);
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        // An empty pipe whose writer is still there: more may come. End of file or another error
        // falls through and closes the descriptor.
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        closeFd(m_stdout);
        return false;
    }
}

bool SpawnedProcess::waitForReadyRead(milliseconds timeout)
{
    // Only growth from here counts: with 4 unread bytes already buffered, the call still waits for
    // a fifth.
    const qsizetype before = m_buffer.size();
    const QDeadlineTimer deadline(timeout);
    for (;;) {
        if (!drain()) {
            // Output closed: nothing more can come, so wait out the time only while it runs.
            if (m_buffer.size() == before)
                waitForFinished(milliseconds(pollMilliseconds(deadline)));
            return m_buffer.size() > before;
        }
        if (m_buffer.size() > before)
            return true;
        pollfd watched { m_stdout, POLLIN, 0 };
        const int ready = ::poll(&watched, 1, pollMilliseconds(deadline));
        if (ready == 0)
            return false;
        // Readiness, hang-up and an interrupted poll all go round to drain() again; the fixed
        // deadline keeps repeats from extending the wait.
        if (ready < 0 && errno != EINTR)
            return false;
    }
}

bool SpawnedProcess::canReadLine()
{
    drain();
    return m_buffer.contains('\n');
}

// Without a line end this hands over and removes the partial text: "ab\ncd" gives "ab\n", then
// "cd". Check canReadLine() first when a whole line is needed.
QByteArray SpawnedProcess::readLine()
{
    drain();
    const qsizetype end = m_buffer.indexOf('\n');
    const qsizetype length = end < 0 ? m_buffer.size() : end + 1;
    QByteArray line = m_buffer.left(length);
    m_buffer.remove(0, length);
    return line;
}

QByteArray SpawnedProcess::readAll()
{
    drain();
    return std::exchange(m_buffer, {});
}

bool SpawnedProcess::write(const QByteArray& bytes)
{
    // The pipe may accept only part of the bytes, so the loop continues from `written`. Empty
    // input just reports whether the channel is open.
    qsizetype written = 0;
    while (m_stdin >= 0 && written < bytes.size()) {
        const ssize_t now = ::write(m_stdin, bytes.constData() + written, size_t(bytes.size() - written));
        if (now < 0 && errno == EINTR)
            continue;
        if (now <= 0)
            return false;
        written += now;
    }
    return m_stdin >= 0;
}

void SpawnedProcess::closeWriteChannel()
{
    closeFd(m_stdin);
}

// isRunning() comes first because a pid not yet reaped cannot be reused, so the signal cannot
// reach an unrelated process.
void SpawnedProcess::terminate()
{
    if (isRunning())
        ::kill(m_pid, SIGTERM);
}

void SpawnedProcess::kill()
{
    if (isRunning())
        ::kill(m_pid, SIGKILL);
}

bool SpawnedProcess::waitForFinished(milliseconds timeout)
{
    const QDeadlineTimer deadline(timeout);
    while (isRunning()) {
        // Keep the child's output moving so it cannot block on a full pipe.
        drain();
        // Rebuilt on each pass, since drain() may just have closed m_stdout. The process
        // descriptor becomes readable when the child ends, which wakes the poll early.
        std::vector<pollfd> watched;
        if (m_pidFd >= 0)
            watched.push_back({ m_pidFd, POLLIN, 0 });
        if (m_stdout >= 0)
            watched.push_back({ m_stdout, POLLIN, 0 });
        if (deadline.hasExpired())
            return false;
        // Without a process descriptor (old kernels) look again every 10 ms.
        const int wait = m_pidFd >= 0 ? pollMilliseconds(deadline) : std::min(10, pollMilliseconds(deadline));
        if (watched.empty())
            ::poll(nullptr, 0, wait);
        else
            ::poll(watched.data(), nfds_t(watched.size()), wait);
    }
    return m_finished;
}

std::optional<ProgramRun> runProgram(
    const QString& program, const QStringList& arguments, std::chrono::milliseconds timeout)
{
    SpawnedProcess process;
    if (!process.start(program, arguments))
        return std::nullopt;
    process.closeWriteChannel();
    // On a timeout the destructor of `process` kills and reaps the child.
    if (!process.waitForFinished(timeout))
        return std::nullopt;
    const auto code = process.exitCode();
    if (!code)
        return std::nullopt;
    // readAll() drains once more, picking up output written between the last pass of the wait and
    // the child's exit.
    return ProgramRun { *code, process.readAll() };
}

} // namespace testing_support
