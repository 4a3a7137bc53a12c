/*
 * Creates the companion buttons and arranges them into a row for the current mode. The builder
 * makes each button once and keeps it for reuse; a button outside a row waits on a hidden shelf
 * widget that owns it, and moves between shelf and row by a change of parent. The view registers
 * with the shared controller, which calls apply() to have the builder assemble a row and swap it
 * in. Since rows are deleted and buttons are not, buttons have to leave a row before it goes.
 */
#include "CompanionButtonsView.h"

#include "KalvoCompanion/shell/kit/Colors.h"
#include "KalvoCompanion/shell/kit/HoverableButtonColorPalette.h"
#include "KalvoCompanion/shell/kit/HoverableSymbolButton.h"
#include "KalvoCompanion/shell/kit/SpinnerHoverableButton.h"
#include "KalvoCompanion/shell/kit/ToggleButton.h"

#include <QHBoxLayout>

namespace kalvo {

namespace {

QColor withAlpha(QColor color, qreal alpha)
{
    // Scales the alpha the colour already has: an opaque colour times 0.75 gives 0.75, one at 0.5
    // gives 0.375.
    color.setAlphaF(float(color.alphaF() * alpha));
    return color;
}

void useStandardToggleLists(ToggleButton* button)
{
    const auto& palette = HoverableButtonColorPalette::standard();
    button->normalStateColors = palette.normalStateColors;
    button->hoveredStateColors = palette.hoveredStateColors;
    button->selectedStateColors = palette.selectedStateColors;
    button->disabledStateColors = palette.disabledStateColors;
}

void rerender(HoverableSymbolButton* button)
{
    using List = HoverableButton::ColorList;
    // The disabled state is tested first, so it hides a selection. The hovered list plays no part
    // here.
    if (!button->isEnabled())
        button->applySymbolColors(button->colors(List::disabled));
    else
        button->applySymbolColors(button->colors(button->isSelected() ? List::selected : List::normal));
}

} // namespace

const QColor& CompanionButtonsBuilder::callRed()
{
    static const QColor color(255, 68, 58);
    return color;
}

const QColor& CompanionButtonsBuilder::callGreen()
{
    static const QColor color(37, 144, 25);
    return color;
}

void CompanionButtonsBuilder::applyCallButtonColors(HoverableSymbolButton* button)
{
    // A copy, so the two lists replaced below change for this button alone; the selected and
    // disabled lists stay standard.
    HoverableButtonColorPalette palette = HoverableButtonColorPalette::standard();
    palette.normalStateColors = { callRed(), Colors::white() };
    palette.hoveredStateColors = { withAlpha(callRed(), 0.75), withAlpha(Colors::white(), 0.75) };
    button->setColorPalette(palette);
    // Applies the colours of the current state from the new lists, so the change does not wait for
    // the next change of state.
    rerender(button);
}

void CompanionButtonsBuilder::applyFilledCircleColors(HoverableSymbolButton* button, const QColor& color)
{
    HoverableButtonColorPalette palette = HoverableButtonColorPalette::standard();
    // The order matters: here white comes first and the given colour second, the reverse of
    // applyCallButtonColors().
    palette.normalStateColors = { Colors::white(), color };
    palette.hoveredStateColors = { withAlpha(Colors::white(), 0.75), withAlpha(color, 0.75) };
    button->setColorPalette(palette);
    rerender(button);
}

// The reference alone cannot tell whether the controller still exists, so a guard pointer is kept
// beside it. The reference may be used only while the guard is set.
CompanionButtonsBuilder::CompanionButtonsBuilder(CompanionButtonsController& buttonsController)
    : m_buttonsController(buttonsController)
    , m_controllerGuard(&buttonsController)
    , m_shelf(std::make_unique<QWidget>())
{
}

CompanionButtonsBuilder::~CompanionButtonsBuilder()
{
    // Expires the tokens held by the click callbacks before the other members go, so a late click
    // stops at its check and does not touch the builder.
    m_alive.reset();
}

MentorButtonsHandler* CompanionButtonsBuilder::handler() const
{
    // Null both when the controller is gone and when it has no handler; callers treat the two
    // alike.
    return m_controllerGuard ? m_buttonsController.delegate() : nullptr;
}

HoverableSymbolButton* CompanionButtonsBuilder::makeSymbolButton(const QString& symbol, const QString& toolTip,
    std::function<void(MentorButtonsHandler&, QWidget*)> click, QSize size, bool contactsPalette)
{
    const auto& palette
        = contactsPalette ? HoverableButtonColorPalette::inverted() : HoverableButtonColorPalette::standard();
    // The shelf is the first parent, so the button has an owner and stays out of sight until a row
    // takes it.
    auto* button = new HoverableSymbolButton(SymbolImage(symbol), size, symbolSize, palette, m_shelf.get());
    button->setFixedSize(size);
    button->setIsSelected(false);
    rerender(button);
    button->setToolTip(toolTip);
    // The callback belongs to the button it names, so it refers to it through a guarded pointer;
    // the handler gets that button as the sender, for example to place a popover.
    QPointer<HoverableSymbolButton> sender(button);
    auto alive = m_alive.token();
    button->setOnClick([this, alive, sender, click = std::move(click)] {
        // The builder and the handler are held weakly: a click after either is gone does nothing.
        if (alive.expired())
            return;
        if (MentorButtonsHandler* target = handler())
            click(*target, sender.data());
    });
    return button;
}

ToggleButton* CompanionButtonsBuilder::makeToggleButton(
    const QString& selected, const QString& unselected, std::function<void(bool)> onButton)
{
    auto* button = new ToggleButton(
        SymbolImage(selected), SymbolImage(unselected), std::move(onButton), buttonSize, symbolSize, m_shelf.get());
    button->setFixedSize(buttonSize);
    useStandardToggleLists(button);
    button->setIsSelected(false);
    button->setIsIgnoreClicks(false);
    // Comes after the colour lists and both states are set, so the first look is built from them.
    button->updateAppearance();
    return button;
}

ToggleButton* CompanionButtonsBuilder::makeMicrophoneButton(std::function<void(MentorButtonsHandler&, bool)> action)
{
    auto alive = m_alive.token();
    // The slashed symbol belongs to the selected state, so `selected` means muted and can be
    // passed on as it is. The two microphone buttons differ only in the action.
    return makeToggleButton(QStringLiteral("microphone.slash.circle.fill"), QStringLiteral("microphone.circle.fill"),
        [this, alive, action = std::move(action)](bool selected) {
            if (alive.expired())
                return;
            if (MentorButtonsHandler* target = handler())
                action(*target, selected);
        });
}

SpinnerHoverableButton* CompanionButtonsBuilder::plusButton()
{
    // Made on first use and kept, like the other buttons below. State such as a selection or a
    // running spinner therefore survives a change of row.
    if (!m_plusButton) {
        auto* inner = makeSymbolButton(QStringLiteral("plus.circle.fill"), QString(),
            [](MentorButtonsHandler& h, QWidget* sender) { h.showAttachments(sender); });
        // The spinner wraps the real button, and it is the wrapper that rows and releaseButtons()
        // move around. The handler still gets the inner button as the sender.
        m_plusButton = new SpinnerHoverableButton(inner, m_shelf.get());
        m_plusButton->setFixedSize(buttonSize);
    }
    return m_plusButton;
}

ToggleButton* CompanionButtonsBuilder::muteButton()
{
    if (!m_muteButton)
        m_muteButton = makeMicrophoneButton([](MentorButtonsHandler& h, bool muted) { h.setMicrophoneMuted(muted); });
    return m_muteButton;
}

ToggleButton* CompanionButtonsBuilder::rtcMuteButton()
{
    if (!m_rtcMuteButton)
        m_rtcMuteButton
            = makeMicrophoneButton([](MentorButtonsHandler& h, bool muted) { h.setCallMicrophoneMuted(muted); });
    return m_rtcMuteButton;
}

ToggleButton* CompanionButtonsBuilder::cameraButton()
{
    if (!m_cameraButton) {
        auto alive = m_alive.token();
        // The new state is ignored because the handler is asked to toggle and gets no value.
        m_cameraButton = makeToggleButton(
            QStringLiteral("video.slash.circle.fill"), QStringLiteral("video.circle.fill"), [this, alive](bool) {
                if (!alive.expired())
                    if (MentorButtonsHandler* target = handler())
                        target->toggleCallCamera();
            });
    }
    return m_cameraButton;
}

ToggleButton* CompanionButtonsBuilder::shareCameraButton()
{
    if (!m_shareCameraButton) {
        auto alive = m_alive.token();
        // Both states use the same symbol, so only the colours tell selected from unselected.
        m_shareCameraButton = makeToggleButton(
            QStringLiteral("video.circle.fill"), QStringLiteral("video.circle.fill"), [this, alive](bool) {
                if (!alive.expired())
                    if (MentorButtonsHandler* target = handler())
                        target->shareCameraButtonClicked();
            });
    }
    return m_shareCameraButton;
}

ToggleButton* CompanionButtonsBuilder::shareScreenButton()
{
    if (!m_shareScreenButton) {
        auto alive = m_alive.token();
        m_shareScreenButton = makeToggleButton(
            QStringLiteral("tv.circle.fill"), QStringLiteral("tv.circle.fill"), [this, alive](bool selected) {
                if (alive.expired())
                    return;
                // Every row shows sharing before the handler runs.
                if (MentorButtonsHandler* target = handler()) {
                    // Same steps as CompanionButtonsController::toggleScreenSharing(), so a change
                    // to one belongs in the other. Without a handler the flag stays as it was.
                    m_buttonsController.isShareScreenSelected = selected;
                    target->toggleScreenSharing(selected);
                }
            });
    }
    return m_shareScreenButton;
}

HoverableSymbolButton* CompanionButtonsBuilder::messageButton()
{
    if (!m_messageButton)
        m_messageButton = makeSymbolButton(QStringLiteral("message.circle.fill"), QStringLiteral("Coming soon"),
            [](MentorButtonsHandler& h, QWidget*) { h.messageButtonClicked(); });
    return m_messageButton;
}

HoverableSymbolButton* CompanionButtonsBuilder::callButton()
{
    if (!m_callButton)
        m_callButton
            = makeSymbolButton(QStringLiteral("microphone.slash.circle.fill"), QStringLiteral("Call AI Companion"),
                [](MentorButtonsHandler& h, QWidget* sender) { h.startCompanionSession(sender); });
    return m_callButton;
}

HoverableSymbolButton* CompanionButtonsBuilder::callVerifiedButton()
{
    if (!m_callVerifiedButton)
        m_callVerifiedButton = makeSymbolButton(QStringLiteral("phone.circle.fill"), QStringLiteral("Live Call"),
            [](MentorButtonsHandler& h, QWidget* sender) { h.callCompanionOwner(sender); });
    return m_callVerifiedButton;
}

HoverableSymbolButton* CompanionButtonsBuilder::callEndButton()
{
    if (!m_callEndButton)
        m_callEndButton = makeSymbolButton(QStringLiteral("phone.down.circle.fill"), QString(),
            [](MentorButtonsHandler& h, QWidget*) { h.handleEndButton(); });
    return m_callEndButton;
}

HoverableSymbolButton* CompanionButtonsBuilder::contactsButton()
{
    // Larger than the default size and the only button with the inverted palette. It is in none of
    // the rows below; setButtonsRow() puts it in front of them.
    if (!m_contactsButton)
        m_contactsButton = makeSymbolButton(
            QStringLiteral("person.2.circle.fill"), QStringLiteral("Contacts"),
            [](MentorButtonsHandler& h, QWidget* sender) { h.showContacts(sender); }, QSize(38, 38), true);
    return m_contactsButton;
}

QWidget* CompanionButtonsBuilder::initialRow(bool isRealUser)
{
    applyCallButtonColors(callButton());
    // The live call is offered only for a real user; otherwise the row holds the companion call
    // alone.
    if (!isRealUser)
        return makeRow({ callButton() });
    applyFilledCircleColors(callVerifiedButton(), callGreen());
    return makeRow({ callButton(), callVerifiedButton() });
}

QWidget* CompanionButtonsBuilder::mentorSessionRow()
{
    // The end button is shared with webRTCCallRow(), so both set the same colours.
    applyFilledCircleColors(callEndButton(), callRed());
    return makeRow({ plusButton(), muteButton(), shareCameraButton(), shareScreenButton(), callEndButton() });
}

QWidget* CompanionButtonsBuilder::webRTCCallRow()
{
    // This is the only row that uses the message button, and nothing here enables it again.
    messageButton()->setEnabled(false);
    applyFilledCircleColors(callEndButton(), callRed());
    return makeRow({ rtcMuteButton(), cameraButton(), messageButton(), callEndButton() });
}

QWidget* CompanionButtonsBuilder::makeRow(const QList<QWidget*>& buttons)
{
    // Has no parent yet; setButtonsRow() gives it one by adding it to the view's layout.
    auto* container = new QWidget;
    auto* outer = new QHBoxLayout(container);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* stack = new QHBoxLayout;
    stack->setSpacing(4);
    stack->setContentsMargins(0, 0, 0, 0);
    for (QWidget* button : buttons) {
        stack->addWidget(button, 0, Qt::AlignVCenter);
        // releaseButtons() hides a button explicitly, and Qt keeps such a widget hidden when its
        // parent is shown, so it has to be shown again here.
        button->show();
    }
    // Centred in the container.
    outer->addStretch(1);
    // The inner layout has no widget until it is added here. This is the step that makes the
    // buttons children of the container and takes them out of the previous row or off the shelf.
    outer->addLayout(stack);
    outer->addStretch(1);
    updateShareAvailability();
    return container;
}

void CompanionButtonsBuilder::releaseButtons(QWidget* container)
{
    if (!container)
        return;
    // A new button member has to be added to this list, or it will be deleted together with the
    // row it sits in. Entries are null until their button is first asked for.
    const QList<QWidget*> buttons { m_plusButton, m_muteButton, m_rtcMuteButton, m_cameraButton, m_shareCameraButton,
        m_shareScreenButton, m_messageButton, m_callButton, m_callVerifiedButton, m_callEndButton, m_contactsButton };
    for (QWidget* button : buttons) {
        // Takes back only what is still inside this container; buttons on the shelf or already in
        // another row stay where they are.
        if (button && container->isAncestorOf(button)) {
            button->hide();
            button->setParent(m_shelf.get());
        }
    }
}

void CompanionButtonsBuilder::updateShareAvailability()
{
    // Runs on each build of a row, so camera sharing is set to disabled again each time. Screen
    // sharing keeps the state its button has: a disabled button gives true, and the controller's
    // push leaves it disabled.
    m_buttonsController.isShareCameraDisabled = true;
    m_buttonsController.isShareScreenDisabled = !shareScreenButton()->isEnabled();
}

CompanionButtonsView::CompanionButtonsView(std::unique_ptr<CompanionButtonsBuilder> builder, QWidget* parent)
    : QWidget(parent)
    , m_builder(std::move(builder))
{
    auto& controller = m_builder->buttonsController();
    QWidget* statusButton = controller.makeStatusProfileButton ? controller.makeStatusProfileButton() : nullptr;
    // Covers both a factory that is not set and one that returns null.
    if (!statusButton) {
        statusButton = new QWidget;
        statusButton->setFixedSize(38, 38);
    }
    m_statusProfileViewButton = statusButton;
    // Owned by the view and not by a row, so it survives each change of row.
    m_statusProfileViewButton->setParent(this);
    auto* layout = new QHBoxLayout(this);
    // leading 13, trailing 4, top and bottom flush.
    layout->setContentsMargins(13, 0, 4, 0);
    layout->setSpacing(5);
    // Has to come last: registering calls apply() on this view straight away, and that needs the
    // builder, the status button and the layout.
    controller.registerView(this);
}

CompanionButtonsView::~CompanionButtonsView()
{
    // Leaves the controller first, so no further push reaches a view that is being taken apart.
    // The release below covers the whole view, because the contacts button is its direct child and
    // not part of the row.
    if (m_builder->hasController())
        m_builder->buttonsController().unregister(this);
    // The row's buttons belong to the builder, which goes after the view's children.
    m_builder->releaseButtons(this);
}

void CompanionButtonsView::apply(const CompanionButtonsController::Mode& mode)
{
    switch (mode.kind) {
    case CompanionButtonsController::Mode::Kind::initial:
        // The new row is complete before setButtonsRow() starts, so buttons shared by both rows
        // have already moved when the old one is deleted.
        setButtonsRow(m_builder->initialRow(mode.isRealUser));
        return;
    case CompanionButtonsController::Mode::Kind::mentorSession:
        setButtonsRow(m_builder->mentorSessionRow());
        return;
    case CompanionButtonsController::Mode::Kind::webRTCCall:
        setButtonsRow(m_builder->webRTCCallRow());
        return;
    }
}

void CompanionButtonsView::setButtonsRow(QWidget* row)
{
    auto* layout = static_cast<QHBoxLayout*>(this->layout());
    // There is no old row on the first call, which comes from the constructor by way of
    // registerView().
    if (m_row && m_row != row) {
        layout->removeWidget(m_row);
        // Buttons that move into the new row are already out of the old one.
        m_builder->releaseButtons(m_row);
        delete m_row.data();
    }
    // Deletes only the layout items and spacers. The contacts and status buttons remain children
    // of the view and are added again below.
    while (layout->count() > 0)
        delete layout->takeAt(0);
    QWidget* contacts = m_builder->contactsButton();
    layout->addWidget(contacts, 0, Qt::AlignVCenter);
    contacts->show();
    // Adds to the layout's spacing of 5, so the contacts button and the row are 7 apart.
    layout->addSpacing(2);
    // The stretch gives the row the spare width, and the buttons centre themselves within it.
    layout->addWidget(row, 1);
    layout->addWidget(m_statusProfileViewButton, 0, Qt::AlignVCenter);
    row->show();
    m_row = row;
    m_containerView = this;
}

} // namespace kalvo
