#include "PeerConnectionClient.h"

#include "CameraVideoCapturer.h"
#include "KalvoCompanion/calls/LibWebRTC.h"
#include "PulseAudioDeviceModule.h"
#include "RemoteAudioForwarder.h"
#include "WebRTCAudioCustomProcessingDelegate.h"
#include "platform/core/Logger.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QMetaObject>
#include <QUuid>

#include <algorithm>
#include <coroutine>
#include <mutex>
#include <stdexcept>

namespace kalvo {

namespace {

// The stack's refusal of a step, with its message.
class RTCErrorException : public std::runtime_error {
public:
    explicit RTCErrorException(const webrtc::RTCError& error)
        : std::runtime_error(std::string(webrtc::ToString(error.type())) + ": " + error.message())
    {
    }
    explicit RTCErrorException(const std::string& message)
        : std::runtime_error(message)
    {
    }
};

// Resolved once on the main thread; the awaiting coroutine resumes there.
template <class T> class MainCompletion {
public:
    void resolve(T value)
    {
        m_state->value = std::move(value);
        finish();
    }
    void fail(std::exception_ptr error)
    {
        m_state->error = error;
        finish();
    }
    bool await_ready() const noexcept { return m_state->done; }
    void await_suspend(std::coroutine_handle<> handle) { m_state->waiter = handle; }
    T await_resume()
    {
        if (m_state->error)
            std::rethrow_exception(m_state->error);
        return std::move(*m_state->value);
    }

private:
    struct State {
        std::optional<T> value;
        std::exception_ptr error;
        std::coroutine_handle<> waiter;
        bool done = false;
    };
    void finish()
    {
        if (m_state->done)
            return;
        m_state->done = true;
        if (auto waiter = std::exchange(m_state->waiter, {}))
            waiter.resume();
    }
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

void postToMain(std::function<void()> work)
{
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(work), Qt::QueuedConnection);
}

signalling::SessionDescription::Type fromSdpType(webrtc::SdpType type)
{
    switch (type) {
    case webrtc::SdpType::kOffer:
        return signalling::SessionDescription::Type::offer;
    case webrtc::SdpType::kPrAnswer:
        return signalling::SessionDescription::Type::prAnswer;
    case webrtc::SdpType::kAnswer:
        return signalling::SessionDescription::Type::answer;
    case webrtc::SdpType::kRollback:
        return signalling::SessionDescription::Type::rollback;
    }
    return signalling::SessionDescription::Type::offer;
}

webrtc::SdpType toSdpType(signalling::SessionDescription::Type type)
{
    switch (type) {
    case signalling::SessionDescription::Type::offer:
        return webrtc::SdpType::kOffer;
    case signalling::SessionDescription::Type::prAnswer:
        return webrtc::SdpType::kPrAnswer;
    case signalling::SessionDescription::Type::answer:
        return webrtc::SdpType::kAnswer;
    case signalling::SessionDescription::Type::rollback:
        return webrtc::SdpType::kRollback;
    }
    return webrtc::SdpType::kOffer;
}

std::unique_ptr<webrtc::SessionDescriptionInterface> parseDescription(const signalling::SessionDescription& description)
{
    webrtc::SdpParseError error;
    auto parsed = webrtc::CreateSessionDescription(toSdpType(description.type), description.sdp.toStdString(), &error);
    // The offending line is left out: it comes from the remote party and may hold its secrets.
    if (!parsed)
        throw RTCErrorException("Invalid session description: " + error.description);
    return parsed;
}

} // namespace

const char* signalingStateText(int value)
{
    static const char* const texts[] = { "Stable", "Have Local Offer", "Have Local Pr Answer", "Have Remote Offer",
        "Have Remote Pr Answer", "Closed" };
    return value >= 0 && value < 6 ? texts[value] : "Unknown";
}

const char* iceConnectionStateText(int value)
{
    static const char* const texts[]
        = { "New", "Checking", "Connected", "Completed", "Failed", "Disconnected", "Closed", "Count" };
    return value >= 0 && value < 8 ? texts[value] : "Unknown";
}

const char* iceGatheringStateText(int value)
{
    static const char* const texts[] = { "New", "Gathering", "Complete" };
    return value >= 0 && value < 3 ? texts[value] : "Unknown";
}

struct PeerConnectionClient::Impl : public webrtc::PeerConnectionObserver,
                                    public std::enable_shared_from_this<PeerConnectionClient::Impl> {
    PeerConnectionClient* owner = nullptr;
    WebRTCClientDelegate* delegate = nullptr;
    QString mediaStreamID;
    bool hasLocalSDP = false;
    bool hasRemoteSDP = false;
    // The first offer comes from the construction-time request; the stack's own request for
    // the tracks added at construction is the same negotiation.
    bool negotiatedOnce = false;
    bool closed = false;
    platform::Logger logger { "WebRTCClient" };

    std::unique_ptr<webrtc::TaskQueueFactory> taskQueueFactory;
    std::unique_ptr<rtc::Thread> networkThread;
    std::unique_ptr<rtc::Thread> workerThread;
    std::unique_ptr<rtc::Thread> signalingThread;
    rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory;
    rtc::scoped_refptr<webrtc::PeerConnectionInterface> peerConnection;
    rtc::scoped_refptr<webrtc::AudioTrackInterface> localAudioTrack;
    rtc::scoped_refptr<CameraTrackSource> videoSource;
    rtc::scoped_refptr<webrtc::VideoTrackInterface> localVideoTrack;
    rtc::scoped_refptr<webrtc::VideoTrackInterface> remoteVideoTrack;
    std::unique_ptr<CameraVideoCapturer> capturer;
    std::function<std::vector<CameraFormat>(const CaptureDevice&)> formatsOf;
    VideoRenderer* videoRenderer = nullptr;
    std::vector<VideoRenderer*> remoteRenderers;
    std::optional<CameraCaptureSettings> selectedCameraCaptureSettings;

    std::shared_ptr<WebRTCAudioCustomProcessingDelegate> captureHook
        = std::make_shared<WebRTCAudioCustomProcessingDelegate>(QStringLiteral("Capture PostProcessing"));
    std::shared_ptr<WebRTCAudioCustomProcessingDelegate> renderHook
        = std::make_shared<WebRTCAudioCustomProcessingDelegate>(QStringLiteral("Render PreProcessing"));
    std::unique_ptr<RemoteAudioForwarder> forwarder;
    std::mutex remoteAudioMutex;
    WebRTCClientRemoteAudioCallDelegate* remoteAudioDelegate = nullptr;

    // Runs `work` on main unless the client is gone by then.
    void onMain(std::function<void(Impl&)> work)
    {
        postToMain([weak = weak_from_this(), work = std::move(work)] {
            if (auto self = weak.lock(); self && self->owner)
                work(*self);
        });
    }

    // PeerConnectionObserver, on the signalling thread.
    void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState state) override
    {
        const QString text = QString::fromLatin1(signalingStateText(int(state)));
        onMain([text](Impl& d) { d.logger.logDebug(QStringLiteral("Peer connection state: ") + text + "."); });
    }
    void OnAddStream(rtc::scoped_refptr<webrtc::MediaStreamInterface> stream) override
    {
        const QString id = QString::fromStdString(stream->id());
        onMain([id](Impl& d) { d.logger.logDebug(QStringLiteral("Peer connection added stream: ") + id + "."); });
    }
    void OnRemoveStream(rtc::scoped_refptr<webrtc::MediaStreamInterface> stream) override
    {
        const QString id = QString::fromStdString(stream->id());
        onMain([id](Impl& d) { d.logger.logDebug(QStringLiteral("Peer connection removed stream: ") + id + "."); });
    }
    void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface>) override
    {
        onMain([](Impl& d) { d.logger.logDebug(QStringLiteral("Peer connection opened data channel.")); });
    }
    void OnNegotiationNeededEvent(uint32_t eventId) override
    {
        onMain([eventId](Impl& d) {
            if (d.closed || !d.peerConnection->ShouldFireNegotiationNeededEvent(eventId))
                return;
            d.logger.logDebug(QStringLiteral("Peer connection should be negotiated."));
            if (!d.negotiatedOnce)
                return;
            if (d.delegate)
                d.delegate->webRTCClientShouldNegotiate(d.owner);
        });
    }
    void OnIceConnectionChange(webrtc::PeerConnectionInterface::IceConnectionState state) override
    {
        onMain([state](Impl& d) {
            d.logger.logDebug(QStringLiteral("ICE connection state: ")
                + QString::fromLatin1(iceConnectionStateText(int(state))) + ".");
            if (d.delegate)
                d.delegate->webRTCClientDidChangeIceConnectionState(d.owner, IceConnectionState(int(state)));
        });
    }
    void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState state) override
    {
        onMain([state](Impl& d) {
            d.logger.logDebug(
                QStringLiteral("ICE gathering state: ") + QString::fromLatin1(iceGatheringStateText(int(state))) + ".");
        });
    }
    void OnIceCandidate(const webrtc::IceCandidateInterface* candidate) override
    {
        std::string text;
        candidate->ToString(&text);
        signalling::IceCandidate value { QString::fromStdString(candidate->sdp_mid()), candidate->sdp_mline_index(),
            QString::fromStdString(text) };
        onMain([value](Impl& d) {
            d.logger.logDebug(QStringLiteral("Peer connection generated ICE candidate."));
            if (d.delegate)
                d.delegate->webRTCClientDidDiscoverLocalCandidate(d.owner, value);
        });
    }
    void OnIceCandidatesRemoved(const std::vector<cricket::Candidate>& candidates) override
    {
        const auto count = candidates.size();
        onMain([count](Impl& d) {
            d.logger.logDebug(QStringLiteral("Peer connection removed %1 candidates.").arg(count));
        });
    }

    void deliverRemoteAudio(const platform::PcmBuffer& buffer)
    {
        std::lock_guard lock(remoteAudioMutex);
        if (remoteAudioDelegate && owner)
            remoteAudioDelegate->webRTCClientDidReceiveRemoteAudioBuffer(owner, buffer);
    }

    void close()
    {
        if (closed)
            return;
        closed = true;
        if (peerConnection)
            peerConnection->Close();
        if (forwarder)
            forwarder->stop();
    }
};

