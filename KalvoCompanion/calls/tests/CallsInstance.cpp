// One signed-in user's calls and presence, wired as the companion window wires them, for tests
// that run two of these against the relay. The peer connection is a stand-in that reports the
// connection as established once both descriptions are set.
//
//   calls_instance <relay base URL> <user id> <display name>
//
// Commands, one per line on standard input: "call <id> <name>", "accept", "decline", "end",
// "status <presence>". The program ends when its input closes. It prints, one per line:
//   PRESENCE <id> <presence>   a watched user's presence changed
//   SOCKET <status>            the signalling socket's status
//   STATE <state>              the call state
//   RING incoming|ringback|silent
//   REQUEST <id> <name>        a call request rings here
//   RESULT <outcome>           a call's outcome: started, declined:<reason>, terminated:<reason>, error
#include "CallsTestSupport.h"
#include "FakeWebRTCClient.h"
#include "KalvoCompanion/account/backend/KalvoAPIClient.h"
#include "KalvoCompanion/calls/CallSoundsManager.h"
#include "KalvoCompanion/calls/UserStatusHandler.h"
#include "KalvoCompanion/calls/WebRTCManager.h"

#include <QGuiApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <iostream>

#include <unistd.h>

namespace kalvo::calls_test {
namespace {

void say(const QString& line)
{
    std::cout << line.toStdString() << std::endl;
}

// Establishes the connection once both sides' descriptions are in place.
class LoopbackClient : public FakeWebRTCClient, public std::enable_shared_from_this<LoopbackClient> {
public:
    using FakeWebRTCClient::FakeWebRTCClient;
    QCoro::Task<> setLocalSDP(signalling::SessionDescription description) override
    {
        auto setting = FakeWebRTCClient::setLocalSDP(std::move(description));
        co_await std::move(setting);
        connectWhenReady();
    }
    QCoro::Task<> setRemoteSDP(signalling::SessionDescription description) override
    {
        auto setting = FakeWebRTCClient::setRemoteSDP(std::move(description));
        co_await std::move(setting);
        connectWhenReady();
    }

private:
    void connectWhenReady()
    {
        if (!localSDP || !remoteSDP)
            return;
        QTimer::singleShot(0, [weak = weak_from_this()] {
            if (auto self = weak.lock())
                self->report(IceConnectionState::connected);
        });
    }
};

class Provider : public UserStatusHandler::DataProviderDelegate {
public:
    explicit Provider(WebRTCManager* manager)
        : manager(manager)
    {
    }
    QCoro::Task<> sendOwnStatus(UserStatusHandler::Status status) override
    {
        auto sending = manager->sendStatusUpdate(status);
        co_await std::move(sending);
    }
    QCoro::Task<> subscribeToStatuses(QStringList ids) override
    {
        auto sending = manager->subscribe(std::move(ids));
        co_await std::move(sending);
    }
    QCoro::Task<> unsubscribeFromStatuses(QStringList ids) override
    {
        auto sending = manager->unsubscribe(std::move(ids));
        co_await std::move(sending);
    }
    WebRTCManager* manager;
};

QString outcome(const WebRTCManager::CallResult& result)
{
    if (!result.status)
        return QStringLiteral("error");
    switch (result.status->kind) {
    case WebRTCManager::CallStatus::Kind::started:
        return QStringLiteral("started");
    case WebRTCManager::CallStatus::Kind::declined:
        return QStringLiteral("declined:") + toString(result.status->decliningReason);
    case WebRTCManager::CallStatus::Kind::terminated:
        return QStringLiteral("terminated:") + signalling::wireString(result.status->terminationReason);
    }
    return {};
}

} // namespace
} // namespace kalvo::calls_test

