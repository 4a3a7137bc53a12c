#pragma once

#include "KalvoCompanion/calls/WebRTCManager.h"

#include <QString>

#include <atomic>
#include <optional>

namespace kalvo {

// What the call wiring needs of the companion window; the window's controller provides it.
class CallWindowHost {
public:
    virtual ~CallWindowHost() = default;
    // The owner (user id) of the companion on show; none without a companion or an owner.
    virtual std::optional<QString> shownCompanionOwnerID() const = 0;
    // Main thread: apply `animatesAvatarWithRemoteAudio` (hide the remote video and resume the
    // avatar, or stop the avatar).
    virtual void applyRemoteAudioAvatarMode() = 0;
    virtual void updateAvatarRenderingMode() = 0;
    // The avatar player back to flat rendering, its decision forgotten.
    virtual void setAvatarRegularRendering() = 0;
    // Any thread: 16 kHz mono float for the avatar player's lip sync.
    virtual void appendAvatarAudio(const platform::PcmBuffer& buffer) = 0;
};

// What the call wiring needs of the call video's controller.
class CallVideoOutput {
public:
    virtual ~CallVideoOutput() = default;
    virtual void setDisplaysRemoteVideoDisabledIcon(bool displays) = 0;
    virtual void updateRemoteVideoDisabledIcon() = 0;
    virtual void updateRemoteRenderingMode() = 0;
    virtual void stopRemoteDepthRendering() = 0;
};

// The companion window's answer to the remote camera: with the camera off and the remote
// person owning the companion on show, the avatar speaks with the remote voice; otherwise the
// call video shows its placeholder. Registers itself as the manager's audio delegates.
class CallWindowWiring : public WebRTCManagerRemoteAudioCallDelegate, public WebRTCManagerLocalAudioCallDelegate {
public:
    CallWindowWiring(WebRTCManager& manager, CallWindowHost& host);
    ~CallWindowWiring() override;
    CallWindowWiring(const CallWindowWiring&) = delete;
    CallWindowWiring& operator=(const CallWindowWiring&) = delete;

    // Main thread; the call video while a call has one.
    CallVideoOutput* output = nullptr;
    // Read on the audio thread.
    std::atomic<bool> animatesAvatarWithRemoteAudio { false };

    // Main thread: the remote camera's new state.
    void remoteVideoStateDidChange(WebRTCManager::MediaStatus::State state);

    void webRTCManagerDidReceiveRemoteAudioBuffer(WebRTCManager* manager, const platform::PcmBuffer& buffer) override;

private:
    WebRTCManager& m_manager;
    CallWindowHost& m_host;
};

} // namespace kalvo