namespace {

class CreateDescriptionObserver : public webrtc::CreateSessionDescriptionObserver {
public:
    explicit CreateDescriptionObserver(
        MainCompletion<signalling::SessionDescription> completion, WebRTCClient::Failure missing)
        : m_completion(std::move(completion))
        , m_missing(missing)
    {
    }
    void OnSuccess(webrtc::SessionDescriptionInterface* raw) override
    {
        std::unique_ptr<webrtc::SessionDescriptionInterface> description(raw);
        if (!description) {
            fail(std::make_exception_ptr(WebRTCClient::FailureError(m_missing)));
            return;
        }
        std::string sdp;
        description->ToString(&sdp);
        signalling::SessionDescription value { fromSdpType(description->GetType()), QString::fromStdString(sdp) };
        postToMain([completion = m_completion, value]() mutable { completion.resolve(value); });
    }
    void OnFailure(webrtc::RTCError error) override { fail(std::make_exception_ptr(RTCErrorException(error))); }

private:
    void fail(std::exception_ptr error)
    {
        postToMain([completion = m_completion, error]() mutable { completion.fail(error); });
    }
    MainCompletion<signalling::SessionDescription> m_completion;
    WebRTCClient::Failure m_missing;
};

class SetDescriptionObserver : public webrtc::SetLocalDescriptionObserverInterface,
                               public webrtc::SetRemoteDescriptionObserverInterface {
public:
    explicit SetDescriptionObserver(MainCompletion<webrtc::RTCError> completion)
        : m_completion(std::move(completion))
    {
    }
    void OnSetLocalDescriptionComplete(webrtc::RTCError error) override { complete(std::move(error)); }
    void OnSetRemoteDescriptionComplete(webrtc::RTCError error) override { complete(std::move(error)); }

private:
    void complete(webrtc::RTCError error)
    {
        postToMain(
            [completion = m_completion, error = std::move(error)]() mutable { completion.resolve(std::move(error)); });
    }
    MainCompletion<webrtc::RTCError> m_completion;
};

std::unique_ptr<rtc::Thread> startThread(std::unique_ptr<rtc::Thread> thread, const char* name)
{
    thread->SetName(name, nullptr);
    thread->Start();
    return thread;
}

} // namespace

