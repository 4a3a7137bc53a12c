#pragma once

#include "KalvoCompanion/avatar/AvatarPlayerView.h"
#include "KalvoCompanion/calls/SignallingMessages.h"
#include "KalvoCompanion/catalog/MentorInfo.h"
#include "KalvoCompanion/interfaces/MentorContentView.h"
#include "KalvoCompanion/window/views/CompanionPanelView.h"
#include "KalvoCompanion/window/views/RadialMenuController.h"
#include "MentorLiveSession.h"
#include "MentorWindow.h"
#include "platform/core/Subscription.h"

#include <QLabel>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

namespace kalvo {

class CompanionButtonsController;
class CompanionNavigationController;
class CompanionPanelView;
class DragAndDropView;
class RadialMenuController;
class UserInfoModel;

// The live session's avatar seam over the real player view.
class AvatarPlayerPlayback : public AvatarPlayback {
public:
    explicit AvatarPlayerPlayback(AvatarPlayerView& view)
        : m_view(view)
    {
    }
    void appendAudio(const platform::PcmBuffer& buffer) override { m_view.appendAudio(buffer); }
    void appendSilence() override { m_view.appendSilence(); }
    void stopSpeaking() override { m_view.stopSpeaking(); }
    std::chrono::milliseconds voiceDelay(
        std::chrono::milliseconds voiceLatency, std::chrono::milliseconds heldFor) const override
    {
        return m_view.player().voiceDelay(voiceLatency, heldFor);
    }
    void pause() override { m_view.pause(); }
    bool isPaused() const override { return m_view.isPaused(); }
    bool hasCache() const override { return m_view.cache() != nullptr; }
    void resume() override { m_view.resume(); }
    bool play(const std::shared_ptr<AvatarCache>& cache) override { return m_view.play(cache).ok(); }
    void prepareHDInference(const std::shared_ptr<AvatarCache>& cache) override { m_view.prepareHDInference(cache); }
    void releaseResources() override { m_view.releaseResources(); }
    std::shared_ptr<AvatarCache> currentCache() const override { return m_view.cache(); }

private:
    AvatarPlayerView& m_view;
};

// The companion window's content view with its live session: the avatar's host and the owner of
// the running conversation. The avatar player sits in the player container; showing another
// companion puts a new player there. Around it, the parts of the display mode: compact, the
// avatar in a circle with the panel under it, shown while the pointer is over the companion;
// expanded, the avatar filling the window with a logo, a mode button and a caption bar;
// external, the avatar alone. Files dropped on the view are offered through onSelectFile.
class LiveMentorContentView : public MentorContentView {
public:
    explicit LiveMentorContentView(std::unique_ptr<MentorLiveSession> session, QWidget* parent = nullptr);
    LiveMentorContentView(
        std::unique_ptr<MentorLiveSession> session, AvatarPlayerView::Options playerOptions, QWidget* parent = nullptr);
    ~LiveMentorContentView() override;

    MentorLiveSession& liveSession() const { return *m_session; }
    AvatarPlayerView& playerView() const { return *m_playerView; }
    QWidget* playerContainerView() const { return m_playerContainerView; }
    void stopLiveSession(StopReason reason) override;

    // A new player with the content view's options, not yet placed.
    AvatarPlayerView* makePlayerView() const;
    // The player the live session speaks through from now on.
    void setPlayerView(AvatarPlayerView* view);

    // The companion panel (the person, then the buttons) under the avatar and the buttons of
    // the caption bar; without both controllers the avatar is shown alone.
    void setPanelControllers(CompanionButtonsController* buttons, CompanionNavigationController* navigation);
    QWidget* containerInfoView() const { return m_containerInfoView; }
    CompanionPanelView* panelView() const { return m_panelView; }

    // Compact layout: the avatar in a circle of this diameter, centred, the panel under it.
    static constexpr int compactAvatarDiameter = 200;
    static constexpr int compactPanelWidth = 340;

    // Held by the window's controller, which outlives the view.
    MentorContentViewDelegate* delegate = nullptr;
    // The companion picker around the avatar, shown with the hover controls; held weakly.
    void setRadialMenuController(RadialMenuController* controller);
    RadialMenuController* radialMenuController() const { return m_radialMenuController; }

    // Display modes.
    void toggleWindowMode() override;
    // Drops the parts of the previous mode and builds those of the current one.
    void rebuildLayout();
    // The compact window's origin, kept while the window is expanded.
    const std::optional<QPointF>& windowPosition() const { return m_windowPosition; }

