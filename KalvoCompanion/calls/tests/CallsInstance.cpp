// One signed-in user's calls and presence, wired as the companion window wires them, for tests
// that run two of these against the relay. The peer connection is a stand-in that reports the
// connection as established once both descriptions are set; with "media" it is the real one on
// the sound server's default devices (PULSE_SINK/PULSE_SOURCE choose them), the test pattern as
// camera and the call video in a window of its own.
//
//   calls_instance <relay base URL> <user id> <display name> [media]
//
// Commands, one per line on standard input: "call <id> <name>", "accept", "decline", "end",
// "status <presence>"; with media also "camera on|off", "mic on|off", "grab", "avatar".
// The program ends when its input closes. It prints, one per line:
//   PRESENCE <id> <presence>   a watched user's presence changed
//   SOCKET <status>            the signalling socket's status
//   STATE <state>              the call state
//   RING incoming|ringback|silent
//   REQUEST <id> <name>        a call request rings here
//   RESULT <outcome>           a call's outcome: started, declined:<reason>, terminated:<reason>, error
//   REMOTE video|audio <state> the other side's camera or microphone as announced
//   VIDEO <ready> <frames> <r,g,b>...  the remote view's readiness, frames shown, and the mean
//                              colour of each seventh of its grabbed picture (the colour bars), left to right
//   AVATAR <samples> <rms>     remote audio that reached the avatar (the remote camera off)
#include "CallsTestSupport.h"
#include "FakeWebRTCClient.h"
#include "KalvoCompanion/account/backend/KalvoAPIClient.h"
#include "KalvoCompanion/calls/CallSoundsManager.h"
#include "KalvoCompanion/calls/CallWindowWiring.h"
#include "KalvoCompanion/calls/CameraVideoCapturer.h"
#include "KalvoCompanion/calls/LibWebRTC.h"
#include "KalvoCompanion/calls/PeerConnectionClient.h"
#include "KalvoCompanion/calls/UserStatusHandler.h"
#include "KalvoCompanion/calls/WebRTCManager.h"
#include "KalvoCompanion/calls/WebRTCOutputViewController.h"
#include "platform/media/PcmBuffer.h"

#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <atomic>
#include <cmath>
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

// The window's side of the avatar: the companion on show belongs to the person called, so their
// voice animates it while their camera is off. Counts what reaches the avatar.
class AvatarHost : public CallWindowHost {
public:
    explicit AvatarHost(WebRTCManager& manager)
        : manager(manager)
    {
    }
    std::optional<QString> shownCompanionOwnerID() const override
    {
        return manager.calleeInfo ? std::optional(manager.calleeInfo->id) : std::nullopt;
    }
    void applyRemoteAudioAvatarMode() override { }
    void updateAvatarRenderingMode() override { }
    void setAvatarRegularRendering() override { }
    void appendAvatarAudio(const platform::PcmBuffer& buffer) override
    {
        const float* data = buffer.floatData(0);
        double sum = 0;
        for (int i = 0; data && i < buffer.frameLength(); ++i)
            sum += double(data[i]) * data[i];
        std::lock_guard lock(mutex);
        samples += buffer.frameLength();
        squares += sum;
    }
    WebRTCManager& manager;
    std::mutex mutex;
    uint64_t samples = 0;
    double squares = 0;
};

CaptureDevice testPattern()
{
    CaptureDevice device;
    device.uniqueID = "test-pattern";
    device.localizedName = "Test pattern";
    device.hasVideo = true;
    device.devicePath = "videotestsrc";
    return device;
}

