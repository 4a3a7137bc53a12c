#pragma once

#include "KalvoCompanion/window/views/CompanionButtonsController.h"
#include "KalvoCompanion/window/views/CompanionNavigation.h"
#include "ProgramWindowEnvironment.h"
#include "platform/core/Subscription.h"

#include <QObject>
#include <QPointer>

#include <vector>

namespace kalvo {

class LiveMentorViewController;

// The companion window's environment with the panel's buttons in place: the layout the view
// controller asks for reaches every row of buttons.
class CompanionWindowEnvironment : public ProgramWindowEnvironment {
public:
    CompanionWindowEnvironment(
        Dependencies dependencies, CompanionButtonsController& buttons, CompanionNavigationController& navigation);

    void setPanelMode(const PanelMode& mode) override;
    void showUserInfo(const UserInfoModel& person) override;
    void startUploadSpinners() override;

private:
    QPointer<CompanionButtonsController> m_buttons;
    QPointer<CompanionNavigationController> m_navigation;
};

// What the companion buttons and the panel's arrows do to the companion window's view
// controller, and the controller's microphone and screen-share state shown on the buttons.
class CompanionButtonsHandler : public QObject, public MentorButtonsHandler, public MentorNavigationHandler {
public:
    CompanionButtonsHandler(LiveMentorViewController& controller, CompanionButtonsController& buttons,
        CompanionNavigationController& navigation, QObject* parent = nullptr);
    ~CompanionButtonsHandler() override;

    void closeAttachmentsPopover() override;
    void showAttachments(QWidget* sender) override;
    void messageButtonClicked() override { }
    void toggleScreenSharing(bool) override { }
    void toggleCallCamera() override { }
    void shareCameraButtonClicked() override { }
    void startCompanionSession(QWidget* sender) override;
    void callCompanionOwner(QWidget* sender) override;
    void handleEndButton() override;
    void setMicrophoneMuted(bool muted) override;
    void setCallMicrophoneMuted(bool muted) override;
    void showContacts(QWidget* sender) override;

    void showPreviousCompanion() override;
    void showNextCompanion() override;

private:
    LiveMentorViewController& m_controller;
    QPointer<CompanionButtonsController> m_buttons;
    std::vector<platform::Subscription> m_subscriptions;
};

} // namespace kalvo
