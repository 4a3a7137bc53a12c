#include "WebRTCClient.h"

namespace kalvo {

const char* WebRTCClient::FailureError::what() const noexcept
{
    switch (failure) {
    case Failure::unableToCreatePeerConnection:
        return "unableToCreatePeerConnection";
    case Failure::unableToGenerateOfferSDP:
        return "unableToGenerateOfferSDP";
    case Failure::unableToGenerateAnswerSDP:
        return "unableToGenerateAnswerSDP";
    }
    return "";
}

std::vector<WebRTCClient::IceServer> WebRTCClient::iceServers(const QString& host, const QString& turnCredential)
{
    const QString address = host + QStringLiteral(":3478");
    return {
        { { QStringLiteral("stun:") + address }, {}, {} },
        { { QStringLiteral("turn:") + address }, QStringLiteral("rbuser"), turnCredential },
    };
}

} // namespace kalvo
