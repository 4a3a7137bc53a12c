/*
 * Switches the shown companion and carries out what the user asks of it: a companion session, a
 * call to its owner, or one of the call controls. A cached companion becomes the current one and
 * is acted on after a short delay, while one that must be looked up by id goes through
 * m_lookupTask to fetchAndPerform. Stepping and picking by number set the environment's current
 * mentor and leave the display to the subscription on it. m_activity decides what may start, and
 * code that resumes later checks a token from m_alive before it touches the controller.
 */
#include "LiveMentorViewController.h"

#include <QTimer>

namespace kalvo {

namespace {

// Null entries are skipped. The result is -1 when the id is absent, so callers must test the sign
// before they convert it to size_t.
int indexOf(const MentorInfoList& mentors, const QString& id)
{
    for (size_t index = 0; index < mentors.size(); ++index)
        if (mentors[index] && mentors[index]->id() == id)
            return int(index);
    return -1;
}

} // namespace

void LiveMentorViewController::performMentorAction(const MentorRowAction& action)
{
    // Outside idle the request is dropped, not queued for later.
    if (m_activity != Activity::idle || !action.mentor)
        return;
    const MentorInfoList cached = m_environment->cachedMentors();
    const int index = indexOf(cached, action.mentor->id());
    if (index < 0) {
        // The action and id travel as arguments, and fetchAndPerform takes them by value, so its
        // coroutine frame keeps them alive while the fetch is suspended.
        m_lookupTask.start([this](platform::CancelToken, MentorRowAction forAction,
                               QString id) { return fetchAndPerform(forAction, id); },
            action, action.mentor->id());
        return;
    }
    const MentorInfoRef found = cached[size_t(index)];
    m_environment->setCurrentMentor(found);
    auto alive = m_alive.token();
    // The window shows the companion first, through the current-companion subscription.
    QTimer::singleShot(100, this, [this, alive, action, found] {
        if (!alive.expired())
            performAction(action, found);
    });
}

void LiveMentorViewController::performCallAction(const QString& mentorID, bool callRealUser)
{
    // Just the kind is known here. For a companion session fetchAndPerform fills in the mentor
    // once the id is resolved.
    MentorRowAction action;
    action.kind = callRealUser ? MentorRowAction::Kind::callRealUser : MentorRowAction::Kind::callMentor;
    m_lookupTask.start(
        [this](platform::CancelToken, MentorRowAction forAction, QString id) { return fetchAndPerform(forAction, id); },
        action, mentorID);
}

// Resolves the id from the cache and fetches only on a miss, then shows the companion. A call to
// the real user starts at once, whereas a companion session is kept in m_postponedMentorAction
// instead of being begun here.
QCoro::Task<> LiveMentorViewController::fetchAndPerform(MentorRowAction action, QString mentorID)
{
    auto alive = m_alive.token();
    MentorInfoRef mentor;
    const MentorInfoList cached = m_environment->cachedMentors();
    if (const int index = indexOf(cached, mentorID); index >= 0) {
        mentor = cached[size_t(index)];
    } else {
        // A failed fetch leaves mentor null, which the check after this block turns into a log
        // line and an early return.
        try {
            auto fetching = m_environment->fetchMentor(mentorID);
            mentor = co_await std::move(fetching);
        } catch (...) {
        }
        // The controller may have been destroyed during the await, so no member, not even the
        // logger, may be used before this check.
        if (alive.expired())
            co_return;
    }
    if (!mentor) {
        m_logger.logDebug(QStringLiteral("Can't find mentor by id: %1 to perform call action").arg(mentorID));
        co_return;
    }
    m_environment->queueDownload(mentor, true);
    showMentor(mentor, true, nullptr);
    if (action.kind == MentorRowAction::Kind::callRealUser) {
        m_environment->startCall(mentor);
    } else if (action.kind == MentorRowAction::Kind::callMentor) {
        action.mentor = mentor;
        m_postponedMentorAction = action;
    }
}

void LiveMentorViewController::performAction(const MentorRowAction& action, const MentorInfoRef& mentor)
{
    switch (action.kind) {
    case MentorRowAction::Kind::callMentor:
        setActivity(Activity::talkingToMentor);
        connectSessionSocket(mentor);
        break;
    case MentorRowAction::Kind::callRealUser:
        m_environment->startCall(mentor);
        break;
    // These kinds start nothing here; performMentorAction has already made their companion the
    // current one.
    case MentorRowAction::Kind::link:
    case MentorRowAction::Kind::favorite:
        break;
    }
}

bool LiveMentorViewController::canNavigate() const
{
    // A slide that is still running also blocks navigation, so a second switch cannot start from
    // the same window while two player views are moving.
    return !isMentorChangeAnimationInProgress && m_activity == Activity::idle && m_environment->isRadialMenuHidden();
}

void LiveMentorViewController::selectCachedMentor(int offset, AnimationDirection direction)
{
    if (!canNavigate())
        return;
    mentorChangeAnimationDirection = direction;
    const MentorInfoList cached = m_environment->cachedMentors();
    const MentorInfoRef current = m_environment->currentMentor();
    if (!current || cached.empty())
        return;
    const int index = indexOf(cached, current->id());
    if (index < 0)
        return;
    const int count = int(cached.size());
    // Adding count keeps the left operand of % from going negative at the start of the list. With
    // 5 mentors, index 0 and offset -1 give 4 % 5 = 4, the last one; index 4 and offset 1 give 10
    // % 5 = 0, the first.
    m_environment->setCurrentMentor(cached[size_t((index + offset + count) % count)]);
}

void LiveMentorViewController::showNextCompanion()
{
    selectCachedMentor(1, AnimationDirection::forward);
}

void LiveMentorViewController::showPreviousCompanion()
{
    selectCachedMentor(-1, AnimationDirection::backward);
}

void LiveMentorViewController::selectMentor(int shortcutIndex)
{
    if (!canNavigate())
        return;
    // A direct pick has no direction of its own. The value undefined still lets showMentor slide,
    // and slideDirection then compares positions in the cached list.
    mentorChangeAnimationDirection = AnimationDirection::undefined;
    const MentorInfoList cached = m_environment->cachedMentors();
    if (shortcutIndex >= 0 && shortcutIndex < int(cached.size()))
        m_environment->setCurrentMentor(cached[size_t(shortcutIndex)]);
}

} // namespace kalvo

