/*
 * Switches the companion shown in the window, with its player view, live session and rendering
 * mode, and carries out navigation and call requests. Navigation only sets the current companion
 * in the environment; the change comes back through handleCurrentMentorChange() to showMentor(),
 * which does the actual switch. The session's mentor field records who is shown and is what makes
 * repeated requests harmless. Work that finishes later, such as a slide, a timer or a lookup,
 * checks the m_alive token before it touches this object. Navigation is held back while a slide
 * runs, while the window is busy and while the radial menu is open.
 */
#include "CompanionsController.h"

#include <QParallelAnimationGroup>
#include <QPropertyAnimation>
#include <QTimer>

#include <cmath>

namespace kalvo {

namespace {

constexpr int slideDurationMs = 500;

// A cache that is ready to preview is enough to play. Only a finished one also gets HD inference,
// which showMentor() decides separately.
bool isReadyToShow(const MentorInfoRef& mentor)
{
    if (!mentor || !mentor->cache || !mentor->cache->isValid())
        return false;
    const auto state = mentor->cache->preparationState;
    return state == AvatarCache::PreparationState::readyToPreview || state == AvatarCache::PreparationState::finished;
}

// Gives -1 when the id is absent. Null entries are skipped, and the first match wins if an id
// occurs twice.
int indexOf(const MentorInfoList& mentors, const QString& id)
{
    for (size_t index = 0; index < mentors.size(); ++index)
        if (mentors[index] && mentors[index]->id() == id)
            return int(index);
    return -1;
}

} // namespace

CompanionsController::CompanionsController(std::shared_ptr<CompanionsEnvironment> environment,
    MentorViewController& window, MentorLiveSession* session, Window hooks, QObject* parent)
    : QObject(parent)
    , m_environment(std::move(environment))
    , m_window(window)
    , m_session(session)
    , m_hooks(std::move(hooks))
{
}

CompanionsController::~CompanionsController()
{
    // Expires every token before the members are destroyed, so a pending callback sees that the
    // object is going.
    m_alive.reset();
}

LiveMentorContentView* CompanionsController::contentView() const
{
    // Null when the window has no content view or one of another kind. Callers then work with the
    // session or player() alone.
    return dynamic_cast<LiveMentorContentView*>(m_window.contentView());
}

void CompanionsController::stopShownLiveSession()
{
    // The content view is asked first, and the session is stopped directly only when there is no
    // such view.
    if (LiveMentorContentView* content = contentView())
        content->stopLiveSession(StopReason::switchingCompanion);
    else if (m_session)
        m_session->stopLiveSession(StopReason::switchingCompanion);
}

// Switches to the companion in a fixed order: end the old one's activity, record the new one,
// start playback on the incoming view, then install that view at once or after a slide. A given
// player view is reused; otherwise the content view makes one.
void CompanionsController::showMentor(const MentorInfoRef& companion, bool animated, AvatarPlayerView* given)
{
    if (!companion || !m_session)
        return;
    // Showing the same companion twice does nothing. fetchAndPerform() shows a companion before it
    // becomes the current one, and the later change notice ends here without restarting its
    // playback.
    if (m_session->mentor && m_session->mentor->id() == companion->id())
        return;
    // Kept for slideDirection(), since the session's field is overwritten below.
    const MentorInfoRef old = m_session->mentor;
    m_hooks.hideDownloadProgress();
    // Whoever switched the companion, its voice session must not go on talking as the old one.
    if (m_window.activity() == MentorViewController::Activity::talkingToMentor)
        m_hooks.stopSession(StopReason::switchingCompanion);
    // The voice session above was stopped while this still named the old companion. Everything
    // from here on finds the new one.
    m_session->mentor = companion;
    m_environment->setRadialMenuActiveMentor(companion);
    m_hooks.updateActiveUser(companion);
    stopShownLiveSession();

    LiveMentorContentView* content = contentView();
    AvatarPlayerView* playerView = nullptr;
    std::unique_ptr<AvatarPlayerPlayback> newPlayback;
    if (content) {
        QWidget* container = content->playerContainerView();
        playerView = given ? given : content->makePlayerView();
        if (playerView->parentWidget() != container) {
            // Qt hides a widget when its parent changes, so it has to be shown again.
            playerView->setParent(container);
            playerView->show();
        }
        playerView->setGeometry(container->rect());
        // Frames are cropped in every mode but expanded. The crop rectangle is refreshed after
        // both the geometry and this flag are set.
        playerView->cropsFrames = content->windowDisplayMode() != WindowMode::expanded;
        playerView->updateCropRect();
        newPlayback = std::make_unique<AvatarPlayerPlayback>(*playerView);
    }
    // Playback goes to the incoming view, which is not installed yet. Without a content view the
    // existing player takes it.
    AvatarPlayback* target = newPlayback ? newPlayback.get() : player();

    const bool slides = animated && m_window.mentorChangeAnimationDirection.has_value();
    const bool ready = isReadyToShow(companion);
    if (ready) {
        m_environment->showContainerInfoTemporarily();
        if (target) {
            target->play(companion->cache);
            if (companion->cache->preparationState == AvatarCache::PreparationState::finished)
                target->prepareHDInference(companion->cache);
        }
    } else {
        // Nothing can play yet, so downloads are watched instead, and the view is installed below
        // without a slide.
        m_hooks.startObservingDownloads();
    }

    if (!slides || !ready || !content) {
        installPlayerView(playerView);
        return;
    }
    AvatarPlayerView* oldView = &content->playerView();
    // The given view may already be the installed one, and then there is nothing to slide against.
    if (oldView == playerView) {
        installPlayerView(playerView);
        return;
    }
    // canNavigate() refuses further switches until the finished handler clears this.
    isMentorChangeAnimationInProgress = true;
    const int direction = slideDirection(old, companion);
    const QRect frame = oldView->geometry();
    // With direction 1 and a frame 400 wide, the new view starts 400 to the right and moves in
    // while the old one leaves to 400 on the left. Direction -1 mirrors this.
    const int shift = direction * frame.width();
    playerView->move(playerView->pos() + QPoint(shift, 0));
    playerView->raise();
    auto* group = new QParallelAnimationGroup(this);
    auto* out = new QPropertyAnimation(oldView, "pos", group);
    out->setDuration(slideDurationMs);
    out->setEndValue(frame.topLeft() - QPoint(shift, 0));
    auto* in = new QPropertyAnimation(playerView, "pos", group);
    in->setDuration(slideDurationMs);
    in->setEndValue(frame.topLeft());
    auto alive = m_alive.token();
    // The incoming view can be deleted during the slide. The handler then skips the installation
    // but still clears the flag, so navigation does not stay blocked.
    QPointer<AvatarPlayerView> incoming = playerView;
    QObject::connect(group, &QAbstractAnimation::finished, this, [this, alive, incoming] {
        if (alive.expired())
            return;
        if (incoming)
            installPlayerView(incoming);
        isMentorChangeAnimationInProgress = false;
    });
    // The group deletes itself when it ends, along with both animations, which are its children.
    group->start(QAbstractAnimation::DeleteWhenStopped);
}

// Leaves the window without a companion. Activity and playback are stopped while the session still
// names the companion; clearing the field last lets showMentor() accept the same one again.
void CompanionsController::detachShownMentor()
{
    if (!m_session || !m_session->mentor)
        return;
    if (m_window.activity() == MentorViewController::Activity::talkingToMentor)
        m_hooks.stopSession(StopReason::switchingCompanion);
    stopShownLiveSession();
    m_hooks.hideDownloadProgress();
    if (AvatarPlayback* playback = player()) {
        playback->pause();
        playback->releaseResources();
    }
    m_session->mentor = nullptr;
    m_hooks.updateActiveUser(nullptr);
}

// Makes the view the content view's player and disposes of the one it replaces. With a null view
// only the rendering mode is brought up to date.
void CompanionsController::installPlayerView(AvatarPlayerView* playerView)
{
    LiveMentorContentView* content = contentView();
    if (content && playerView) {
        AvatarPlayerView* current = &content->playerView();
        // The old view is deleted only while it still sits in the player container. One that has
        // been moved to another parent is left alone.
        if (current != playerView && current->parentWidget() == content->playerContainerView()) {
            current->pause();
            current->setParent(nullptr);
            // Deletion waits for the event loop, so code further up the call stack can still hold
            // the view.
            current->deleteLater();
        }
        content->setPlayerView(playerView);
        playerView->setGeometry(content->playerContainerView()->rect());
    }
    // The mode is stored on the player view, so a newly installed one has to be given it.
    updateAvatarRenderingMode();
}

// Gives 1 when the new companion comes in from the right and -1 when it comes in from the left.
int CompanionsController::slideDirection(const MentorInfoRef& from, const MentorInfoRef& to) const
{
    const auto& direction = m_window.mentorChangeAnimationDirection;
    if (!direction)
        return 1;
    switch (*direction) {
    case AnimationDirection::backward:
        return -1;
    case AnimationDirection::forward:
        return 1;
    case AnimationDirection::undefined:
        break;
    }
    // With no set direction, the order of the cached companions decides: going from position 0 to
    // 2 gives 1, and from 2 to 0 gives -1. An old companion that is not cached gives 1.
    const MentorInfoList cached = m_environment->cachedMentors();
    int fromIndex = -1;
    int toIndex = -1;
    for (int index = 0; index < int(cached.size()); ++index) {
        if (from && cached[size_t(index)]->id() == from->id())
            fromIndex = index;
        if (to && cached[size_t(index)]->id() == to->id())
            toIndex = index;
    }
    return fromIndex < 0 || fromIndex < toIndex ? 1 : -1;
}

void CompanionsController::handleCurrentMentorChange(const MentorInfoRef& companion)
{
    if (!companion)
        return;
    // Slides only when a companion is already shown; the first one simply appears.
    showMentor(companion, m_session && m_session->mentor != nullptr, nullptr);
}

void CompanionsController::selectHandedOverMentor()
{
    if (m_environment->hasExternalMentors())
        m_environment->selectFirstExternalMentor();
}

qreal CompanionsController::radialBubbleContentSize(int64_t numberOfItems)
{
    const double extra = double(numberOfItems - 8);
    // Eight items give 72, and the size shrinks as items are added: 9 give 63 and 12 give 43,
    // since 10^0.86 * 4 is about 29. Fewer than eight make extra negative, so the size grows: 4
    // give 127.
    return std::round(72.0 - std::pow(10.0, 1.0 - 0.035 * extra) * extra);
}

std::optional<CompanionsController::RadialHandOver> CompanionsController::makeRadialMenuItemForCurrentMentor(
    const MentorInfoRef& selecting, int64_t numberOfItems)
{
    // These steps run even when no companion is shown and the result is empty, so the active user
    // changes either way.
    m_hooks.stopObservingDownloads();
    m_hooks.hideDownloadProgress();
    stopShownLiveSession();
    m_hooks.updateActiveUser(selecting);
    const MentorInfoRef shown = m_session ? m_session->mentor : nullptr;
    if (!shown)
        return std::nullopt;
    RadialHandOver handOver;
    handOver.mentor = shown;
    handOver.userStatus = m_environment->remoteStatus(shown->details.userId.value_or(QStringLiteral("Unknown")));
    handOver.contentSize = radialBubbleContentSize(numberOfItems);
    if (LiveMentorContentView* content = contentView()) {
        AvatarPlayerView& view = content->playerView();
        // A bubble draws flat.
        if (const auto expected = view.expectedRenderingMode(); !expected || *expected == RenderingMode::depth) {
            // A view with no expected mode is treated like one in depth. Both the expectation and
            // the output are changed, and any pipeline still being prepared is cancelled.
            view.setExpectedRenderingMode(RenderingMode::regular);
            view.outputView()->setRenderingMode(RenderingMode::regular);
            view.cancelDepthPipeline();
        }
        view.releaseResources();
        // A plain pointer: the view is still the content view's player, and its ownership does not
        // change here.
        handOver.playerView = &view;
    } else if (AvatarPlayback* playback = player()) {
        playback->releaseResources();
    }
    return handOver;
}

// Navigation.

bool CompanionsController::canNavigate() const
{
    return !isMentorChangeAnimationInProgress && m_window.activity() == MentorViewController::Activity::idle
        && m_environment->isRadialMenuHidden();
}

void CompanionsController::selectCachedMentor(int offset, AnimationDirection direction)
{
    if (!canNavigate())
        return;
    // Set before the current companion changes, because showMentor() reads it to decide whether
    // and which way to slide.
    m_window.mentorChangeAnimationDirection = direction;
    const MentorInfoList cached = m_environment->cachedMentors();
    const MentorInfoRef current = m_environment->currentMentor();
    if (!current || cached.empty())
        return;
    const int index = indexOf(cached, current->id());
    if (index < 0)
        return;
    const int count = int(cached.size());
    // Adding count keeps the sum from going negative, so both ends wrap. With 3 companions,
    // stepping back from 0 gives (0 - 1 + 3) % 3 = 2, and stepping on from 2 gives 0.
    m_environment->setCurrentMentor(cached[size_t((index + offset + count) % count)]);
}

void CompanionsController::showNextCompanion()
{
    selectCachedMentor(1, AnimationDirection::forward);
}

void CompanionsController::showPreviousCompanion()
{
    selectCachedMentor(-1, AnimationDirection::backward);
}

void CompanionsController::selectMentor(int shortcutIndex)
{
    if (!canNavigate())
        return;
    // A direct jump has no direction of its own, so slideDirection() works it out from the two
    // positions.
    m_window.mentorChangeAnimationDirection = AnimationDirection::undefined;
    const MentorInfoList cached = m_environment->cachedMentors();
    // The index counts from 0. One past the end of the list is ignored.
    if (shortcutIndex >= 0 && shortcutIndex < int(cached.size()))
        m_environment->setCurrentMentor(cached[size_t(shortcutIndex)]);
}

void CompanionsController::showContacts()
{
    m_environment->showContactsWindow();
}

// A row's action.

void CompanionsController::performMentorAction(const MentorRowAction& action)
{
    // Actions are accepted only while the window is idle and when they name a companion.
    if (m_window.activity() != MentorViewController::Activity::idle || !action.mentor)
        return;
    const MentorInfoList cached = m_environment->cachedMentors();
    const int index = indexOf(cached, action.mentor->id());
    if (index < 0) {
        // A companion that is not cached has to be fetched first, so the action continues in
        // fetchAndPerform().
        m_lookupTask.start([this](platform::CancelToken, MentorRowAction forAction,
                               QString id) { return fetchAndPerform(forAction, id); },
            action, action.mentor->id());
        return;
    }
    const MentorInfoRef found = cached[size_t(index)];
    m_environment->setCurrentMentor(found);
    // The action runs 100 ms later, and by then this object may be gone.
    auto alive = m_alive.token();
    // The window shows the companion first, through the current-companion subscription.
    QTimer::singleShot(100, this, [this, alive, action, found] {
        if (!alive.expired())
            performAction(action, found);
    });
}

void CompanionsController::performCallAction(const QString& mentorID, bool callRealUser)
{
    // The action's mentor stays empty here. fetchAndPerform() fills it in once the id has been
    // resolved.
    MentorRowAction action;
    action.kind = callRealUser ? MentorRowAction::Kind::callRealUser : MentorRowAction::Kind::callMentor;
    m_lookupTask.start(
        [this](platform::CancelToken, MentorRowAction forAction, QString id) { return fetchAndPerform(forAction, id); },
        action, mentorID);
}

// Finds the companion, shows it, then starts or postpones the call. The parameters are taken by
// value because the coroutine resumes after its caller has returned, when references could dangle.
QCoro::Task<> CompanionsController::fetchAndPerform(MentorRowAction action, QString mentorID)
{
    auto alive = m_alive.token();
    MentorInfoRef mentor;
    const MentorInfoList cached = m_environment->cachedMentors();
    if (const int index = indexOf(cached, mentorID); index >= 0) {
        mentor = cached[size_t(index)];
    } else {
        // A failed fetch is swallowed and leaves the companion null, which leads to the same alert
        // as an unknown id.
        try {
            auto fetching = m_environment->fetchMentor(mentorID);
            mentor = co_await std::move(fetching);
        } catch (...) {
        }
        // Checked right after the wait and before any member is used, whether the fetch succeeded
        // or threw.
        if (alive.expired())
            co_return;
    }
    if (!mentor) {
        m_logger.logDebug(QStringLiteral("Can't find mentor by id: %1 to perform call action").arg(mentorID));
        // A button that does nothing would leave the user guessing.
        Alert alert;
        alert.messageText = QStringLiteral("This companion cannot be found");
        alert.informativeText
            = QStringLiteral("It may have been removed, or the connection failed. Please try again later.");
        alert.buttons = { QStringLiteral("OK") };
        alert.alertStyle = Alert::Style::informational;
        m_environment->presentAlert(alert, true, {});
        co_return;
    }
    m_environment->queueDownload(mentor, true);
    showMentor(mentor, true, nullptr);
    if (action.kind == MentorRowAction::Kind::callRealUser) {
        m_environment->startCall(mentor);
    } else if (action.kind == MentorRowAction::Kind::callMentor) {
        // A session with the companion is not started here. The action is kept until
        // performPostponedAction() is called with a record of the same id.
        action.mentor = mentor;
        m_postponedMentorAction = action;
    }
}

bool CompanionsController::performPostponedAction(const MentorInfoRef& record)
{
    if (!m_postponedMentorAction || !m_postponedMentorAction->mentor
        || m_postponedMentorAction->mentor->id() != record->id())
        return false;
    // Taken out before it is performed, so it runs at most once even if performing it leads back
    // here.
    const MentorRowAction action = *std::exchange(m_postponedMentorAction, std::nullopt);
    performMentorAction(action);
    return true;
}

void CompanionsController::performAction(const MentorRowAction& action, const MentorInfoRef& mentor)
{
    switch (action.kind) {
    case MentorRowAction::Kind::callMentor:
        m_hooks.startSession(mentor);
        break;
    case MentorRowAction::Kind::callRealUser:
        m_environment->startCall(mentor);
        break;
    case MentorRowAction::Kind::link:
    // These kinds start nothing here; performMentorAction() has already made the companion
    // current.
    case MentorRowAction::Kind::favorite:
        break;
    }
}

// The avatar's rendering.

RenderingMode CompanionsController::wantedRenderingMode(
    bool isVeyraModeActive, bool isViewMode3DEnabled, std::optional<VeyraDevice::Version> firstDevice)
{
    // Depth needs all three conditions at once. With no device the optional is empty and unequal
    // to v1, so the result is regular.
    return isVeyraModeActive && isViewMode3DEnabled && firstDevice == VeyraDevice::Version::v1 ? RenderingMode::depth
                                                                                               : RenderingMode::regular;
}

// Works out the mode from the stored flags and the first device, then applies it if the player
// view expects something else.
void CompanionsController::updateAvatarRenderingMode()
{
    const RenderingMode wanted
        = wantedRenderingMode(m_isVeyraModeActive, m_isViewMode3DEnabled, m_environment->firstVeyraDeviceVersion());
    LiveMentorContentView* content = contentView();
    if (!content)
        return;
    AvatarPlayerView& view = content->playerView();
    // Stopping here keeps repeated notices from preparing or cancelling the pipeline again.
    if (view.expectedRenderingMode() == wanted)
        return;
    // The view asks for the pipeline itself in depth and leaves depth at once otherwise.
    view.setExpectedRenderingMode(wanted);
    if (wanted == RenderingMode::depth)
        m_environment->prepareAvatarDepthPipeline();
    else
        view.cancelDepthPipeline();
}

// Puts the shown view back to flat drawing directly. The two stored flags keep their values, so a
// later update decides from them again.
void CompanionsController::setAvatarRegularRendering()
{
    LiveMentorContentView* content = contentView();
    if (!content)
        return;
    AvatarPlayerView& view = content->playerView();
    view.depthRenderer().client().expectedRenderingMode.reset();
    view.outputView()->setRenderingMode(RenderingMode::regular);
    view.cancelDepthPipeline();
}

void CompanionsController::veyraModeDidChange(bool isActive)
{
    // Stored even when there is no content view to update. installPlayerView() applies it to the
    // next view that is installed.
    m_isVeyraModeActive = isActive;
    updateAvatarRenderingMode();
}

void CompanionsController::viewMode3DDidChange(bool isEnabled)
{
    m_isViewMode3DEnabled = isEnabled;
    updateAvatarRenderingMode();
}

void CompanionsController::handleDepthEffectLevelChange(double level)
{
    LiveMentorContentView* content = contentView();
    if (!content)
        return;
    // The level is rounded to single precision on the way: 0.1 is passed on as about 0.1000000015.
    content->playerView().depthRenderer().client().updateCamerasSpacing(double(float(level)));
}

} // namespace kalvo
