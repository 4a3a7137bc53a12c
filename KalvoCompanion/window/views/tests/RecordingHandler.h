/*
 * Implements both the buttons and the navigation handler interface for tests and appends a text
 * for each call to one list, so a test can check which calls came, how often and in what order
 * across the two. Nothing is answered back: a test that needs a reply sets the controller's state
 * itself.
 */
#pragma once

#include "KalvoCompanion/window/views/CompanionButtonsController.h"
#include "KalvoCompanion/window/views/CompanionNavigation.h"

#include <QObject>
#include <QStringList>

#include <functional>

namespace kalvo::viewstest {

// Records every handler call as a short text.
class RecordingHandler : public QObject, public MentorButtonsHandler, public MentorNavigationHandler {
public:
    // Entries stay until the test clears them.
    QStringList calls;
    // Runs inside toggleScreenSharing, to see the state the handler is called in.
    std::function<void()> onToggleScreenSharing;

    void closeAttachmentsPopover() override { calls << "closeAttachmentsPopover"; }
    // The widget passed in is left out of the text, so a test cannot tell which one was used.
    void showAttachments(QWidget*) override { calls << "showAttachments"; }
    void messageButtonClicked() override { calls << "messageButtonClicked"; }
    void toggleScreenSharing(bool on) override
    {
        // Recorded before the hook runs, so the hook already finds this entry. A bool becomes 1 or
        // 0, as in "toggleScreenSharing 1".
        calls << QStringLiteral("toggleScreenSharing %1").arg(on);
        if (onToggleScreenSharing)
            onToggleScreenSharing();
    }
    void toggleCallCamera() override { calls << "toggleCallCamera"; }
    void shareCameraButtonClicked() override { calls << "shareCameraButtonClicked"; }
    void startCompanionSession(QWidget*) override { calls << "startCompanionSession"; }
    void callCompanionOwner(QWidget*) override { calls << "callCompanionOwner"; }
    void handleEndButton() override { calls << "handleEndButton"; }
    void setMicrophoneMuted(bool muted) override { calls << QStringLiteral("setMicrophoneMuted %1").arg(muted); }
    void setCallMicrophoneMuted(bool muted) override
    {
        calls << QStringLiteral("setCallMicrophoneMuted %1").arg(muted);
    }
    void showContacts(QWidget*) override { calls << "showContacts"; }
    void showPreviousCompanion() override { calls << "showPreviousCompanion"; }
    void showNextCompanion() override { calls << "showNextCompanion"; }
};

} // namespace kalvo::viewstest
