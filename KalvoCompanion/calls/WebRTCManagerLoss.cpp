// WebRTCManager's watch on the other side of a call. A call whose connection failed or stayed
// lost, or whose other side left the signalling server and sent nothing for a while, ends
// by itself: otherwise the user would stay in a call with nobody, since a side that is gone (a
// crash, a lost network, a relay that dropped its termination) never says so.
#include "WebRTCCallRules.h"
#include "WebRTCManager.h"
#include "platform/core/Async.h"
#include "platform/core/Error.h"

namespace kalvo {

using callrules::isInCall;
using namespace std::chrono_literals;

namespace {

QString lossText(WebRTCManager::Loss loss)
{
    switch (loss) {
    case WebRTCManager::Loss::connectionFailed:
        return QStringLiteral("the connection failed");
    case WebRTCManager::Loss::connectionLost:
        return QStringLiteral("the connection was lost");
    case WebRTCManager::Loss::remoteOffline:
        return QStringLiteral("the other side went offline");
    }
    return {};
}

} // namespace

void WebRTCManager::watchRemoteSide()
{
    std::optional<Loss> wanted;
    const auto remote = remotePartyID();
    if (!isInCall(state()))
        m_remoteSeenPresent = false;
    else if (remote) {
        const auto& statuses = remoteUsersStatuses();
        const auto status = statuses.find(*remote);
        // Only a side seen on the server during the call can be seen leaving it: one that never
        // announced itself reads as offline all along.
        if (status != statuses.end() && status->second != User::Status::offline)
            m_remoteSeenPresent = true;
        const bool remoteOffline
            = m_remoteSeenPresent && status != statuses.end() && status->second == User::Status::offline;
        // A side gone from the server is told first: its connection takes far longer to give up.
        if (m_rtcClient && m_iceState == IceConnectionState::failed)
            wanted = Loss::connectionFailed;
        else if (remoteOffline)
            wanted = Loss::remoteOffline;
        else if (m_rtcClient && m_iceState == IceConnectionState::disconnected)
            wanted = Loss::connectionLost;
    }
    if (wanted == m_watchedLoss)
        return;
    ++m_lossWatch;
    m_watchedLoss = wanted;
    if (!wanted)
        return;
    const std::chrono::milliseconds grace = *wanted == Loss::connectionFailed ? 0ms
        : *wanted == Loss::connectionLost                                     ? connectionLostGrace
                                                                              : remoteOfflineGrace;
    endCallAfter(grace, *wanted, m_lossWatch);
}

QCoro::Task<std::optional<uint64_t>> WebRTCManager::receivedPackets()
{
    auto client = m_rtcClient;
    if (!client)
        co_return std::nullopt;
    try {
        auto counting = client->receivedPackets();
        co_return co_await std::move(counting);
    } catch (...) {
        co_return std::nullopt;
    }
}

QCoro::Task<> WebRTCManager::endCallAfter(std::chrono::milliseconds grace, Loss loss, uint64_t watch)
{
    auto alive = m_alive.token();
    // A side gone from the server ends the call once nothing has come from it for the grace: the
    // packets received tell, or where they cannot, the connection's state.
    std::optional<uint64_t> before;
    if (loss == Loss::remoteOffline) {
        before = co_await receivedPackets();
        if (alive.expired())
            co_return;
    }
    while (true) {
        try {
            co_await platform::sleepFor(grace, m_lifetime);
        } catch (const platform::CancellationError&) {
            co_return;
        }
        if (alive.expired() || watch != m_lossWatch)
            co_return;
        if (loss != Loss::remoteOffline)
            break;
        const auto after = co_await receivedPackets();
        if (alive.expired() || watch != m_lossWatch)
            co_return;
        const bool connected = m_rtcClient
            && (m_iceState == IceConnectionState::connected || m_iceState == IceConnectionState::completed);
        const bool mediaFlows = before && after ? *after > *before : connected;
        if (!mediaFlows)
            break;
        before = after;
    }
    endLostCall(loss);
}

void WebRTCManager::endLostCall(Loss loss)
{
    ++m_lossWatch;
    m_watchedLoss.reset();
    const State current = state();
    if (!isInCall(current))
        return;
    std::optional<User> remote = calleeInfo;
    if (!remote && m_ringingCallerID) {
        remote = User {};
        remote->id = *m_ringingCallerID;
    }
    logger.logInfo(QStringLiteral("The call with %1 ended by itself: %2.")
                       .arg(remote ? remote->id : QStringLiteral("nobody"), lossText(loss)));
    if (current == State::calling && !isCaller) {
        // Still ringing here: there is nobody left to answer.
        state = State::terminating;
        closeCall();
    } else {
        // The termination may still reach the other side, whose own watch would end it later.
        endCall();
    }
    if (callLostHandler)
        callLostHandler(remote, loss);
}

void WebRTCManager::followRemoteParty(const QString& id)
{
    // Best effort: the presence of whom the user calls or is called by, for the call's watch.
    [](WebRTCManager* manager, QStringList ids, platform::LifetimeGuard::Token alive) -> QCoro::Task<> {
        try {
            auto subscribing = manager->subscribe(std::move(ids));
            co_await std::move(subscribing);
        } catch (...) {
            if (!alive.expired())
                manager->logger.logDebug(QStringLiteral("The other side's presence is not followed."));
        }
    }(this, { id }, m_alive.token());
}

} // namespace kalvo