    // The caption bar shows this person (expanded).
    void updateBottomOverlay(const UserInfoModel& person);
    QWidget* captionBar() const { return m_captionBar; }
    QLabel* bottomOverlayTitleLabel() const { return m_bottomOverlayTitleLabel; }
    QLabel* bottomOverlaySubtitleLabel() const { return m_bottomOverlaySubtitleLabel; }
    QLabel* bottomOverlayBadgeView() const { return m_bottomOverlayBadgeView; }
    QLabel* bottomOverlayStatusView() const { return m_bottomOverlayStatusView; }
    QWidget* logoView() const { return m_logoView; }
    QWidget* modeButton() const { return m_modeButton; }

    // Hovering (compact): the panel box, the radial menu and the title bar show while the
    // pointer is over the avatar's circle, the box, the menu or the title bar.
    bool isHoveringOverRelevantView() const { return m_isHoveringOverRelevantView; }
    // Shows the box for 4 s (compact, pointer elsewhere), e.g. for a newly shown companion.
    void showContainerInfoTemporarily();
    bool isTitleDisplayTimerActive() const { return m_titleDisplayTimer && m_titleDisplayTimer->isActive(); }
    // While set the box stays visible and the pointer neither shows nor hides it.
    bool forcedlyShowContainerInfo() const { return m_forcedlyShowContainerInfo; }
    void setForcedlyShowContainerInfo(bool forced);
    // True where the panel's buttons and arrows take the pointer (view coordinates).
    bool isPanelInteractive(const QPoint& point) const;
    // Re-runs the hover decision for the pointer at `point` (view coordinates).
    void updateHover(const QPoint& point);

    // Overlays over the avatar (the download progress), kept the player container's size and
    // shape in every mode (the circle in compact), stacked in the order they were attached.
    void showCallVideo(QWidget* video) override;
    void attachOverlay(QWidget* overlay);
    void detachOverlay(QWidget* overlay);

    // Dropped images and PDF files: the first one is offered here.
    std::function<void(const QUrl&)> onSelectFile;
    std::function<void()> onDismissInfoView;
    // Called first on every display-mode change.
    std::function<void()> onRequestCallStateUpdate;
    // The presence of a person by user id, for the caption bar's dot.
    std::function<std::optional<signalling::UserStatus>(const QString&)> remoteStatus;
    DragAndDropView* dragDropView();

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void layOut();
    void applyWindowDisplayMode();
    MentorWindow* companionWindow() const;
    void layOutPanel();
    void layOutCaptionBar();
    void layOutLogoAndModeButton();
    void clearModeParts();
    bool isOverRelevantArea(const QPoint& point, bool wasHovering) const;
    void showHoverControls();
    void hideHoverControls();
    void fadeContainerInfo(bool visible);
    void stopTitleDisplayTimer();
    void statusMenuShownDidChange(bool shown);
    void updateWindowShape();

    std::unique_ptr<MentorLiveSession> m_session;
    AvatarPlayerView::Options m_playerOptions;
    QWidget* m_playerContainerView = nullptr;
    QPointer<AvatarPlayerView> m_playerView;
    std::unique_ptr<AvatarPlayerPlayback> m_playback;
    QPointer<QWidget> m_containerInfoView;
    QPointer<CompanionPanelView> m_panelView;
    QPointer<CompanionButtonsController> m_buttonsController;
    QPointer<CompanionNavigationController> m_navigationController;
    platform::Subscription m_isStatusMenuShownSubscription;
    platform::Subscription m_windowDisplayModeSubscription;
    QPointer<RadialMenuController> m_radialMenuController;
    std::optional<QPointF> m_windowPosition;
    QPointer<QWidget> m_captionBar;
    QPointer<QLabel> m_bottomOverlayTitleLabel;
    QPointer<QLabel> m_bottomOverlaySubtitleLabel;
    QPointer<QLabel> m_bottomOverlayBadgeView;
    QPointer<QLabel> m_bottomOverlayStatusView;
    QPointer<QWidget> m_logoView;
    QPointer<QWidget> m_modeButton;
    bool m_isHoveringOverRelevantView = false;
    bool m_forcedlyShowContainerInfo = false;
    QPointer<QTimer> m_titleDisplayTimer;
    QPointer<DragAndDropView> m_dragDropView;
    std::vector<QPointer<QWidget>> m_overlays;
};

} // namespace kalvo