QString describeView(WebRTCOutputView& view)
{
    const QImage shot = view.grab().toImage().convertToFormat(QImage::Format_RGB32);
    QString line = QStringLiteral("VIDEO %1 %2").arg(view.isReadyToDisplay() ? 1 : 0).arg(view.shownFrames());
    for (int part = 0; part < 7 && !shot.isNull(); ++part) {
        double r = 0, g = 0, b = 0;
        int count = 0;
        // The upper two thirds: the pattern's colour bars.
        for (int y = shot.height() / 6; y < shot.height() / 2; y += 2) {
            for (int x = part * shot.width() / 7 + 6; x < (part + 1) * shot.width() / 7 - 6; x += 2) {
                const QRgb pixel = shot.pixel(x, y);
                r += qRed(pixel);
                g += qGreen(pixel);
                b += qBlue(pixel);
                ++count;
            }
        }
        if (count)
            line += QStringLiteral(" %1,%2,%3").arg(int(r / count)).arg(int(g / count)).arg(int(b / count));
    }
    return line;
}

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
    QApplication app(argc, argv);
    if (argc < 4) {
        std::cerr << "usage: calls_instance <relay URL> <user id> <name>" << std::endl;
        return 2;
    }
    const QString user = QString::fromLocal8Bit(argv[2]);
    TokenCredentials credentials(user);
    KalvoAPIClient::configureShared({ QUrl(QString::fromLocal8Bit(argv[1])), &credentials });

    const QByteArray mode = argc > 4 ? QByteArray(argv[4]) : QByteArray();
    const bool media = mode == "media";
    std::optional<WebRTCManager::Call::Request> ringing;
    WebRTCManager::Dependencies dependencies { [](const auto&, const QString& stream, WebRTCClientDelegate* delegate) {
                                                  return std::make_shared<LoopbackClient>(stream, delegate);
                                              },
        {}, nullptr, {} };
    if (media) {
        PeerConnectionOptions options;
        // Both parties run on this machine.
        options.allowLoopback = true;
        dependencies.makeWebRTCClient = PeerConnectionClient::factory(options);
        dependencies.selectedVideoDevice = [] { return std::optional(testPattern()); };
        // "turn:<host:port>" with "<user>:<credential>" when the test runs a relay server.
        const QString turn = qEnvironmentVariable("KALVO_TEST_TURN");
        const QStringList account = qEnvironmentVariable("KALVO_TEST_TURN_ACCOUNT").split(':');
        if (!turn.isEmpty() && account.size() == 2)
            dependencies.iceServers = { { { turn }, account[0], account[1] } };
    } else if (mode == "rtc") {
        PeerConnectionOptions options;
        options.allowLoopback = true;
        options.makeAudioDeviceModule
            = [](webrtc::TaskQueueFactory* queues) -> rtc::scoped_refptr<webrtc::AudioDeviceModule> {
            return webrtc::TestAudioDeviceModule::Create(queues,
                webrtc::TestAudioDeviceModule::CreatePulsedNoiseCapturer(1, 48000),
                webrtc::TestAudioDeviceModule::CreateDiscardRenderer(48000));
        };
        options.makeCameraCapturer = [] { return std::unique_ptr<CameraVideoCapturer>(); };
        dependencies.makeWebRTCClient = PeerConnectionClient::factory(options);
    }
    WebRTCManager manager(
        WebRTCManager::User { user, QString::fromLocal8Bit(argv[3]), std::nullopt }, std::move(dependencies));
    AvatarHost avatar(manager);
    CallWindowWiring wiring(manager, avatar);
    platform::Published<WindowMode> windowMode { WindowMode::expanded };
    std::unique_ptr<WebRTCOutputViewController> output;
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
    subscriptions.push_back(manager.remoteVideoState.subscribe([&](WebRTCManager::MediaStatus::State state) {
        wiring.remoteVideoStateDidChange(state);
        say(QStringLiteral("REMOTE video ") + signalling::wireString(state));
    }));
    subscriptions.push_back(manager.remoteAudioState.subscribe([&](WebRTCManager::MediaStatus::State state) {
        say(QStringLiteral("REMOTE audio ") + signalling::wireString(state));
    }));
    subscriptions.push_back(manager.state.subscribe([&](WebRTCManager::State state) {
        say(QStringLiteral("STATE ") + toString(state));
        // The call video, as the window attaches it when the call is being prepared.
        if (media && state == WebRTCManager::State::negotiating && !output) {
            WebRTCOutputViewController::Services services;
            services.windowDisplayMode = &windowMode;
            services.selectedVideoDevice = [] { return std::optional(testPattern()); };
            output = std::make_unique<WebRTCOutputViewController>(manager, services);
            wiring.output = output.get();
            output->resize(480, 270);
            output->show();
        } else if (state == WebRTCManager::State::idle && output) {
            wiring.output = nullptr;
            output.reset();
        }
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
            } else if (command == "camera" && words.size() == 2) {
                if (words[1] == "off")
                    manager.stopLocalVideo();
                else
                    manager.startLocalVideo();
            } else if (command == "mic" && words.size() == 2) {
                const bool on = words[1] == "on";
                manager.isLocalAudioEnabled = on;
                if (manager.rtcClient())
                    manager.rtcClient()->setLocalAudioEnabled(on);
                manager.sendMediaStatus();
            } else if (command == "grab") {
                say(output ? describeView(*output->remoteView()) : QStringLiteral("VIDEO none"));
            } else if (command == "avatar") {
                std::lock_guard lock(avatar.mutex);
                say(QStringLiteral("AVATAR %1 %2")
                        .arg(avatar.samples)
                        .arg(avatar.samples ? std::sqrt(avatar.squares / double(avatar.samples)) : 0.0));
            } else if (command == "status" && words.size() == 2) {
                if (auto status = signalling::userStatusFromString(words[1].toStdString()))
                    presence.setStatus(*status);
            }
        }
    });
    return app.exec();
}
