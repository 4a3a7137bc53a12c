#pragma once

#include "CompanionWindowServices.h"
#include "KalvoCompanion/window/views/AttachmentPopoverManager.h"
#include "KalvoCompanion/window/views/AvatarIconView.h"
#include "KalvoCompanion/window/views/MentorWindowTitleBar.h"
#include "LiveMentorViewController.h"
#include "MentorWindowController.h"
#include "platform/core/Subscription.h"

#include <QAction>
#include <QPointer>

#include <memory>
#include <vector>

namespace kalvo {

class CompanionWindow;
class ProgressIndicatorViewController;

// The companion window with its controller, as the window manager shows it: the shown companion
// follows the current companion of the companion store. The window starts compact where the
// user left it; Escape returns an expanded window to compact; the window's close (its button,
// the close command) is refused while the companion is busy.
class CompanionWindowController : public MentorWindowController, public MentorContentViewDelegate {
public:
    using Activity = MentorViewController::Activity;

    explicit CompanionWindowController(std::unique_ptr<CompanionWindowServices> services);
    ~CompanionWindowController() override;

    MentorViewController* mentorViewController() const override { return m_controller.get(); }

    CompanionButtonsController* buttons() const { return m_controller->buttonsController(); }
    CompanionNavigationController* navigation() const { return m_controller->navigationController(); }
    LiveMentorContentView* contentView() const;
    MentorWindowTitleBar* titleBar() const { return m_titleBar; }
    QWidget* titleBarHost() const { return m_titleBarHost; }
    ProgressIndicatorViewController& progressIndicator() const { return *m_progressIndicator; }
    // The shown companion's picture and name, under the progress overlay while no frames play.
    AvatarIconViewController& downloadOverlay() const { return *m_downloadOverlay; }
    AttachmentPopoverManager* attachmentMenuManager() const { return m_attachmentMenuManager; }

    // The close command ("FileCloseMenuItemIdentifier", Ctrl+W), enabled only while idle once
    // bound.
    QAction* closeAction() const { return m_closeAction; }
    // Whether the item with this identifier may be used now.
    bool validateUserInterfaceItem(const QString& identifier) const;
    // Follows the activity: the close button and command are enabled only while idle.
    void bind(platform::Published<Activity>& activity);
    bool isCloseButtonEnabled() const { return m_isCloseButtonEnabled; }

    // Closes at once, without asking onShouldClose.
    void performClose();
    void performMiniaturize();

    bool windowShouldClose(QWidget* window) override;

    void updateProgressIndicatorMode(WindowMode mode) override;
    void fadeTitleBar(bool visible, bool animated) override;
    bool titleBarContains(const QPoint& point) const override;
    QRect titleBarFrame() const override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void setUpTitleBar();
    void bindViews(const std::shared_ptr<MentorWindowEnvironment>& environment);

    // Made before the controller and gone after it: the controller's environment uses them.
    std::unique_ptr<CompanionWindowServices> m_services;
    std::unique_ptr<ProgressIndicatorViewController> m_progressIndicator;
    // The model outlives its view, which its parent may delete.
    std::unique_ptr<AvatarIconView::Model> m_downloadOverlayModel;
    std::unique_ptr<AvatarIconViewController> m_downloadOverlay;
    QPointer<AttachmentPopoverManager> m_attachmentMenuManager;
    std::unique_ptr<LiveMentorViewController> m_controller;
    QPointer<QWidget> m_titleBarHost;
    QPointer<MentorWindowTitleBar> m_titleBar;
    QPointer<QAction> m_closeAction;
    bool m_isCloseButtonEnabled = true;
    platform::Published<Activity>* m_boundActivity = nullptr;
    std::vector<platform::Subscription> m_dataProviderCancellables;
    std::vector<platform::Subscription> m_viewSubscriptions;
};

} // namespace kalvo
