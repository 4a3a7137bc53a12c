/*
 * Keeps rows of companion buttons in step with one set of published flags and passes their actions
 * to a weakly held handler. A change to a flag runs its subscription, which pushes the value to
 * the matching button in the registered rows; a change of mode rebuilds the rows and then pushes
 * the flags again. Rows are held weakly too, so pushes go through liveViews(). Clicks take the
 * other way, through delegate(), and have no effect while there is no handler.
 */
#include "CompanionButtonsController.h"

#include "CompanionButtonsView.h"
#include "KalvoCompanion/shell/kit/SpinnerHoverableButton.h"
#include "KalvoCompanion/shell/kit/ToggleButton.h"

#include <algorithm>

namespace kalvo {

CompanionButtonsController::CompanionButtonsController(QObject* parent)
    : QObject(parent)
{
    bindFlags();
}

CompanionButtonsController::~CompanionButtonsController() = default;

MentorButtonsHandler* CompanionButtonsController::delegate() const
{
    // Casts across from QObject to the handler interface at each call. The result is null when the
    // handler was destroyed, was not set, or does not implement the interface, so callers have to
    // check it.
    return dynamic_cast<MentorButtonsHandler*>(m_delegate.data());
}

void CompanionButtonsController::setDelegate(QObject* handler)
{
    m_delegate = handler;
}

void CompanionButtonsController::bindFlags()
{
    using platform::Dedupe;
    using platform::Delivery;
    auto bindToggle = [this](platform::Published<bool>& flag, auto reaction) {
        // The subscriptions capture `this` and live in m_cancellables. That member is declared
        // after the flags, so it is destroyed before them.
        m_cancellables.push_back(flag.subscribe(
            [this, reaction](const bool& value) { reaction(this, value); }, Delivery::immediate, Dedupe::yes));
    };
    m_cancellables.push_back(
        currentMode.subscribe([this](const Mode& mode) { applyMode(mode); }, Delivery::immediate, Dedupe::yes));
    bindToggle(isMuteSelected, [](auto* self, bool v) { self->setSelected(v, Toggle::muteButton); });
    bindToggle(isMuteIgnoreClicks, [](auto* self, bool v) { self->setIgnoreClicks(v, Toggle::muteButton); });
    bindToggle(isShareScreenSelected, [](auto* self, bool v) { self->setSelected(v, Toggle::shareScreenButton); });
    // The flag says "disabled" and the setter takes "enabled", hence the inversion here and again
    // in pushFlags().
    bindToggle(isShareScreenDisabled, [](auto* self, bool v) { self->setEnabled(!v, Toggle::shareScreenButton); });
    bindToggle(isCameraSelected, [](auto* self, bool v) { self->setSelected(v, Toggle::cameraButton); });
    bindToggle(isCameraIgnoreClicks, [](auto* self, bool v) { self->setIgnoreClicks(v, Toggle::cameraButton); });
    bindToggle(isShareCameraSelected, [](auto* self, bool v) { self->setSelected(v, Toggle::shareCameraButton); });
    bindToggle(isShareCameraDisabled, [](auto* self, bool v) { self->setEnabled(!v, Toggle::shareCameraButton); });
    bindToggle(isRtcMuteSelected, [](auto* self, bool v) { self->setSelected(v, Toggle::rtcMuteButton); });
}

std::vector<CompanionButtonsView*> CompanionButtonsController::liveViews() const
{
    // Returns a copy, so m_buttonViews may change while a caller loops. The pointers in it are
    // raw: no row may be deleted during such a loop.
    std::vector<CompanionButtonsView*> views;
    for (const auto& view : m_buttonViews)
        if (view)
            views.push_back(view);
    return views;
}

void CompanionButtonsController::registerView(CompanionButtonsView* view)
{
    // The row is added first so that applyMode() reaches it. That call covers the registered rows
    // as a whole, so the existing ones are rebuilt as well.
    m_buttonViews.emplace_back(view);
    applyMode(currentMode());
}

void CompanionButtonsController::unregister(CompanionButtonsView* view)
{
    // Also drops entries whose row is already gone. The view is only compared, not used, so this
    // can be called from its destructor.
    std::erase_if(m_buttonViews, [view](const QPointer<CompanionButtonsView>& v) { return !v || v == view; });
}

ToggleButton* CompanionButtonsController::toggleButton(CompanionButtonsView* view, Toggle toggle) const
{
    // The builder makes a button when it is first asked for, so the result is not null even if the
    // current row does not show that button. Flags therefore reach buttons that are out of sight,
    // and these have the right state when a later mode brings them in.
    CompanionButtonsBuilder& builder = view->builder();
    switch (toggle) {
    case Toggle::muteButton:
        return builder.muteButton();
    case Toggle::rtcMuteButton:
        return builder.rtcMuteButton();
    case Toggle::cameraButton:
        return builder.cameraButton();
    case Toggle::shareCameraButton:
        return builder.shareCameraButton();
    case Toggle::shareScreenButton:
        return builder.shareScreenButton();
    }
    // Reached only with a value outside the enum, since the switch covers its five entries.
    return builder.muteButton();
}

void CompanionButtonsController::applyMode(const Mode& mode)
{
    // Rows come first, flags second: building a row writes isShareCameraDisabled and
    // isShareScreenDisabled, and the push below then uses those values.
    for (CompanionButtonsView* view : liveViews())
        view->apply(mode);
    pushFlags();
}

void CompanionButtonsController::pushFlags()
{
    setSelected(isMuteSelected(), Toggle::muteButton);
    setIgnoreClicks(isMuteIgnoreClicks(), Toggle::muteButton);
    setSelected(isShareScreenSelected(), Toggle::shareScreenButton);
    setEnabled(!isShareScreenDisabled(), Toggle::shareScreenButton);
    setSelected(isShareCameraSelected(), Toggle::shareCameraButton);
    setEnabled(!isShareCameraDisabled(), Toggle::shareCameraButton);
    setSelected(isCameraSelected(), Toggle::cameraButton);
    setIgnoreClicks(isCameraIgnoreClicks(), Toggle::cameraButton);
    setSelected(isRtcMuteSelected(), Toggle::rtcMuteButton);
}

void CompanionButtonsController::setSelected(bool selected, Toggle toggle)
{
    for (CompanionButtonsView* view : liveViews()) {
        ToggleButton* button = toggleButton(view, toggle);
        // Shows the state without calling the button's onButton.
        button->setIsSelected(selected);
        using List = HoverableButton::ColorList;
        // Disabled wins over selected: a button that is both gets the disabled colours. The
        // enabled state is read at this moment.
        button->applySymbolColors(button->colors(!button->isEnabled() ? List::disabled
                : selected                                            ? List::selected
                                                                      : List::normal));
    }
}

void CompanionButtonsController::setEnabled(bool enabled, Toggle toggle)
{
    for (CompanionButtonsView* view : liveViews())
        toggleButton(view, toggle)->setEnabled(enabled);
}

void CompanionButtonsController::setIgnoreClicks(bool ignore, Toggle toggle)
{
    for (CompanionButtonsView* view : liveViews())
        toggleButton(view, toggle)->setIsIgnoreClicks(ignore);
}

void CompanionButtonsController::startUploadSpinners()
{
    // A spinning button already remembers its own image and state.
    for (CompanionButtonsView* view : liveViews())
        if (SpinnerHoverableButton* plus = view->builder().plusButton(); !plus->isSpinning())
            plus->startSpinning();
}

void CompanionButtonsController::stopUploadSpinners()
{
    // Goes to the rows whether their button spins or not, and makes the plus button in a row that
    // has not needed it yet.
    for (CompanionButtonsView* view : liveViews())
        view->builder().plusButton()->stopSpinning();
}

void CompanionButtonsController::popoverWillShow()
{
    // Only the published flag changes here; the rows are not touched.
    isStatusMenuShown = true;
}

void CompanionButtonsController::popoverDidClose()
{
    isStatusMenuShown = false;
}

// Looks the handler up once per call and skips the call if there is none. The expansion ends with
// its own semicolon, so the uses below have none.
#define KALVO_FORWARD(call)                                                                                            \
    if (MentorButtonsHandler* target = delegate())                                                                     \
        target->call;

void CompanionButtonsController::closeAttachmentsPopover()
{
    KALVO_FORWARD(closeAttachmentsPopover())
}
void CompanionButtonsController::showAttachments(QWidget* sender)
{
    KALVO_FORWARD(showAttachments(sender))
}
void CompanionButtonsController::messageButtonClicked()
{
    KALVO_FORWARD(messageButtonClicked())
}
void CompanionButtonsController::toggleScreenSharing(bool isOn)
{
    // Written out because the flag has to change as well, and only if there is a handler. It is
    // set before the call, so a handler that sets the flag itself has the last word.
    if (MentorButtonsHandler* target = delegate()) {
        isShareScreenSelected = isOn;
        target->toggleScreenSharing(isOn);
    }
}
void CompanionButtonsController::toggleCallCamera()
{
    KALVO_FORWARD(toggleCallCamera())
}
void CompanionButtonsController::shareCameraButtonClicked()
{
    KALVO_FORWARD(shareCameraButtonClicked())
}
void CompanionButtonsController::startCompanionSession(QWidget* sender)
{
    KALVO_FORWARD(startCompanionSession(sender))
}
void CompanionButtonsController::callCompanionOwner(QWidget* sender)
{
    KALVO_FORWARD(callCompanionOwner(sender))
}
void CompanionButtonsController::handleEndButton()
{
    KALVO_FORWARD(handleEndButton())
}
void CompanionButtonsController::setMicrophoneMuted(bool muted)
{
    // Only the handler is told. isMuteSelected stays as it is here, so the rows change when
    // someone sets that flag.
    KALVO_FORWARD(setMicrophoneMuted(muted))
}
void CompanionButtonsController::setCallMicrophoneMuted(bool muted)
{
    KALVO_FORWARD(setCallMicrophoneMuted(muted))
}
void CompanionButtonsController::showContacts(QWidget* sender)
{
    KALVO_FORWARD(showContacts(sender))
}

#undef KALVO_FORWARD

} // namespace kalvo
