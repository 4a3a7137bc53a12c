#pragma once

#include <QObject>
#include <QStringList>

class QLocalServer;
class QLocalSocket;

namespace kalvo {

// One running instance per user: the first start listens on a socket in the user's runtime
// folder; later starts hand their deep links over and exit. One connection carries one batch,
// one link a line.
class InstanceChannel : public QObject {
    Q_OBJECT
public:
    // <runtime dir>/kalvo-companion-<uid>.socket
    static QString socketPath();

    // Sends `urls` to the running instance; false when none answers (a stale socket included).
    // Plain POSIX, so it works before the application object exists.
    static bool forwardToRunningInstance(const QStringList& urls, const QString& path = socketPath());

    // True when an instance accepts connections on `path`.
    static bool isInstanceRunning(const QString& path = socketPath());

    explicit InstanceChannel(QObject* parent = nullptr);
    ~InstanceChannel() override;

    // Starts listening, replacing a socket that nobody answers on. Only this user may connect.
    bool listen(const QString& path = socketPath());

signals:
    void urlsReceived(const QStringList& urls);

private:
    void accept();
    void read(QLocalSocket* socket);

    QLocalServer* m_server = nullptr;
};

} // namespace kalvo