int main(int argc, char** argv)
{
    using namespace kalvo;
    using namespace kalvo::calls_test;
    QGuiApplication app(argc, argv);
    if (argc < 4) {
        std::cerr << "usage: calls_instance <relay URL> <user id> <name>" << std::endl;
        return 2;
    }
    const QString user = QString::fromLocal8Bit(argv[2]);
    TokenCredentials credentials(user);
    KalvoAPIClient::configureShared({ QUrl(QString::fromLocal8Bit(argv[1])), &credentials });

    std::optional<WebRTCManager::Call::Request> ringing;
    WebRTCManager manager(WebRTCManager::User { user, QString::fromLocal8Bit(argv[3]), std::nullopt },
        WebRTCManager::Dependencies { [](const auto&, const QString& stream, WebRTCClientDelegate* delegate) {
                                         return std::make_shared<LoopbackClient>(stream, delegate);
                                     },
            {}, nullptr, {} });
    auto& sounds = CallSoundsManager::shared();
    auto& presence = UserStatusHandler::shared();
    auto provider = std::make_shared<Provider>(&manager);
    presence.start(provider);

    std::vector<platform::Subscription> subscriptions;
    subscriptions.push_back(manager.socketStatus.subscribe([&](WebRTCSocketClient::Status status) {
        say(QStringLiteral("SOCKET ") + toString(status));
        presence.setStatus(status == WebRTCSocketClient::Status::connected ? UserStatusHandler::Status::online
                                                                           : UserStatusHandler::Status::offline);
        if (status == WebRTCSocketClient::Status::connected)
            presence.subscribeToFavorites();
    }));
    subscriptions.push_back(manager.remoteUsersStatuses.subscribe(
        [&](const WebRTCSocketClient::StatusMap& statuses) { presence.updateRemoteStatuses(statuses); }));
    std::map<QString, UserStatusHandler::Status> shown;
    subscriptions.push_back(presence.remoteStatuses().subscribe([&](const UserStatusHandler::StatusMap& statuses) {
        for (const auto& [id, status] : statuses) {
            if (shown.count(id) && shown[id] == status)
                continue;
            shown[id] = status;
            say(QStringLiteral("PRESENCE %1 %2").arg(id, QLatin1String(signalling::wireString(status))));
        }
    }));
    auto ring = [&](const char* tone) { say(QStringLiteral("RING ") + tone); };
    auto silence = [&] {
        if (!sounds.ringbackSoundLoop() && !sounds.incomingCallSoundLoop())
            return;
        sounds.stopRingbackSound();
        sounds.stopIncomingCallSound();
        ring("silent");
    };
    subscriptions.push_back(manager.state.subscribe([&](WebRTCManager::State state) {
        say(QStringLiteral("STATE ") + toString(state));
        // As the window's activity: ring while calling, quiet once the call moves on.
        if (state == WebRTCManager::State::calling) {
            if (manager.isCaller) {
                sounds.startRingbackSound();
                ring("ringback");
            } else {
                sounds.startIncomingCallSound();
                ring("incoming");
            }
        } else {
            silence();
        }
    }));
    manager.callRequestHandler = [&](const WebRTCManager::Call::Request& request) {
        ringing = request;
        say(QStringLiteral("REQUEST %1 %2").arg(request.caller.id, request.caller.name));
    };
    auto report = [](const WebRTCManager::CallResult& result) { say(QStringLiteral("RESULT ") + outcome(result)); };
    manager.start({});

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray pending;
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[1024];
        const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (count <= 0) {
            app.quit();
            return;
        }
        pending.append(buffer, count);
        qsizetype end;
        while ((end = pending.indexOf('\n')) >= 0) {
            const QStringList words = QString::fromUtf8(pending.left(end)).split(QLatin1Char(' '), Qt::SkipEmptyParts);
            pending.remove(0, end + 1);
            if (words.isEmpty())
                continue;
            const QString command = words[0];
            if (command == "call" && words.size() >= 3) {
                manager.startCall({ words[1], words.mid(2).join(' '), std::nullopt }, report);
            } else if (command == "accept" && ringing) {
                silence();
                manager.acceptIncomingCall(*std::exchange(ringing, std::nullopt), report);
            } else if (command == "decline" && ringing) {
                silence();
                manager.declineIncomingCall(
                    *std::exchange(ringing, std::nullopt), WebRTCManager::DecliningReason::rejected);
            } else if (command == "end") {
                manager.endCall();
            } else if (command == "status" && words.size() == 2) {
                if (auto status = signalling::userStatusFromString(words[1].toStdString()))
                    presence.setStatus(*status);
            }
        }
    });
    return app.exec();
}