PeerConnectionClient::PeerConnectionClient(const std::vector<IceServer>& iceServers, const QString& mediaStreamID,
    WebRTCClientDelegate* delegate, Options options)
    : d(std::make_shared<Impl>())
{
    static std::once_flag ssl;
    std::call_once(ssl, [] {
        // The stack's own log goes to stderr; only its errors are worth that.
        rtc::LogMessage::LogToDebug(rtc::LS_ERROR);
        rtc::InitializeSSL();
    });

    d->owner = this;
    d->mediaStreamID = mediaStreamID;
    if (d->mediaStreamID.isEmpty()) {
        const QByteArray uuid = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toUtf8();
        d->mediaStreamID = QString::fromLatin1(QCryptographicHash::hash(uuid, QCryptographicHash::Md5).toHex());
    }

    webrtc::PeerConnectionInterface::RTCConfiguration configuration;
    for (const auto& server : iceServers) {
        webrtc::PeerConnectionInterface::IceServer entry;
        for (const auto& url : server.urlStrings)
            entry.urls.push_back(url.toStdString());
        entry.username = server.username.toStdString();
        entry.password = server.credential.toStdString();
        configuration.servers.push_back(entry);
    }
    configuration.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
    configuration.continual_gathering_policy = webrtc::PeerConnectionInterface::GATHER_CONTINUALLY;

    d->taskQueueFactory = webrtc::CreateDefaultTaskQueueFactory();
    d->networkThread = startThread(rtc::Thread::CreateWithSocketServer(), "rtc-network");
    d->workerThread = startThread(rtc::Thread::Create(), "rtc-worker");
    d->signalingThread = startThread(rtc::Thread::Create(), "rtc-signaling");

    rtc::scoped_refptr<webrtc::AudioDeviceModule> adm;
    if (options.makeAudioDeviceModule) {
        adm = d->workerThread->BlockingCall([&] { return options.makeAudioDeviceModule(d->taskQueueFactory.get()); });
    } else {
        adm = PulseAudioDeviceModule::create();
    }

    webrtc::AudioProcessingBuilder builder;
    builder.SetCapturePostProcessing(WebRTCAudioCustomProcessingDelegate::makeProcessor(d->captureHook));
    builder.SetRenderPreProcessing(WebRTCAudioCustomProcessingDelegate::makeProcessor(d->renderHook));
    auto apm = builder.Create();
    if (apm) {
        webrtc::AudioProcessing::Config config;
        config.echo_canceller.enabled = true;
        config.high_pass_filter.enabled = true;
        config.noise_suppression.enabled = true;
        apm->ApplyConfig(config);
    }

    d->factory
        = webrtc::CreatePeerConnectionFactory(d->networkThread.get(), d->workerThread.get(), d->signalingThread.get(),
            adm, webrtc::CreateBuiltinAudioEncoderFactory(), webrtc::CreateBuiltinAudioDecoderFactory(),
            webrtc::CreateBuiltinVideoEncoderFactory(), webrtc::CreateBuiltinVideoDecoderFactory(), nullptr, apm);
    if (!d->factory)
        throw FailureError(Failure::unableToCreatePeerConnection);
    if (options.allowLoopback) {
        webrtc::PeerConnectionFactoryInterface::Options factoryOptions;
        factoryOptions.network_ignore_mask = 0;
        d->factory->SetOptions(factoryOptions);
    }

    webrtc::PeerConnectionDependencies dependencies(d.get());
    auto made = d->factory->CreatePeerConnectionOrError(configuration, std::move(dependencies));
    if (!made.ok())
        throw FailureError(Failure::unableToCreatePeerConnection);
    d->peerConnection = made.MoveValue();

    // Remote audio leaves the audio thread through the render hook's ring.
    std::weak_ptr<Impl> weak = d;
    d->forwarder = RemoteAudioForwarder::startThread(d->renderHook, [weak](const platform::PcmBuffer& buffer) {
        if (auto self = weak.lock())
            self->deliverRemoteAudio(buffer);
    });

    const std::vector<std::string> streamIds { d->mediaStreamID.toStdString() };
    auto audioSource = d->factory->CreateAudioSource(cricket::AudioOptions());
    d->localAudioTrack = d->factory->CreateAudioTrack("audio0", audioSource.get());
    d->peerConnection->AddTrack(d->localAudioTrack, streamIds);

    d->videoSource = rtc::make_ref_counted<CameraTrackSource>();
    d->capturer = options.makeCameraCapturer ? options.makeCameraCapturer() : makeGstCameraVideoCapturer();
    if (d->capturer)
        d->capturer->setSource(d->videoSource);
    d->localVideoTrack = d->factory->CreateVideoTrack("video0", d->videoSource.get());
    d->peerConnection->AddTrack(d->localVideoTrack, streamIds);
    for (const auto& transceiver : d->peerConnection->GetTransceivers()) {
        if (transceiver->media_type() == cricket::MEDIA_TYPE_VIDEO) {
            auto track = transceiver->receiver()->track();
            if (track && track->kind() == webrtc::MediaStreamTrackInterface::kVideoKind)
                d->remoteVideoTrack = rtc::scoped_refptr<webrtc::VideoTrackInterface>(
                    static_cast<webrtc::VideoTrackInterface*>(track.get()));
            break;
        }
    }

    d->delegate = delegate;
    d->logger.logDebug(QStringLiteral("Peer connection should be negotiated."));
    if (delegate)
        delegate->webRTCClientShouldNegotiate(this);
}

