#pragma once

#include "KalvoCompanion/calls/WebRTCManager.h"
#include "KalvoCompanion/calls/WebRTCSocketClient.h"
#include "KalvoCompanion/sessions/SessionSocketIOClient.h"
#include "KalvoCompanion/shell/Alert.h"
#include "PresenceStatus.h"

#include <functional>
#include <memory>

namespace kalvo {

// What the companion window's session socket and the user's presence need of the program: the
// signed-in user's session socket, the alerts of a lost connection, and the presence handler
// with the window's call manager. Main thread.
class SessionSocketEnvironment {
public:
    virtual ~SessionSocketEnvironment() = default;

    // A new, unconnected session socket for the signed-in user.
    virtual std::unique_ptr<SessionSocketIOClient> makeSessionSocket() = 0;
    // Presents an alert for the companion window; the completion gets the modal response.
    virtual void presentAlert(const Alert& alert, bool force, std::function<void(int)> completion) = 0;

    // Sets the user's own status and publishes it in a task; a failed publication is ignored.
    virtual void setOwnStatus(PresenceStatus status) = 0;
    // Starts the presence handler with the call manager as its provider (once).
    virtual void startPresence() = 0;
    // Sets the statuses given; the others stay.
    virtual void updateRemoteStatuses(const WebRTCSocketClient::StatusMap& statuses) = 0;
    // Follows the owners of the favourite companions; failures are ignored.
    virtual void subscribeToFavoriteStatuses() = 0;
    // The window's call manager, which carries presence; none without calls.
    virtual WebRTCManager* rtcManager() = 0;
};

} // namespace kalvo
