// PeerConnectionClient's negotiation: offers, answers, descriptions and remote ICE candidates.
#include "PeerConnectionClient.h"
#include "PeerConnectionClientImpl.h"

#include <stdexcept>

namespace kalvo {

namespace {

// The stack's refusal of a step, with its message.
class RTCErrorException : public std::runtime_error {
public:
    // The text joins the error type and the stack's message, as in "INVALID_PARAMETER: some
    // message".
    explicit RTCErrorException(const webrtc::RTCError& error)
        : std::runtime_error(std::string(webrtc::ToString(error.type())) + ": " + error.message())
    {
    }
    explicit RTCErrorException(const std::string& message)
        : std::runtime_error(message)
    {
    }
};

// Inverse of `toSdpType`. A value outside the four cases comes out as an offer.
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

// Returns a non-null description or throws; the caller needs no check of its own.
std::unique_ptr<webrtc::SessionDescriptionInterface> parseDescription(const signalling::SessionDescription& description)
{
    webrtc::SdpParseError error;
    auto parsed = webrtc::CreateSessionDescription(toSdpType(description.type), description.sdp.toStdString(), &error);
    // The offending line is left out: it comes from the remote party and may hold its secrets.
    if (!parsed)
        throw RTCErrorException("Invalid session description: " + error.description);
    return parsed;
}

// Turns the stack's callback pair into one `MainCompletion` result. `m_missing` is the failure
// reported when the stack signals success but hands over no description, so offers and answers
// fail with different codes.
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
        // The callback passes ownership of the raw pointer, so it is wrapped at once and freed on
        // both paths.
        std::unique_ptr<webrtc::SessionDescriptionInterface> description(raw);
        if (!description) {
            fail(std::make_exception_ptr(WebRTCClient::FailureError(m_missing)));
            return;
        }
        std::string sdp;
        description->ToString(&sdp);
        // Only this plain value crosses to main; the stack's own object is freed on the thread
        // that delivered it.
        signalling::SessionDescription value { fromSdpType(description->GetType()), QString::fromStdString(sdp) };
        platform::postToMain([completion = m_completion, value]() mutable { completion.resolve(value); });
    }
    void OnFailure(webrtc::RTCError error) override { fail(std::make_exception_ptr(RTCErrorException(error))); }

private:
    void fail(std::exception_ptr error)
    {
        platform::postToMain([completion = m_completion, error]() mutable { completion.fail(error); });
    }
    MainCompletion<signalling::SessionDescription> m_completion;
    WebRTCClient::Failure m_missing;
};

// Local and remote descriptions report completion in the same form, so one observer serves both. A
// refusal arrives as a value, not an exception, which lets `applyDescription` update its flag
// before throwing.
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
        platform::postToMain(
            [completion = m_completion, error = std::move(error)]() mutable { completion.resolve(std::move(error)); });
    }
    MainCompletion<webrtc::RTCError> m_completion;
};

} // namespace

QCoro::Task<signalling::SessionDescription> PeerConnectionClient::offer()
{
    // Set before the offer is created, so that later negotiation requests from the stack reach the
    // delegate.
    d->negotiatedOnce = true;
    MainCompletion<signalling::SessionDescription> completion;
    webrtc::PeerConnectionInterface::RTCOfferAnswerOptions answerOptions;
    answerOptions.offer_to_receive_audio = 1;
    answerOptions.offer_to_receive_video = 1;
    // Keeps `Impl` in memory across the wait. It does not keep the call going: destroying the
    // client still closes the connection.
    auto keep = d;
    // The temporary reference ends with this statement; the stack holds its own until it has
    // called the observer.
    d->peerConnection->CreateOffer(
        rtc::make_ref_counted<CreateDescriptionObserver>(completion, Failure::unableToGenerateOfferSDP).get(),
        answerOptions);
    co_return co_await completion;
}

// Needs a remote offer applied through `setRemoteSDP` first; otherwise the stack refuses and the
// awaiting caller gets an `RTCErrorException`.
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
    // The description is moved into the coroutine's by-value parameter, so it lives in the
    // coroutine's frame and not in this function's.
    return applyDescription(std::move(description), false);
}

QCoro::Task<> PeerConnectionClient::setRemoteSDP(signalling::SessionDescription description)
{
    return applyDescription(std::move(description), true);
}

QCoro::Task<> PeerConnectionClient::applyDescription(signalling::SessionDescription description, bool remote)
{
    // The client may be gone when the wait ends, so the flag is then written through this weak
    // pointer and `this` is not touched.
    std::weak_ptr<Impl> weak = d;
    // A pointer to member selects the flag once, for the parse failure and the final outcome
    // alike: `hasRemoteSDP` when `remote` is true, otherwise `hasLocalSDP`.
    bool Impl::*const applied = remote ? &Impl::hasRemoteSDP : &Impl::hasLocalSDP;
    MainCompletion<webrtc::RTCError> completion;
    std::unique_ptr<webrtc::SessionDescriptionInterface> parsed;
    try {
        // A description that cannot be parsed clears the flag even if an earlier one had been
        // applied, and the connection is not asked at all.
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
    // The flag is updated before the throw below, so a caller catching the error already sees it.
    // If one description is accepted and the next refused, the flag goes from true to false.
    if (auto self = weak.lock())
        (*self).*applied = error.ok();
    if (!error.ok())
        throw RTCErrorException(error);
}

// The remote description has to be applied first, as the stack refuses candidates without one.
// Unparsable text throws before the connection is involved.
QCoro::Task<> PeerConnectionClient::addIceCandidate(signalling::IceCandidate candidate)
{
    webrtc::SdpParseError parseError;
    // A missing mid is passed as an empty string, next to the media line index.
    std::unique_ptr<webrtc::IceCandidateInterface> parsed(
        webrtc::CreateIceCandidate(candidate.sdpMid.value_or(QString()).toStdString(), candidate.sdpMLineIndex,
            candidate.sdp.toStdString(), &parseError));
    if (!parsed)
        throw RTCErrorException("Invalid ICE candidate: " + parseError.description);
    MainCompletion<webrtc::RTCError> completion;
    // The stack calls this when it has dealt with the candidate, on its own thread, hence the hop
    // to main before resolving.
    d->peerConnection->AddIceCandidate(std::move(parsed), [completion](webrtc::RTCError error) mutable {
        platform::postToMain(
            [completion, error = std::move(error)]() mutable { completion.resolve(std::move(error)); });
    });
    // Nothing of the client is used after this wait, so no reference to `Impl` is needed here.
    const webrtc::RTCError error = co_await completion;
    if (!error.ok())
        throw RTCErrorException(error);
}

} // namespace kalvo