PeerConnectionClient::~PeerConnectionClient()
{
    setRemoteAudioPCMBufferDelegate(nullptr);
    d->delegate = nullptr;
    d->owner = nullptr;
    if (d->capturer && d->capturer->isRunning())
        d->capturer->stop({});
    d->close();
    if (d->localVideoTrack && d->videoRenderer)
        d->localVideoTrack->RemoveSink(d->videoRenderer);
    for (auto* renderer : std::exchange(d->remoteRenderers, {}))
        d->remoteVideoTrack->RemoveSink(renderer);
    d->forwarder.reset();
    d->capturer.reset();
    d->remoteVideoTrack = nullptr;
    d->localVideoTrack = nullptr;
    d->localAudioTrack = nullptr;
    d->videoSource = nullptr;
    d->peerConnection = nullptr;
    d->factory = nullptr;
    d->signalingThread->Stop();
    d->workerThread->Stop();
    d->networkThread->Stop();
}

WebRTCClientFactory PeerConnectionClient::factory(Options options)
{
    return [options](const std::vector<IceServer>& iceServers, const QString& mediaStreamID,
               WebRTCClientDelegate* delegate) -> std::shared_ptr<WebRTCClient> {
        return std::make_shared<PeerConnectionClient>(iceServers, mediaStreamID, delegate, options);
    };
}

