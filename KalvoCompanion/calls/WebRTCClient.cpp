/*
 * Names the failures of a peer connection for error texts and builds the STUN and TURN list it is
 * made with.
 */
#include "WebRTCClient.h"

namespace kalvo {

const char* caseName(WebRTCClient::Failure failure)
{
    switch (failure) {
    case WebRTCClient::Failure::unableToCreatePeerConnection:
        return "unableToCreatePeerConnection";
    case WebRTCClient::Failure::unableToGenerateOfferSDP:
        return "unableToGenerateOfferSDP";
    case WebRTCClient::Failure::unableToGenerateAnswerSDP:
        return "unableToGenerateAnswerSDP";
    }
    return "";
}

std::vector<WebRTCClient::IceServer> WebRTCClient::iceServers(const QString& host, const QString& turnCredential)
{
    // For a host "h" the entries become "stun:h:3478" and "turn:h:3478"; only the second carries a
    // user name and credential.
    const QString address = host + QStringLiteral(":3478");
    return {
        { { QStringLiteral("stun:") + address }, {}, {} },
        { { QStringLiteral("turn:") + address }, QStringLiteral("rbuser"), turnCredential },
    };
}

} // namespace kalvo
