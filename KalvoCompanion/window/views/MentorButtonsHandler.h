/*
 * Abstract interface through which button actions for attachments, messages, screen sharing,
 * camera, microphone, sessions and contacts reach an implementation, some of them passing along
 * the widget that sent the request.
 */
#pragma once

class QWidget;

namespace kalvo {

// Performs what the companion buttons ask for; held weakly by the buttons controller.
class MentorButtonsHandler {
public:
    // Virtual so that deleting an implementation through this interface also runs the derived
    // destructor.
    virtual ~MentorButtonsHandler() = default;
    virtual void closeAttachmentsPopover() = 0;
    virtual void showAttachments(QWidget* sender) = 0;
    virtual void messageButtonClicked() = 0;
    virtual void toggleScreenSharing(bool isOn) = 0;
    virtual void toggleCallCamera() = 0;
    virtual void shareCameraButtonClicked() = 0;
    virtual void startCompanionSession(QWidget* sender) = 0;
    virtual void callCompanionOwner(QWidget* sender) = 0;
    virtual void handleEndButton() = 0;
    virtual void setMicrophoneMuted(bool muted) = 0;
    virtual void setCallMicrophoneMuted(bool muted) = 0;
    virtual void showContacts(QWidget* sender) = 0;
};

} // namespace kalvo