bool PeerConnectionClient::hasLocalSDP() const
{
    return d->hasLocalSDP;
}
bool PeerConnectionClient::hasRemoteSDP() const
{
    return d->hasRemoteSDP;
}
const QString& PeerConnectionClient::mediaStreamID() const
{
    return d->mediaStreamID;
}
bool PeerConnectionClient::isClosed() const
{
    return d->closed;
}

const std::shared_ptr<WebRTCAudioCustomProcessingDelegate>& PeerConnectionClient::capturePostProcessing() const
{
    return d->captureHook;
}

const std::shared_ptr<WebRTCAudioCustomProcessingDelegate>& PeerConnectionClient::renderPreProcessing() const
{
    return d->renderHook;
}

QCoro::Task<signalling::SessionDescription> PeerConnectionClient::offer()
{
    d->negotiatedOnce = true;
    MainCompletion<signalling::SessionDescription> completion;
    webrtc::PeerConnectionInterface::RTCOfferAnswerOptions answerOptions;
    answerOptions.offer_to_receive_audio = 1;
    answerOptions.offer_to_receive_video = 1;
    auto keep = d;
    d->peerConnection->CreateOffer(
        rtc::make_ref_counted<CreateDescriptionObserver>(completion, Failure::unableToGenerateOfferSDP).get(),
        answerOptions);
    co_return co_await completion;
}

