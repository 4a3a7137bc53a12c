#pragma once

#include "CompanionButtonsController.h"
#include "platform/core/LifetimeGuard.h"

#include <QPointer>
#include <QWidget>

#include <memory>

class QHBoxLayout;

namespace kalvo {

class HoverableSymbolButton;
class SpinnerHoverableButton;
class ToggleButton;

// Makes the buttons of one row, each once on first use, and assembles the row for a mode.
class CompanionButtonsBuilder {
public:
    explicit CompanionButtonsBuilder(CompanionButtonsController& buttonsController);
    ~CompanionButtonsBuilder();

    CompanionButtonsController& buttonsController() const { return m_buttonsController; }
    // False once the controller is gone (rows may outlive it while being torn down).
    bool hasController() const { return !m_controllerGuard.isNull(); }
    static constexpr QSize buttonSize { 40, 40 };
    static constexpr qreal symbolSize = 24;

    SpinnerHoverableButton* plusButton();
    ToggleButton* muteButton();
    ToggleButton* rtcMuteButton();
    ToggleButton* cameraButton();
    ToggleButton* shareCameraButton();
    ToggleButton* shareScreenButton();
    HoverableSymbolButton* messageButton();
    HoverableSymbolButton* callButton();
    HoverableSymbolButton* callVerifiedButton();
    HoverableSymbolButton* callEndButton();
    HoverableSymbolButton* contactsButton();

    QWidget* initialRow(bool isRealUser);
    QWidget* mentorSessionRow();
    QWidget* webRTCCallRow();
    QWidget* makeRow(const QList<QWidget*>& buttons);
    // Takes this builder's buttons back from a row about to be dropped.
    void releaseButtons(QWidget* container);

    // Colour lists applied each time a button is put into a row.
    static void applyCallButtonColors(HoverableSymbolButton* button);
    static void applyFilledCircleColors(HoverableSymbolButton* button, const QColor& color);
    static const QColor& callRed();
    static const QColor& callGreen();

private:
    HoverableSymbolButton* makeSymbolButton(const QString& symbol, const QString& toolTip,
        std::function<void(MentorButtonsHandler&, QWidget*)> click, QSize size = buttonSize,
        bool contactsPalette = false);
    ToggleButton* makeToggleButton(
        const QString& selected, const QString& unselected, std::function<void(bool)> onButton);
    ToggleButton* makeMicrophoneButton(std::function<void(MentorButtonsHandler&, bool)> action);
    void updateShareAvailability();
    MentorButtonsHandler* handler() const;

    CompanionButtonsController& m_buttonsController;
    QPointer<CompanionButtonsController> m_controllerGuard;
    // Buttons live as long as the builder; a row only borrows them.
    platform::LifetimeGuard m_alive;
    QPointer<SpinnerHoverableButton> m_plusButton;
    QPointer<ToggleButton> m_muteButton;
    QPointer<ToggleButton> m_rtcMuteButton;
    QPointer<ToggleButton> m_cameraButton;
    QPointer<ToggleButton> m_shareCameraButton;
    QPointer<ToggleButton> m_shareScreenButton;
    QPointer<HoverableSymbolButton> m_messageButton;
    QPointer<HoverableSymbolButton> m_callButton;
    QPointer<HoverableSymbolButton> m_callVerifiedButton;
    QPointer<HoverableSymbolButton> m_callEndButton;
    QPointer<HoverableSymbolButton> m_contactsButton;
    // Parent of buttons not in a row, so that none is left without an owner.
    std::unique_ptr<QWidget> m_shelf;
};

// One row of companion buttons: contacts, the mode's row, then the status/profile button.
class CompanionButtonsView : public QWidget {
    Q_OBJECT
public:
    // Registers with the builder's controller, which applies the current mode at once.
    explicit CompanionButtonsView(std::unique_ptr<CompanionButtonsBuilder> builder, QWidget* parent = nullptr);
    ~CompanionButtonsView() override;

    CompanionButtonsBuilder& builder() const { return *m_builder; }
    QWidget* statusProfileViewButton() const { return m_statusProfileViewButton; }
    QWidget* containerView() const { return m_containerView; }
    // The row between the contacts and status/profile buttons.
    QWidget* row() const { return m_row; }

    void apply(const CompanionButtonsController::Mode& mode);
    void setButtonsRow(QWidget* row);

private:
    std::unique_ptr<CompanionButtonsBuilder> m_builder;
    QPointer<QWidget> m_statusProfileViewButton;
    QPointer<QWidget> m_containerView;
    QPointer<QWidget> m_row;
};

} // namespace kalvo
