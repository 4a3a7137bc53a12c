/*
 * Switches the companion window between the remote person's video and an avatar driven by their
 * voice. Camera changes set an atomic flag on the main thread; the audio callback reads it and
 * forwards buffers only while it is set.
 */
#include "CallWindowWiring.h"

#include "KalvoCompanion/audio/AudioFormats.h"
#include "platform/media/PcmBuffer.h"

namespace kalvo {

CallWindowWiring::CallWindowWiring(WebRTCManager& manager, CallWindowHost& host)
    : m_manager(manager)
    , m_host(host)
{
    m_manager.localAudioPCMBufferDelegate = this;
    m_manager.remoteAudioPCMBufferDelegate = this;
}

CallWindowWiring::~CallWindowWiring()
{
    // Clears only its own registration, so another delegate set in the meantime stays.
    if (m_manager.remoteAudioPCMBufferDelegate.load() == this)
        m_manager.remoteAudioPCMBufferDelegate = nullptr;
    if (m_manager.localAudioPCMBufferDelegate == this)
        m_manager.localAudioPCMBufferDelegate = nullptr;
}

void CallWindowWiring::remoteVideoStateDidChange(WebRTCManager::MediaStatus::State state)
{
    using S = WebRTCManager::MediaStatus::State;
    if (state == S::on) {
        // Set before the host is called, because the host applies whatever the flag says at that
        // moment.
        animatesAvatarWithRemoteAudio = false;
        m_host.applyRemoteAudioAvatarMode();
        if (output) {
            output->setDisplaysRemoteVideoDisabledIcon(false);
            output->updateRemoteVideoDisabledIcon();
        }
        m_host.setAvatarRegularRendering();
        if (output)
            output->updateRemoteRenderingMode();
        return;
    }
    const auto owner = m_host.shownCompanionOwnerID();
    // An unknown callee or a companion without an owner never matches and falls through to the
    // placeholder icon.
    if (m_manager.calleeInfo && owner && *owner == m_manager.calleeInfo->id) {
        if (output)
            output->stopRemoteDepthRendering();
        m_host.updateAvatarRenderingMode();
        animatesAvatarWithRemoteAudio = true;
        m_host.applyRemoteAudioAvatarMode();
        return;
    }
    if (output) {
        output->setDisplaysRemoteVideoDisabledIcon(true);
        output->updateRemoteVideoDisabledIcon();
    }
}

void CallWindowWiring::webRTCManagerDidReceiveRemoteAudioBuffer(WebRTCManager*, const platform::PcmBuffer& buffer)
{
    // Runs on the audio thread, so it touches only the atomic flag and the host call meant for any
    // thread.
    if (!animatesAvatarWithRemoteAudio.load())
        return;
    // The call's buffers already come at lip sync's rate; others are converted (or passed on
    // unchanged when that fails).
    if (buffer.format() == lipSyncAudioFormat())
        m_host.appendAvatarAudio(buffer);
    else
        m_host.appendAvatarAudio(buffer.converted(lipSyncAudioFormat()));
}

} // namespace kalvo
