/*
 * Sets up, queries and tears down the libwebrtc side of one call. The constructor starts the
 * stack's threads, then builds the audio module, factory, connection, remote audio forwarder and
 * local tracks in that order, and ends by asking the delegate to negotiate. State lives in the
 * shared `Impl`, so callbacks hold it weakly and find out whether the client is still there.
 * Answers produced on other threads come back through a `MainCompletion` resolved by a task posted
 * to main. `cleanup()` stops the camera and closes the connection ahead of destruction; the
 * destructor repeats what is still open and then releases objects before the threads they run on.
 */
#include "PeerConnectionClient.h"

#include "PeerConnectionClientImpl.h"
#include "PulseAudioDeviceModule.h"

#include <QCryptographicHash>
#include <QUuid>

namespace kalvo {

// The state's integer value is the index into the table, so the texts must keep the order of the
// stack's enum: 3 gives "Have Remote Offer", while -1 and 6 give "Unknown". A new entry also needs
// the bound in the return line raised.
const char* signalingStateText(int value)
{
    static const char* const texts[] = { "Stable", "Have Local Offer", "Have Local Pr Answer", "Have Remote Offer",
        "Have Remote Pr Answer", "Closed" };
    return value >= 0 && value < 6 ? texts[value] : "Unknown";
}

const char* iceConnectionStateText(int value)
{
    // "Count" stands at index 7 for the enum's end marker, which is why the bound is 8 and not 7.
    static const char* const texts[]
        = { "New", "Checking", "Connected", "Completed", "Failed", "Disconnected", "Closed", "Count" };
    return value >= 0 && value < 8 ? texts[value] : "Unknown";
}

const char* iceGatheringStateText(int value)
{
    static const char* const texts[] = { "New", "Gathering", "Complete" };
    return value >= 0 && value < 3 ? texts[value] : "Unknown";
}

namespace {

// The name has to be set before `Start()`, because the running thread takes it over when it
// starts.
std::unique_ptr<rtc::Thread> startThread(std::unique_ptr<rtc::Thread> thread, const char* name)
{
    thread->SetName(name, nullptr);
    thread->Start();
    return thread;
}

// Sums the packets of every inbound media stream, handed to the main thread.
class ReceivedPacketsCallback : public webrtc::RTCStatsCollectorCallback {
public:
    explicit ReceivedPacketsCallback(MainCompletion<std::optional<uint64_t>> completion)
        : m_completion(std::move(completion))
    {
    }
    // A missing report yields no value, whereas a report without inbound streams yields 0, so
    // callers can tell "unknown" from "nothing received". With 120 audio and 300 video packets the
    // result is 420.
    void OnStatsDelivered(const rtc::scoped_refptr<const webrtc::RTCStatsReport>& report) override
    {
        std::optional<uint64_t> packets;
        if (report) {
            packets = 0;
            for (const auto* stream : report->GetStatsOfType<webrtc::RTCInboundRTPStreamStats>()) {
                if (stream->packets_received.is_defined())
                    *packets += *stream->packets_received;
            }
        }
        // The copied completion shares its state with the one being awaited, so resolving the copy
        // wakes `receivedPackets()`. Posting it makes that coroutine resume on main and not on the
        // stack's thread.
        platform::postToMain([completion = m_completion, packets]() mutable { completion.resolve(packets); });
    }

private:
    MainCompletion<std::optional<uint64_t>> m_completion;
};

} // namespace

PeerConnectionClient::PeerConnectionClient(const std::vector<IceServer>& iceServers, const QString& mediaStreamID,
    WebRTCClientDelegate* delegate, Options options)
    : d(std::make_shared<Impl>())
{
    static std::once_flag ssl;
    // SSL setup and the log level are process-wide, so they run for the first client only; a
    // client constructed at the same moment waits until they are done.
    std::call_once(ssl, [] {
        // The stack's own log goes to stderr; only its errors are worth that.
        rtc::LogMessage::LogToDebug(rtc::LS_ERROR);
        rtc::InitializeSSL();
    });

    // `onMain` drops work while `owner` is null, so it is set before the connection can report
    // anything.
    d->owner = this;
    d->mediaStreamID = mediaStreamID;
    if (d->mediaStreamID.isEmpty()) {
        const QByteArray uuid = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toUtf8();
        // The MD5 digest is 16 bytes, so a generated id is 32 hexadecimal characters. An id passed
        // by the caller is used unchanged.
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
    // `GetTransceivers()`, used below and for muting, is available only with Unified Plan.
    configuration.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
    // Gathering goes on after the first round, so a network change during the call can still
    // produce new candidates.
    configuration.continual_gathering_policy = webrtc::PeerConnectionInterface::GATHER_CONTINUALLY;

    d->taskQueueFactory = webrtc::CreateDefaultTaskQueueFactory();
    // Only the network thread gets a socket server, since it does the socket work; the other two
    // just run tasks.
    d->networkThread = startThread(rtc::Thread::CreateWithSocketServer(), "rtc-network");
    d->workerThread = startThread(rtc::Thread::Create(), "rtc-worker");
    d->signalingThread = startThread(rtc::Thread::Create(), "rtc-signaling");

    rtc::scoped_refptr<webrtc::AudioDeviceModule> adm;
    if (options.makeAudioDeviceModule) {
        // The module is made on the worker thread, where the stack uses it. The call blocks until
        // that is done, so capturing locals by reference holds.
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

    // The null argument leaves the audio mixer to the library. The factory keeps plain pointers to
    // the three threads, so they must outlive it.
    d->factory
        = webrtc::CreatePeerConnectionFactory(d->networkThread.get(), d->workerThread.get(), d->signalingThread.get(),
            adm, webrtc::CreateBuiltinAudioEncoderFactory(), webrtc::CreateBuiltinAudioDecoderFactory(),
            webrtc::CreateBuiltinVideoEncoderFactory(), webrtc::CreateBuiltinVideoDecoderFactory(), nullptr, apm);
    if (!d->factory)
        throw FailureError(Failure::unableToCreatePeerConnection);
    if (options.allowLoopback) {
        webrtc::PeerConnectionFactoryInterface::Options factoryOptions;
        // The default mask leaves out loopback interfaces; 0 leaves out none. It is set before the
        // connection is created so that the connection is made under it.
        factoryOptions.network_ignore_mask = 0;
        d->factory->SetOptions(factoryOptions);
    }

    // The connection keeps `Impl` as a plain observer pointer and does not own it, so `Impl` must
    // outlive the connection.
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

    // A camera chosen in the settings during the call takes over a running capture.
    if (options.selectedVideoDevice) {
        d->selectedVideoDeviceSubscriber
            = options.selectedVideoDevice->subscribe([weak](const std::optional<CaptureDevice>& device) {
                  // A cleared selection is ignored and leaves the current camera alone. The
                  // `owner` test covers an `Impl` that a waiting coroutine keeps alive after the
                  // client is gone.
                  if (auto self = weak.lock(); self && self->owner && device)
                      self->owner->switchCamera(*device, {});
              });
    }

    const std::vector<std::string> streamIds { d->mediaStreamID.toStdString() };
    auto audioSource = d->factory->CreateAudioSource(cricket::AudioOptions());
    d->localAudioTrack = d->factory->CreateAudioTrack("audio0", audioSource.get());
    d->peerConnection->AddTrack(d->localAudioTrack, streamIds);

    d->videoSource = rtc::make_ref_counted<CameraTrackSource>();
    // Without a capturer the video track is still added, so video is negotiated all the same.
    d->capturer = options.makeCameraCapturer ? options.makeCameraCapturer() : makeGstCameraVideoCapturer();
    if (d->capturer)
        d->capturer->setSource(d->videoSource);
    d->localVideoTrack = d->factory->CreateVideoTrack("video0", d->videoSource.get());
    d->peerConnection->AddTrack(d->localVideoTrack, streamIds);
    // Adding the video track already created a transceiver with its receiver, so the remote track
    // can be picked up here, before any remote description arrives. The kind is checked before the
    // downcast.
    for (const auto& transceiver : d->peerConnection->GetTransceivers()) {
        if (transceiver->media_type() == cricket::MEDIA_TYPE_VIDEO) {
            auto track = transceiver->receiver()->track();
            if (track && track->kind() == webrtc::MediaStreamTrackInterface::kVideoKind)
                d->remoteVideoTrack = rtc::scoped_refptr<webrtc::VideoTrackInterface>(
                    static_cast<webrtc::VideoTrackInterface*>(track.get()));
            break;
        }
    }

    // The delegate is called from inside the constructor, before the caller holds the new client,
    // so it has to work with the pointer it is given.
    d->delegate = delegate;
    d->logger.logDebug(QStringLiteral("Peer connection should be negotiated."));
    if (delegate)
        delegate->webRTCClientShouldNegotiate(this);
}

PeerConnectionClient::~PeerConnectionClient()
{
    d->selectedVideoDeviceSubscriber.reset();
    // Taking the lock here waits for a delivery in progress. Afterwards `deliverRemoteAudio` stops
    // at the null delegate and no longer reads `owner`, which is cleared next.
    setRemoteAudioPCMBufferDelegate(nullptr);
    d->delegate = nullptr;
    d->owner = nullptr;
    if (d->capturer && d->capturer->isRunning())
        d->capturer->stop({});
    d->close();
    // The tracks hold the renderers as plain pointers, so the sinks come off before the tracks are
    // released.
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
    // Connection and factory go before the threads stop, because their calls are carried out on
    // those threads.
    d->peerConnection = nullptr;
    d->factory = nullptr;
    d->signalingThread->Stop();
    d->workerThread->Stop();
    d->networkThread->Stop();
}

WebRTCClientFactory PeerConnectionClient::factory(Options options)
{
    // The options are copied into the closure, but `selectedVideoDevice` stays a plain pointer and
    // must be valid whenever the factory is called.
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

QCoro::Task<> PeerConnectionClient::cleanup()
{
    // The client may be destroyed during the wait below, so after it only this weak pointer is
    // used, not `this`.
    std::weak_ptr<Impl> weak = d;
    // The call ends here: a camera switch still under way must not start the camera again.
    ++d->localVideoGeneration;
    if (d->capturer && d->capturer->isRunning()) {
        MainCompletion<bool> stopped;
        d->capturer->stop(
            [stopped]() mutable { platform::postToMain([stopped]() mutable { stopped.resolve(true); }); });
        co_await stopped;
    }
    // The connection and the forwarder end even when the camera failed to stop cleanly.
    if (auto self = weak.lock())
        self->close();
}

// Disabling leaves the track in place, so muting needs no new negotiation. Finding no audio sender
// is only logged.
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

QCoro::Task<std::optional<uint64_t>> PeerConnectionClient::receivedPackets()
{
    if (d->closed || !d->peerConnection)
        co_return std::nullopt;
    // The connection stays alive until its report is in.
    auto keep = d;
    MainCompletion<std::optional<uint64_t>> delivered;
    keep->peerConnection->GetStats(rtc::make_ref_counted<ReceivedPacketsCallback>(delivered).get());
    co_return co_await delivered;
}

// `deliverRemoteAudio` holds the same mutex during its delegate call, so once this returns the
// previous delegate gets no further buffers and may be destroyed. The mutex is not recursive:
// calling this from within that delegate callback would deadlock.
void PeerConnectionClient::setRemoteAudioPCMBufferDelegate(WebRTCClientRemoteAudioCallDelegate* delegate)
{
    std::lock_guard lock(d->remoteAudioMutex);
    d->remoteAudioDelegate = delegate;
}

} // namespace kalvo
