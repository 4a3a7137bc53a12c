/*
 * Starts a dbus-daemon, reads the address it prints, runs python-dbusmock against it and waits up
 * to 20 seconds for the service name to appear. The constructor throws nothing of its own on
 * failure, so a caller checks isReady() before using the connection.
 */
#pragma once

#include "testing/CoroutineRunner.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QProcess>
#include <QProcessEnvironment>

#include <memory>

namespace kalvo_testing {

// A private message bus with one mock service on it, for the life of a test suite.
class MockBus {
public:
    MockBus(const QString& connectionName, const QStringList& mockArguments, const QString& serviceName)
    {
        m_daemon.setProgram(QStringLiteral("dbus-daemon"));
        m_daemon.setArguments({ "--session", "--nofork", "--nopidfile", "--print-address=1" });
        m_daemon.start();
        // The address line is the sign that the daemon is up. Returning here leaves connection
        // null and isReady() false, which the destructor allows for.
        if (!m_daemon.waitForStarted() || !m_daemon.waitForReadyRead(10000))
            return;
        m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();

        auto environment = QProcessEnvironment::systemEnvironment();
        // Both variables name the private bus, so the mock lands there whether it asks for the
        // system or the session bus.
        environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), m_address);
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_address);
        m_mock.setProcessEnvironment(environment);
        m_mock.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_mock.setStandardOutputFile(QProcess::nullDevice());
        m_mock.start(QStringLiteral("/usr/bin/python3"), QStringList { "-m", "dbusmock" } + mockArguments);

        connection = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(m_address, connectionName));
        m_ready = connection->isConnected()
            && testing_support::waitUntil(
                [&] { return connection->interface()->isServiceRegistered(serviceName).value(); },
                std::chrono::seconds(20));
    }
    ~MockBus()
    {
        // Qt keeps the connection under its name after this object is gone, so the name is saved
        // for disconnectFromBus().
        const QString name = connection ? connection->name() : QString();
        connection.reset();
        if (!name.isEmpty())
            QDBusConnection::disconnectFromBus(name);
        // The mock goes first, while its bus still runs.
        for (QProcess* process : { &m_mock, &m_daemon }) {
            process->terminate();
            if (!process->waitForFinished(3000))
                process->kill();
            process->waitForFinished(3000);
        }
    }
    bool isReady() const { return m_ready; }
    const QString& address() const { return m_address; }

    std::unique_ptr<QDBusConnection> connection;

private:
    QProcess m_daemon;
    QProcess m_mock;
    QString m_address;
    bool m_ready = false;
};

} // namespace kalvo_testing
