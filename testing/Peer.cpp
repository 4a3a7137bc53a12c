/*
 * Runs a helper script as a child process and talks to it over its standard streams. The
 * constructor waits for a line "PORT n", after which url() can point at the helper and request()
 * trades one line for one line. Whatever output() and stop() drain is gathered in m_output, so it
 * can still be read after the process has ended.
 */
#include "Peer.h"

#include "SpawnedProcess.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace testing_support {

QString Peer::peersDirectory()
{
    return QStringLiteral(KALVO_SOURCE_DIR "/testing/peers");
}

Peer::Peer(const QString& script, const QStringList& arguments, std::chrono::milliseconds startTimeout)
    : m_process(std::make_unique<SpawnedProcess>())
{
    const auto path = QDir(peersDirectory()).filePath(script);
    QString program;
    QStringList programArguments;
    if (path.endsWith(QLatin1String(".py"))) {
        program = QStringLiteral("/usr/bin/python3");
        // Python buffers its output when writing to a pipe; -u sends the port line at once.
        programArguments << QStringLiteral("-u") << path;
    } else if (path.endsWith(QLatin1String(".js")) || path.endsWith(QLatin1String(".mjs"))) {
        program = QStringLiteral("node");
        programArguments << path;
    } else {
        program = path;
    }
    programArguments << arguments;
    m_process->setOwnProcessGroup(true);
    if (!m_process->start(program, programArguments, QFileInfo(path).absolutePath())) {
        ADD_FAILURE() << "peer " << script.toStdString()
                      << " did not start: " << m_process->errorString().toStdString();
        return;
    }
    QDeadlineTimer deadline(startTimeout);
    QByteArray pending;
    while (!deadline.hasExpired()) {
        // Looks for a buffered line before waiting, since one read can bring several. The wait is
        // at least 1 ms even when the deadline passes in between.
        if (!m_process->canReadLine()
            && !m_process->waitForReadyRead(std::chrono::milliseconds(std::max<qint64>(1, deadline.remainingTime())))) {
            // A dead process will print no port, so the rest of the timeout is not waited out.
            if (!m_process->isRunning())
                break;
            continue;
        }
        while (m_process->canReadLine()) {
            const auto line = m_process->readLine().trimmed();
            if (line.startsWith("PORT ")) {
                // "PORT 8080" gives 8080; text that is not a number, or one above 65535, gives 0.
                m_port = line.mid(5).toUShort();
                return;
            }
            // Earlier lines are kept only for the failure message and do not reach output().
            pending += line + '\n';
        }
    }
    ADD_FAILURE() << "peer " << script.toStdString() << " printed no port line; output: " << pending.toStdString();
    // A peer without a port is of no use: stopped, the caller's check that it runs fails at once.
    stop();
}

Peer::~Peer()
{
    stop();
}

bool Peer::isRunning() const
{
    return m_process && m_process->isRunning();
}

qint64 Peer::processId() const
{
    return m_process ? m_process->processId() : -1;
}

QUrl Peer::url(const QString& path, const QString& scheme) const
{
    QUrl url;
    url.setScheme(scheme);
    url.setHost(QStringLiteral("127.0.0.1"));
    url.setPort(m_port);
    url.setPath(path);
    return url;
}

QByteArray Peer::output()
{
    if (m_process)
        m_output += m_process->readAll();
    return m_output;
}

// Takes the next unread line as the answer, so a line the peer printed earlier would be returned
// instead. Empty when the peer is not running, the write fails or no line comes in time.
QByteArray Peer::request(const QByteArray& line, std::chrono::milliseconds timeout)
{
    if (!isRunning())
        return {};
    if (!m_process->write(line + '\n'))
        return {};
    QDeadlineTimer deadline(timeout);
    while (!m_process->canReadLine() && !deadline.hasExpired()) {
        if (!m_process->waitForReadyRead(std::chrono::milliseconds(std::max<qint64>(1, deadline.remainingTime())))
            && !m_process->isRunning())
            break;
    }
    return m_process->canReadLine() ? m_process->readLine().trimmed() : QByteArray();
}

void Peer::stop(std::chrono::milliseconds grace)
{
    if (!m_process || !m_process->isRunning())
        return;
    output();
    // Asks first, by end of input and a terminate request, and kills only after the grace period.
    m_process->closeWriteChannel();
    m_process->terminate();
    if (!m_process->waitForFinished(grace)) {
        m_process->kill();
        m_process->waitForFinished(std::chrono::seconds(3));
    }
    // Collects what the peer printed on its way out.
    output();
}

} // namespace testing_support
