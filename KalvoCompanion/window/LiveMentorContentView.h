#pragma once

#include "KalvoCompanion/avatar/AvatarPlayerView.h"
#include "KalvoCompanion/catalog/MentorInfo.h"
#include "MentorContentView.h"
#include "MentorLiveSession.h"

#include <QPointer>

#include <memory>

namespace kalvo {

// The live session's avatar seam over the real player view.
class AvatarPlayerPlayback : public AvatarPlayback {
public:
    explicit AvatarPlayerPlayback(AvatarPlayerView& view)
        : m_view(view)
    {
    }
    void appendAudio(const platform::PcmBuffer& buffer) override { m_view.appendAudio(buffer); }
    void appendSilence() override { m_view.appendSilence(); }
    void stopSpeaking() override { m_view.stopSpeaking(); }
    void pause() override { m_view.pause(); }
    bool isPaused() const override { return m_view.isPaused(); }
    bool hasCache() const override { return m_view.cache() != nullptr; }
    void resume() override { m_view.resume(); }
    bool play(const std::shared_ptr<AvatarCache>& cache) override { return m_view.play(cache).ok(); }
    void prepareHDInference(const std::shared_ptr<AvatarCache>& cache) override { m_view.prepareHDInference(cache); }
    void releaseResources() override { m_view.releaseResources(); }
    std::shared_ptr<AvatarCache> currentCache() const override { return m_view.cache(); }

private:
    AvatarPlayerView& m_view;
};

// The companion window's content view with its live session: the avatar's host and the owner of
// the running conversation. The avatar player sits in the player container; showing another
// companion puts a new player there.
class LiveMentorContentView : public MentorContentView {
public:
    explicit LiveMentorContentView(std::unique_ptr<MentorLiveSession> session, QWidget* parent = nullptr);
    LiveMentorContentView(
        std::unique_ptr<MentorLiveSession> session, AvatarPlayerView::Options playerOptions, QWidget* parent = nullptr);
    ~LiveMentorContentView() override;

    MentorLiveSession& liveSession() const { return *m_session; }
    AvatarPlayerView& playerView() const { return *m_playerView; }
    QWidget* playerContainerView() const { return m_playerContainerView; }
    void stopLiveSession(StopReason reason) override;

    // A new player with the content view's options, not yet placed.
    AvatarPlayerView* makePlayerView() const;
    // The player the live session speaks through from now on.
    void setPlayerView(AvatarPlayerView* view);

private:
    std::unique_ptr<MentorLiveSession> m_session;
    AvatarPlayerView::Options m_playerOptions;
    QWidget* m_playerContainerView = nullptr;
    QPointer<AvatarPlayerView> m_playerView;
    std::unique_ptr<AvatarPlayerPlayback> m_playback;
};

} // namespace kalvo
