#pragma once

#include "MentorButtonsHandler.h"
#include "platform/core/Published.h"

#include <QObject>
#include <QPointer>

#include <functional>
#include <vector>

class QWidget;

namespace kalvo {

class CompanionButtonsView;
class ToggleButton;

// The one shared state behind every row of companion buttons: the row layout, the toggle flags
// pushed to every registered row, and the clicks passed on to the handler.
class CompanionButtonsController : public QObject, public MentorButtonsHandler {
    Q_OBJECT
public:
    struct Mode {
        enum class Kind { initial, mentorSession, webRTCCall };
        Kind kind = Kind::initial;
        bool isRealUser = false; // initial only

        static Mode initial(bool isRealUser) { return { Kind::initial, isRealUser }; }
        static Mode mentorSession() { return { Kind::mentorSession, false }; }
        static Mode webRTCCall() { return { Kind::webRTCCall, false }; }
        bool operator==(const Mode& other) const
        {
            return kind == other.kind && (kind != Kind::initial || isRealUser == other.isRealUser);
        }
    };
    enum class Toggle { muteButton, rtcMuteButton, cameraButton, shareCameraButton, shareScreenButton };

    explicit CompanionButtonsController(QObject* parent = nullptr);
    ~CompanionButtonsController() override;

    platform::Published<Mode> currentMode { Mode::initial(false) };
    platform::Published<bool> isMuteSelected { false };
    platform::Published<bool> isMuteIgnoreClicks { false };
    platform::Published<bool> isShareScreenSelected { false };
    platform::Published<bool> isShareScreenDisabled { false };
    platform::Published<bool> isCameraSelected { false };
    platform::Published<bool> isCameraIgnoreClicks { false };
    platform::Published<bool> isShareCameraSelected { false };
    platform::Published<bool> isShareCameraDisabled { false };
    platform::Published<bool> isRtcMuteSelected { false };
    platform::Published<bool> isStatusMenuShown { false };

    MentorButtonsHandler* delegate() const;
    // Held weakly: the handler must be a QObject as well.
    void setDelegate(QObject* handler);

    // Makes the status/profile button at the end of every row; the owner installs the real one.
    // Without it a plain placeholder of 38 x 38 is used.
    std::function<QWidget*()> makeStatusProfileButton;

    void registerView(CompanionButtonsView* view);
    void unregister(CompanionButtonsView* view);
    const std::vector<QPointer<CompanionButtonsView>>& buttonViews() const { return m_buttonViews; }

    void applyMode(const Mode& mode);
    void setSelected(bool selected, Toggle toggle);
    void setEnabled(bool enabled, Toggle toggle);
    void setIgnoreClicks(bool ignore, Toggle toggle);
    void startUploadSpinners();
    // The end of an upload: every plus button gets back its image and enabled state.
    void stopUploadSpinners();

    // The status/profile popover of a row opened or closed.
    void popoverWillShow();
    void popoverDidClose();

    // MentorButtonsHandler: forwarded to the delegate, nothing without one.
    void closeAttachmentsPopover() override;
    void showAttachments(QWidget* sender) override;
    void messageButtonClicked() override;
    void toggleScreenSharing(bool isOn) override;
    void toggleCallCamera() override;
    void shareCameraButtonClicked() override;
    void startCompanionSession(QWidget* sender) override;
    void callCompanionOwner(QWidget* sender) override;
    void handleEndButton() override;
    void setMicrophoneMuted(bool muted) override;
    void setCallMicrophoneMuted(bool muted) override;
    void showContacts(QWidget* sender) override;

private:
    void bindFlags();
    void pushFlags();
    std::vector<CompanionButtonsView*> liveViews() const;
    ToggleButton* toggleButton(CompanionButtonsView* view, Toggle toggle) const;

    std::vector<QPointer<CompanionButtonsView>> m_buttonViews;
    std::vector<platform::Subscription> m_cancellables;
    QPointer<QObject> m_delegate;
};

} // namespace kalvo
