#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <chrono>
#include <memory>

namespace testing_support {

class SpawnedProcess;

// A local server from testing/peers/ run for one test. The peer prints "PORT <n>" as its first
// line; it is stopped when this object goes (end of input, SIGTERM, a bounded wait, then SIGKILL).
// It leads a process group of its own: whatever it started and left behind is killed with it.
// Scripts ending in .py run with /usr/bin/python3, .js and .mjs with node.
class Peer {
public:
    explicit Peer(const QString& script, const QStringList& arguments = {},
        std::chrono::milliseconds startTimeout = std::chrono::seconds(30));
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    bool isRunning() const;
    qint64 processId() const;
    quint16 port() const { return m_port; }
    QUrl url(const QString& path = QStringLiteral("/"), const QString& scheme = QStringLiteral("http")) const;
    // Lines the peer printed after its port line, so far.
    QByteArray output();
    // Sends one command line on the peer's standard input and answers the next line it prints
    // (trimmed; empty when none came within the time).
    QByteArray request(const QByteArray& line, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    void stop(std::chrono::milliseconds grace = std::chrono::seconds(3));

    static QString peersDirectory();

private:
    std::unique_ptr<SpawnedProcess> m_process;
    quint16 m_port = 0;
    QByteArray m_output;
};

} // namespace testing_support