namespace kalvo {

void LiveMentorViewController::setCallMicrophoneMuted(bool muted)
{
    // The microphone itself changes only during a call, but the button state and the event below
    // are updated in either case.
    if (isCallActivity(m_activity))
        m_environment->setCallMicrophoneEnabled(!muted);
    m_buttonsController->isRtcMuteSelected = muted;
    m_environment->recordEvent(QStringLiteral("call_session_mute_btn_clicked"), nullptr, std::nullopt);
}

void LiveMentorViewController::toggleScreenSharing(bool)
{
    if (!m_contentCaptureManager)
        return;
    // The current state comes from the capture manager's content provider, not from the ignored
    // argument, so the toggle follows what is really being captured.
    if (m_contentCaptureManager->contentProvider())
        stopContentCapture();
    else
        m_contentCaptureManager->startCapture(ContentCaptureManager::ContentType::screen);
}

void LiveMentorViewController::toggleCallCamera()
{
    m_environment->toggleLocalVideo();
    if (m_activity == Activity::talkingToUser)
        m_environment->recordEvent(QStringLiteral("call_session_camera_btn_clicked"), nullptr, std::nullopt);
}

void LiveMentorViewController::callCompanionOwner(QWidget*)
{
    const MentorInfoRef shown = mentor();
    // Needs both a shown companion and an idle call state, so a second request during a call has
    // no effect.
    if (shown && m_environment->callState() == CallState::idle)
        m_environment->startCall(shown);
}

void LiveMentorViewController::showContacts(QWidget*)
{
    m_environment->showContactsWindow();
}

void LiveMentorViewController::closeAttachmentsPopover()
{
    m_environment->closeAttachmentsPopover();
}

void LiveMentorViewController::showAttachments(QWidget* sender)
{
    if (m_activity == Activity::talkingToMentor)
        m_environment->recordEvent(QStringLiteral("regular_session_upload_btn_clicked"), nullptr, std::nullopt);
    m_environment->showAttachmentsPopover(sender, m_activity);
}

} // namespace kalvo