QCoro::Task<signalling::SessionDescription> PeerConnectionClient::answer()
{
    MainCompletion<signalling::SessionDescription> completion;
    webrtc::PeerConnectionInterface::RTCOfferAnswerOptions answerOptions;
    answerOptions.offer_to_receive_audio = 1;
    answerOptions.offer_to_receive_video = 1;
    auto keep = d;
    d->peerConnection->CreateAnswer(
        rtc::make_ref_counted<CreateDescriptionObserver>(completion, Failure::unableToGenerateAnswerSDP).get(),
        answerOptions);
    co_return co_await completion;
}

QCoro::Task<> PeerConnectionClient::setLocalSDP(signalling::SessionDescription description)
{
    return applyDescription(std::move(description), false);
}

QCoro::Task<> PeerConnectionClient::setRemoteSDP(signalling::SessionDescription description)
{
    return applyDescription(std::move(description), true);
}

QCoro::Task<> PeerConnectionClient::applyDescription(signalling::SessionDescription description, bool remote)
{
    std::weak_ptr<Impl> weak = d;
    bool Impl::*const applied = remote ? &Impl::hasRemoteSDP : &Impl::hasLocalSDP;
    MainCompletion<webrtc::RTCError> completion;
    std::unique_ptr<webrtc::SessionDescriptionInterface> parsed;
    try {
        parsed = parseDescription(description);
    } catch (...) {
        (*d).*applied = false;
        throw;
    }
    auto observer = rtc::make_ref_counted<SetDescriptionObserver>(completion);
    if (remote)
        d->peerConnection->SetRemoteDescription(std::move(parsed), observer);
    else
        d->peerConnection->SetLocalDescription(std::move(parsed), observer);
    const webrtc::RTCError error = co_await completion;
    if (auto self = weak.lock())
        (*self).*applied = error.ok();
    if (!error.ok())
        throw RTCErrorException(error);
}

QCoro::Task<> PeerConnectionClient::addIceCandidate(signalling::IceCandidate candidate)
{
    webrtc::SdpParseError parseError;
    std::unique_ptr<webrtc::IceCandidateInterface> parsed(
        webrtc::CreateIceCandidate(candidate.sdpMid.value_or(QString()).toStdString(), candidate.sdpMLineIndex,
            candidate.sdp.toStdString(), &parseError));
    if (!parsed)
        throw RTCErrorException("Invalid ICE candidate: " + parseError.description);
    MainCompletion<webrtc::RTCError> completion;
    d->peerConnection->AddIceCandidate(std::move(parsed), [completion](webrtc::RTCError error) mutable {
        postToMain([completion, error = std::move(error)]() mutable { completion.resolve(std::move(error)); });
    });
    const webrtc::RTCError error = co_await completion;
    if (!error.ok())
        throw RTCErrorException(error);
}

QCoro::Task<> PeerConnectionClient::cleanup()
{
    std::weak_ptr<Impl> weak = d;
    if (d->capturer && d->capturer->isRunning()) {
        MainCompletion<bool> stopped;
        d->capturer->stop([stopped]() mutable { postToMain([stopped]() mutable { stopped.resolve(true); }); });
        co_await stopped;
    }
    // The connection and the forwarder end even when the camera failed to stop cleanly.
    if (auto self = weak.lock())
        self->close();
}

void PeerConnectionClient::setLocalAudioEnabled(bool enabled)
{
    int changed = 0;
    for (const auto& transceiver : d->peerConnection->GetTransceivers()) {
        auto track = transceiver->sender()->track();
        if (track && track->kind() == webrtc::MediaStreamTrackInterface::kAudioKind) {
            track->set_enabled(enabled);
            ++changed;
        }
    }
    if (changed == 0)
        d->logger.logError(QStringLiteral("No audio tracks to change status."));
}

std::vector<bool> PeerConnectionClient::localAudioTrackStates() const
{
    std::vector<bool> states;
    for (const auto& transceiver : d->peerConnection->GetTransceivers()) {
        auto track = transceiver->sender()->track();
        if (track && track->kind() == webrtc::MediaStreamTrackInterface::kAudioKind)
            states.push_back(track->enabled());
    }
    return states;
}

