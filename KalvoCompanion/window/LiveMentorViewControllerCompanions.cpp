/*
 * Changes which companion the window shows and how its avatar is drawn and animated. showMentor
 * ends the old companion's sessions, prepares a player view for the new one and hands it to
 * installPlayerView, at once or after a slide. The current player view is shared state here: the
 * radial menu borrows it, rendering mode changes apply to it, and call audio is appended to its
 * player. m_session holds the shown mentor, and isMentorChangeAnimationInProgress holds off
 * navigation until a slide has finished.
 */
#include "LiveMentorViewController.h"

#include <QCoreApplication>
#include <QParallelAnimationGroup>
#include <QPropertyAnimation>

#include <cmath>

namespace kalvo {

namespace {

constexpr int slideDurationMs = 500;

// The avatar can be shown from readyToPreview on; finished is needed only for the HD inference
// that showMentor prepares separately.
bool isReadyToShow(const MentorInfoRef& mentor)
{
    if (!mentor || !mentor->cache || !mentor->cache->isValid())
        return false;
    const auto state = mentor->cache->preparationState;
    return state == AvatarCache::PreparationState::readyToPreview || state == AvatarCache::PreparationState::finished;
}

} // namespace

void LiveMentorViewController::showMentor(const MentorInfoRef& companion, bool animated, AvatarPlayerView* given)
{
    if (!companion || !m_session)
        return;
    // Showing the same companion again is a no-op. A session with it keeps running, and repeated
    // notifications of the current mentor do no harm.
    if (m_session->mentor && m_session->mentor->id() == companion->id())
        return;
    // Kept for slideDirection, because the session's mentor is overwritten before the slide is set
    // up.
    const MentorInfoRef old = m_session->mentor;
    hideDownloadProgress();
    // Whoever switched the companion, its voice session must not go on talking as the old one.
    if (m_activity == Activity::talkingToMentor)
        stopSession(StopReason::switchingCompanion);
    m_session->mentor = companion;
    m_environment->setRadialMenuActiveMentor(companion);
    updateActiveUser(companion);
    if (contentView())
        contentView()->stopLiveSession(StopReason::switchingCompanion);
    else
        m_session->stopLiveSession(StopReason::switchingCompanion);

    AvatarPlayerView* playerView = nullptr;
    std::unique_ptr<AvatarPlayerPlayback> newPlayback;
    if (m_contentView) {
        // The new view is placed in the container beside the old one, which stays the installed
        // view until installPlayerView replaces it. A view passed in by the caller is reused and
        // reparented only if it lives elsewhere.
        QWidget* container = m_contentView->playerContainerView();
        playerView = given ? given : m_contentView->makePlayerView();
        if (playerView->parentWidget() != container) {
            playerView->setParent(container);
            playerView->show();
        }
        playerView->setGeometry(container->rect());
        playerView->cropsFrames = m_contentView->windowDisplayMode() != WindowMode::expanded;
        playerView->updateCropRect();
        newPlayback = std::make_unique<AvatarPlayerPlayback>(*playerView);
    }
    // Playback goes to the new view when there is one, since player() still stands for the old
    // view at this point. Without a content view, player() is the only target and may be null.
    AvatarPlayback* target = newPlayback ? newPlayback.get() : player();

    // An optional holding undefined still has a value and slides; only an empty direction turns
    // the animation off.
    const bool slides = animated && mentorChangeAnimationDirection.has_value();
    const bool ready = isReadyToShow(companion);
    if (ready) {
        m_environment->showContainerInfoTemporarily();
        if (target) {
            target->play(companion->cache);
            if (companion->cache->preparationState == AvatarCache::PreparationState::finished)
                target->prepareHDInference(companion->cache);
        }
    } else {
        // With nothing ready to play, the downloads are watched instead, and the new view is
        // installed below without a slide.
        startObservingDownloads();
    }

    if (!slides || !ready || !m_contentView) {
        installPlayerView(playerView);
        return;
    }
    AvatarPlayerView* oldView = &m_contentView->playerView();
    // The caller may pass the view that is already installed. It cannot slide out and in at the
    // same time, so it is only installed again.
    if (oldView == playerView) {
        installPlayerView(playerView);
        return;
    }
    isMentorChangeAnimationInProgress = true;
    const int direction = slideDirection(old, companion);
    const QRect frame = oldView->geometry();
    // For a width of 400 and direction 1, the new view starts 400 to the right and the old one
    // leaves 400 to the left; direction -1 mirrors this.
    const int shift = direction * frame.width();
    playerView->move(playerView->pos() + QPoint(shift, 0));
    playerView->raise();
    auto* group = new QParallelAnimationGroup(this);
    auto* out = new QPropertyAnimation(oldView, "pos", group);
    out->setDuration(slideDurationMs);
    out->setEndValue(frame.topLeft() - QPoint(shift, 0));
    // No start value is set, so the animation begins at the position the view was just moved to.
    // The move above must therefore come before the start.
    auto* in = new QPropertyAnimation(playerView, "pos", group);
    in->setDuration(slideDurationMs);
    in->setEndValue(frame.topLeft());
    auto alive = m_alive.token();
    // The view can be deleted while the slide runs, and the QPointer then turns null. The progress
    // flag is cleared even so, or navigation would stay blocked.
    QPointer<AvatarPlayerView> incoming = playerView;
    QObject::connect(group, &QAbstractAnimation::finished, this, [this, alive, incoming] {
        if (alive.expired())
            return;
        if (incoming)
            installPlayerView(incoming);
        isMentorChangeAnimationInProgress = false;
    });
    group->start(QAbstractAnimation::DeleteWhenStopped);
}

// Ends the sessions and playback of the shown companion without putting another in its place.
// Sessions are stopped while the mentor is still set. Clearing it afterwards also lets showMentor
// accept the same companion again, which its id check would otherwise skip.
void LiveMentorViewController::detachShownMentor()
{
    if (!m_session || !m_session->mentor)
        return;
    if (m_activity == Activity::talkingToMentor)
        stopSession(StopReason::switchingCompanion);
    if (contentView())
        contentView()->stopLiveSession(StopReason::switchingCompanion);
    else
        m_session->stopLiveSession(StopReason::switchingCompanion);
    hideDownloadProgress();
    if (AvatarPlayback* playback = player()) {
        playback->pause();
        playback->releaseResources();
    }
    m_session->mentor = nullptr;
    updateActiveUser(nullptr);
}

void LiveMentorViewController::installPlayerView(AvatarPlayerView* playerView)
{
    if (m_contentView && playerView) {
        AvatarPlayerView* current = &m_contentView->playerView();
        // The old view is deleted only while it still sits in this container; one that was moved
        // to another parent is left alone. deleteLater postpones the deletion to the event loop,
        // so code further up the call stack may still be using the view.
        if (current != playerView && current->parentWidget() == m_contentView->playerContainerView()) {
            current->pause();
            current->setParent(nullptr);
            current->deleteLater();
        }
        m_contentView->setPlayerView(playerView);
        playerView->setGeometry(m_contentView->playerContainerView()->rect());
    }
    // A freshly installed view does not yet have the window's rendering mode, so it is applied
    // here for each path that ends in an installation.
    updateAvatarRenderingMode();
}

int LiveMentorViewController::slideDirection(const MentorInfoRef& from, const MentorInfoRef& to) const
{
    if (!mentorChangeAnimationDirection)
        return 1;
    switch (*mentorChangeAnimationDirection) {
    case AnimationDirection::backward:
        return -1;
    case AnimationDirection::forward:
        return 1;
    case AnimationDirection::undefined:
        break;
    }
    const MentorInfoList cached = m_environment->cachedMentors();
    int fromIndex = -1;
    int toIndex = -1;
    for (int index = 0; index < int(cached.size()); ++index) {
        if (from && cached[size_t(index)]->id() == from->id())
            fromIndex = index;
        if (to && cached[size_t(index)]->id() == to->id())
            toIndex = index;
    }
    // A later place in the list slides forward: from index 1 to 3 gives 1, from 3 to 1 gives -1.
    // An old companion that is not in the list also gives 1.
    return fromIndex < 0 || fromIndex < toIndex ? 1 : -1;
}

qreal LiveMentorViewController::radialBubbleContentSize(int64_t numberOfItems)
{
    // Eight items give 72, and more items shrink the bubble: 9 give 72 - 10^0.965, rounded to 63,
    // and 10 give 72 - 2 * 10^0.93, rounded to 55. Fewer than eight make extra negative, so the
    // size grows: 7 give 83.
    const double extra = double(numberOfItems - 8);
    return std::round(72.0 - std::pow(10.0, 1.0 - 0.035 * extra) * extra);
}

// Prepares the shown companion for its place in the radial menu. Downloads, the live session and
// the active user are dealt with first, so those effects remain even when no companion is shown
// and the result is empty. The returned playerView is a plain pointer to the view that is still
// installed here.
std::optional<LiveMentorViewController::RadialHandOver> LiveMentorViewController::makeRadialMenuItemForCurrentMentor(
    const MentorInfoRef& selecting, int64_t numberOfItems)
{
    stopObservingDownloads();
    hideDownloadProgress();
    if (contentView())
        contentView()->stopLiveSession(StopReason::switchingCompanion);
    else if (m_session)
        m_session->stopLiveSession(StopReason::switchingCompanion);
    updateActiveUser(selecting);
    const MentorInfoRef shown = mentor();
    if (!shown)
        return std::nullopt;
    RadialHandOver handOver;
    handOver.mentor = shown;
    handOver.userStatus = m_environment->remoteStatus(shown->details.userId.value_or(QStringLiteral("Unknown")));
    handOver.contentSize = radialBubbleContentSize(numberOfItems);
    if (m_contentView) {
        AvatarPlayerView& view = m_contentView->playerView();
        // A bubble draws flat.
        if (const auto expected = view.expectedRenderingMode(); !expected || *expected == RenderingMode::depth) {
            view.setExpectedRenderingMode(RenderingMode::regular);
            view.outputView()->setRenderingMode(RenderingMode::regular);
            view.cancelDepthPipeline();
        }
        view.releaseResources();
        handOver.playerView = &view;
    } else if (AvatarPlayback* playback = player()) {
        playback->releaseResources();
    }
    return handOver;
}

RenderingMode LiveMentorViewController::wantedRenderingMode(
    bool isVeyraModeActive, bool isViewMode3DEnabled, std::optional<VeyraDevice::Version> firstDevice)
{
    // Depth needs both switches and a first device of version v1. An empty optional compares
    // unequal to v1, so having no device gives regular.
    return isVeyraModeActive && isViewMode3DEnabled && firstDevice == VeyraDevice::Version::v1 ? RenderingMode::depth
                                                                                               : RenderingMode::regular;
}

void LiveMentorViewController::updateAvatarRenderingMode()
{
    const RenderingMode wanted
        = wantedRenderingMode(m_isVeyraModeActive, m_isViewMode3DEnabled, m_environment->firstVeyraDeviceVersion());
    if (!m_contentView)
        return;
    AvatarPlayerView& view = m_contentView->playerView();
    // Repeated calls are cheap: the pipeline is touched only when the mode differs, and an
    // expected mode that is not set counts as different.
    if (view.expectedRenderingMode() == wanted)
        return;
    // The view asks for the pipeline itself in depth and leaves depth at once otherwise.
    view.setExpectedRenderingMode(wanted);
    if (wanted == RenderingMode::depth)
        m_environment->prepareAvatarDepthPipeline();
    else
        view.cancelDepthPipeline();
}

void LiveMentorViewController::setAvatarRegularRendering()
{
    if (!m_contentView)
        return;
    AvatarPlayerView& view = m_contentView->playerView();
    // The expected mode is emptied here rather than set to regular, while the output view is
    // switched directly.
    view.depthRenderer().client().expectedRenderingMode.reset();
    view.outputView()->setRenderingMode(RenderingMode::regular);
    view.cancelDepthPipeline();
}

void LiveMentorViewController::handleDepthEffectLevelChange(double level)
{
    if (!m_contentView)
        return;
    AvatarPlayerView& view = m_contentView->playerView();
    // The detour through float rounds the level to single precision: 0.1 is passed on as roughly
    // 0.1000000015.
    view.depthRenderer().client().updateCamerasSpacing(double(float(level)));
}

bool LiveMentorViewController::animatesAvatarWithRemoteAudio() const
{
    // While call wiring exists its flag is the one that counts; the member serves when there is
    // none. The toggle below writes both, so they agree after each switch.
    return m_callWiring ? m_callWiring->animatesAvatarWithRemoteAudio.load() : m_animatesAvatarWithRemoteAudio;
}

void LiveMentorViewController::toggleRemoteAudioAvatarMode()
{
    const bool flipped = !animatesAvatarWithRemoteAudio();
    m_animatesAvatarWithRemoteAudio = flipped;
    if (m_callWiring)
        m_callWiring->animatesAvatarWithRemoteAudio = flipped;
    applyRemoteAudioAvatarMode();
}

void LiveMentorViewController::applyRemoteAudioAvatarMode()
{
    const bool animates = animatesAvatarWithRemoteAudio();
    if (m_environment->hasCallOutputView())
        m_environment->setRemoteVideoHidden(animates);
    AvatarPlayback* playback = player();
    if (!animates) {
        // With the mode off the remote video is visible again and the avatar is paused, so that
        // the two do not run side by side.
        if (playback)
            playback->pause();
        return;
    }
    if (playback && playback->hasCache()) {
        // Resuming needs a loaded cache. Without one there is no avatar to animate, and the app
        // icon stands in for it.
        if (playback->isPaused())
            playback->resume();
    } else {
        showAppIconOverAvatar();
    }
}

void LiveMentorViewController::showAppIconOverAvatar()
{
    m_progressIndicator.icon = appIcon();
}

std::optional<QString> LiveMentorViewController::shownCompanionOwnerID() const
{
    const MentorInfoRef shown = mentor();
    // Empty both when no companion is shown and when the shown one has no user id.
    return shown ? shown->details.userId : std::nullopt;
}

void LiveMentorViewController::appendAvatarAudio(const platform::PcmBuffer& buffer)
{
    // The call's audio thread: the player is reached on the main thread, where it may change.
    // The application, not this controller, carries the call: the controller may be going.
    auto alive = m_alive.token();
    QMetaObject::invokeMethod(
        qApp,
        [this, alive, buffer] {
            // The buffer was captured by value because the caller's reference may be gone by now.
            // The player is looked up only here, since it may have been replaced or removed while
            // the call was queued.
            if (!alive.expired() && player())
                player()->appendAudio(buffer);
        },
        Qt::QueuedConnection);
}

} // namespace kalvo