void PeerConnectionClient::setRemoteAudioPCMBufferDelegate(WebRTCClientRemoteAudioCallDelegate* delegate)
{
    std::lock_guard lock(d->remoteAudioMutex);
    d->remoteAudioDelegate = delegate;
}

VideoRenderer* PeerConnectionClient::videoRenderer() const
{
    return d->videoRenderer;
}
bool PeerConnectionClient::hasCameraCapturer() const
{
    return d->capturer != nullptr;
}

void PeerConnectionClient::addRemoteVideoRenderer(VideoRenderer* renderer)
{
    if (!d->remoteVideoTrack || !renderer)
        return;
    if (std::find(d->remoteRenderers.begin(), d->remoteRenderers.end(), renderer) == d->remoteRenderers.end())
        d->remoteRenderers.push_back(renderer);
    d->remoteVideoTrack->AddOrUpdateSink(renderer, rtc::VideoSinkWants());
}

void PeerConnectionClient::removeRemoteVideoRenderer(VideoRenderer* renderer)
{
    auto found = std::find(d->remoteRenderers.begin(), d->remoteRenderers.end(), renderer);
    if (!d->remoteVideoTrack || found == d->remoteRenderers.end())
        return;
    d->remoteRenderers.erase(found);
    d->remoteVideoTrack->RemoveSink(renderer);
}

void PeerConnectionClient::removeLocalVideoRenderer(VideoRenderer* renderer)
{
    if (!renderer || d->videoRenderer != renderer)
        return;
    if (d->localVideoTrack)
        d->localVideoTrack->RemoveSink(renderer);
    d->videoRenderer = nullptr;
}

void PeerConnectionClient::startCaptureLocalVideo(
    VideoRenderer* renderer, std::optional<CaptureDevice> device, CaptureCompletion completion)
{
    if (!device) {
        d->logger.logDebug(
            QStringLiteral("error, camera not found: CaptureDevicesManager.shared.selectedVideoDevice : nil"));
        if (completion)
            completion(std::make_exception_ptr(GenericError(0)));
        return;
    }
    if (d->localVideoTrack && d->capturer) {
        auto settings = cameraCaptureSettings(*device, d->capturer->formats(*device));
        if (settings) {
            d->selectedCameraCaptureSettings = settings;
            if (d->videoRenderer) {
                d->localVideoTrack->RemoveSink(d->videoRenderer);
                d->videoRenderer = nullptr;
            }
            d->videoRenderer = renderer;
            if (renderer)
                d->localVideoTrack->AddOrUpdateSink(renderer, rtc::VideoSinkWants());
        } else {
            d->logger.logDebug(QStringLiteral("can't get settings for cameraDevice: ") + device->localizedName);
        }
    }
    if (d->capturer && d->selectedCameraCaptureSettings) {
        std::weak_ptr<Impl> weak = d;
        d->capturer->start(*d->selectedCameraCaptureSettings, [weak, completion](std::exception_ptr error) {
            if (!completion)
                return;
            postToMain([weak, completion, error] {
                if (!weak.expired())
                    completion(error);
            });
        });
        return;
    }
    if (completion)
        completion(std::make_exception_ptr(GenericError(0)));
}

void PeerConnectionClient::switchCamera(const CaptureDevice& device, CaptureCompletion completion)
{
    if (!d->videoRenderer) {
        if (completion)
            completion(std::make_exception_ptr(GenericError(0, QStringLiteral("videoRenderer is nil"))));
        return;
    }
    if (!d->capturer || !d->capturer->isRunning()) {
        if (completion)
            completion(std::make_exception_ptr(GenericError(0, QStringLiteral("captureSession not running"))));
        return;
    }
    std::weak_ptr<Impl> weak = d;
    VideoRenderer* renderer = d->videoRenderer;
    d->capturer->stop([weak, renderer, device, completion] {
        postToMain([weak, renderer, device, completion] {
            if (auto self = weak.lock(); self && self->owner)
                self->owner->startCaptureLocalVideo(renderer, device, completion);
        });
    });
}

void PeerConnectionClient::stopCapture(std::function<void()> completion)
{
    if (!d->capturer) {
        if (completion)
            completion();
        return;
    }
    d->capturer->stop([completion] {
        if (completion)
            postToMain(completion);
    });
}

} // namespace kalvo
