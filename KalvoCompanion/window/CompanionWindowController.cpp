/*
 * Builds the companion window around a live view controller, hooks its views to the data they
 * show, and takes it all apart in a fixed order. The constructor makes the controller first,
 * because the window layout, title bar and overlays all need its views, and hands those views to
 * the services before calls are set up and the view controller loads. From then on, subscriptions
 * carry download progress, names and activity into the views, while callbacks carry the user's
 * choices back to the controller. The activity decides whether the window may close, and it is
 * bound again whenever the window is shown.
 */
#include "CompanionWindowController.h"

#include "CompanionWindow.h"
#include "KalvoCompanion/shell/ApplicationLifecycle.h"
#include "KalvoCompanion/window/views/Animator.h"
#include "KalvoCompanion/window/views/AttachmentPopoverManager.h"
#include "KalvoCompanion/window/views/MentorWindowTitleBar.h"
#include "KalvoCompanion/window/views/ProgressIndicatorView.h"
#include "KalvoCompanion/window/views/WindowGeometry.h"

#include <QGridLayout>
#include <QKeyEvent>

namespace kalvo {

namespace {

constexpr int titleBarFadeMs = 250;
const QString closeItemIdentifier = QStringLiteral("FileCloseMenuItemIdentifier");

} // namespace

CompanionWindowController::CompanionWindowController(std::unique_ptr<CompanionWindowServices> services)
    : m_services(std::move(services))
{
    auto environment = m_services->environment();
    // Must come before the first contentView() call, which gives null while there is no
    // controller.
    m_controller = std::make_unique<LiveMentorViewController>(
        environment, std::make_unique<MentorLiveSession>(m_services->liveSessionServices()));
    LiveMentorContentView* content = contentView();
    auto* window = new CompanionWindow;
    window->setWindowTitle(QStringLiteral("Kalvo Companion"));
    window->placeAtStart();
    auto* layout = new QGridLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_controller->view(), 0, 0);
    setWindow(window);

    m_progressIndicator
        = std::make_unique<ProgressIndicatorViewController>(ProgressIndicatorMode::expanded(), std::nullopt);
    m_downloadOverlayModel
        = std::make_unique<AvatarIconView::Model>(std::nullopt, std::nullopt, AvatarIconView::randomColor(), false);
    m_downloadOverlay = std::make_unique<AvatarIconViewController>(*m_downloadOverlayModel);
    m_attachmentMenuManager = new AttachmentPopoverManager(this);
    // The services get plain pointers, so this waits until the window, both overlays and the
    // attachment manager exist. It also has to precede setUpCalls, which hooks into these views.
    m_services->setViews(
        window, content, m_progressIndicator->view(), m_downloadOverlay->view(), m_attachmentMenuManager);
    setUpTitleBar();
    bindViews(environment);

    // The close command of the window, enabled as its validation says.
    m_closeAction = new QAction(QStringLiteral("Close"), window);
    m_closeAction->setObjectName(closeItemIdentifier);
    m_closeAction->setShortcut(QKeySequence::Close);
    m_closeAction->setShortcutContext(Qt::WindowShortcut);
    window->addAction(m_closeAction);
    QObject::connect(m_closeAction, &QAction::triggered, this, [this] { performClose(); });
    window->installEventFilter(this);

    m_services->setUpCalls(*m_controller);
    m_controller->viewDidLoad();
    // Bound last, when the title bar and close action exist: bind() skips whichever of them is
    // still missing.
    bind(m_controller->menuDataProvider()->publishedActivity);
}

CompanionWindowController::~CompanionWindowController()
{
    // From here on the order matters: callbacks are cut first, then the objects they point into
    // are destroyed.
    if (QWidget* own = window())
        own->removeEventFilter(this);
    // The view subscriptions hold plain references to the progress model, the picture overlay and
    // the download source, so they have to end while all three are still alive.
    m_dataProviderCancellables.clear();
    m_viewSubscriptions.clear();
    if (LiveMentorContentView* content = contentView())
        content->delegate = nullptr;
    // The call video lives in the controller's content view.
    m_services->detachCallOutputView();
    // The view controller uses the environment that the services supply, so it goes first.
    // Afterwards contentView() gives null, and late calls that check it do nothing.
    m_controller.reset();
    m_services.reset();
    // The overlays are owned here while they are not over the avatar.
    if (QWidget* overlay = m_progressIndicator->view(); overlay && !overlay->parent())
        delete overlay;
    // An overlay that has a parent is left to that parent, as Qt deletes children with it.
    // Deleting it here as well would destroy it twice.
    if (QWidget* overlay = m_downloadOverlay->view(); overlay && !overlay->parent())
        delete overlay;
}

LiveMentorContentView* CompanionWindowController::contentView() const
{
    // The cast is unchecked: it relies on the live view controller having made a
    // LiveMentorContentView.
    return m_controller ? static_cast<LiveMentorContentView*>(m_controller->contentView()) : nullptr;
}

void CompanionWindowController::setUpTitleBar()
{
    // Over the companion, 28 in from the left and 32 down from the top, hidden until hovered.
    QWidget* view = m_controller->view();
    // The host is what gets placed, raised and faded, and the bar simply fills it. Being a child
    // of the controller's view, it shares a parent with the content view, which titleBarFrame()
    // depends on.
    auto* host = new QWidget(view);
    host->setAttribute(Qt::WA_TranslucentBackground);
    // Its frame is measured from the top, so it stays put while the view grows.
    host->setGeometry(
        windowgeometry::toWidgetRect(windowgeometry::titleBarFrame(QSizeF(view->size())), view->height()).toRect());
    auto* bar = new MentorWindowTitleBar(host);
    bar->setGeometry(host->rect());
    // The bar belongs to the view tree and not to this object, so its callbacks hold a guarded
    // pointer that turns null when the controller is gone.
    QPointer<CompanionWindowController> self(this);
    bar->closeCompanionWindow = [self] { closeWindowController(self.data()); };
    bar->toggleWindowMode = [self] {
        if (self && self->contentView())
            self->contentView()->toggleWindowMode();
    };
    bar->resizeWindow = [self](const QSizeF& size) {
        // A null window and a window of another class both give null here, so one test covers
        // both.
        if (auto* companion = self ? dynamic_cast<MentorWindow*>(self->window()) : nullptr)
            companion->resizeTo(size);
    };
    host->raise();
    m_titleBarHost = host;
    m_titleBar = bar;
    // A fade to opacity 0 over 0 ms: the bar starts hidden without a visible transition.
    Animator::fade(host, 0, 0);
}

void CompanionWindowController::bindViews(const std::shared_ptr<MentorWindowEnvironment>& shared)
{
    LiveMentorContentView* content = contentView();
    content->delegate = this;
    QPointer<LiveMentorViewController> controller = m_controller.get();
    // Only local files can be uploaded, since the upload takes a path. Other URLs are ignored.
    content->onSelectFile = [controller](const QUrl& url) {
        if (controller && url.isLocalFile())
            controller->sharing().uploadFileForDiscussion(url.toLocalFile());
    };
    content->onRequestCallStateUpdate = [controller] {
        if (controller)
            controller->callPanel().updateCameraSelection();
    };
    // Held weakly, so the content view's callback does not keep the environment alive. Once it is
    // gone, the status is simply unknown.
    std::weak_ptr<MentorWindowEnvironment> environment = shared;
    content->remoteStatus = [environment](const QString& userId) -> std::optional<signalling::UserStatus> {
        if (auto shared = environment.lock())
            return shared->remoteStatus(userId);
        return std::nullopt;
    };
    QPointer<LiveMentorContentView> view = content;
    m_viewSubscriptions.push_back(m_controller->downloads().forcedlyShowContainerInfo.subscribe(
        [view](const bool& forced) {
            if (view)
                view->setForcedlyShowContainerInfo(forced);
        },
        platform::Delivery::immediate));
    m_viewSubscriptions.push_back(m_controller->navigationController()->userInfo.subscribe(
        [view](const std::shared_ptr<UserInfoModel>& person) {
            if (view && person)
                view->updateBottomOverlay(*person);
        },
        platform::Delivery::immediate));

    // The overlay's model follows the controller's.
    ProgressIndicatorView::Model& model = m_progressIndicator->model();
    auto& source = m_controller->downloads().progressIndicator();
    // The three subscriptions copy each value from the download controller's model into the
    // overlay's own model, so the overlay never has to know where progress comes from.
    m_viewSubscriptions.push_back(source.progress.subscribe(
        [&model](const std::optional<double>& progress) { model.progress = progress; }, platform::Delivery::immediate));
    m_viewSubscriptions.push_back(source.icon.subscribe(
        [&model](const std::optional<QImage>& icon) { model.icon = icon; }, platform::Delivery::immediate));
    m_viewSubscriptions.push_back(source.mode.subscribe(
        [&model](const ProgressIndicatorMode& mode) { model.mode = mode; }, platform::Delivery::immediate));
    // ... and so does the companion's picture.
    AvatarIconViewController& overlay = *m_downloadOverlay;
    auto& shown = m_controller->downloads().downloadOverlay();
    // The name's arrival triggers the update, and the icon is read from the source at that moment.
    m_viewSubscriptions.push_back(shown.name.subscribe(
        [&overlay, &shown](const std::optional<QString>& name) { overlay.update(shown.icon.value(), name); },
        platform::Delivery::immediate));

    m_attachmentMenuManager->onFileSelected = [controller](const QUrl& url) {
        if (controller && url.isLocalFile())
            controller->sharing().uploadFileForDiscussion(url.toLocalFile());
    };
    m_attachmentMenuManager->onCanvasSelected = [controller] {
        if (controller && controller->liveSession())
            controller->liveSession()->generateCanvas();
    };
    QPointer<AttachmentPopoverManager> attachments = m_attachmentMenuManager.data();
    m_viewSubscriptions.push_back(m_controller->isCanvasEnabled.subscribe(
        [attachments](const bool& enabled) {
            if (attachments)
                attachments->isCanvasEnabled = enabled;
        },
        platform::Delivery::immediate));
}

void CompanionWindowController::bind(platform::Published<Activity>& activity)
{
    // Dropping the old subscription first keeps repeated binds, one for each time the window is
    // shown, from piling up callbacks.
    m_dataProviderCancellables.clear();
    // Set before subscribing, because the callback reads the activity back through
    // validateUserInterfaceItem().
    m_boundActivity = &activity;
    QPointer<CompanionWindowController> self(this);
    m_dataProviderCancellables.push_back(activity.subscribe(
        [self](const Activity& value) {
            if (!self)
                return;
            // windowShouldClose() reads this flag, while the close action asks the bound activity
            // directly.
            self->m_isCloseButtonEnabled = value == Activity::idle;
            if (self->m_closeAction)
                self->m_closeAction->setEnabled(self->validateUserInterfaceItem(closeItemIdentifier));
        },
        platform::Delivery::immediate));
    if (m_titleBar)
        m_titleBar->bind(activity);
}

bool CompanionWindowController::validateUserInterfaceItem(const QString& identifier) const
{
    // Items other than the close command are not restricted here, and neither is the close command
    // before an activity is bound.
    if (identifier != closeItemIdentifier || !m_boundActivity)
        return true;
    return m_boundActivity->value() == Activity::idle;
}

void CompanionWindowController::performClose()
{
    close();
}

void CompanionWindowController::performMiniaturize()
{
    if (QWidget* own = window())
        own->showMinimized();
}

bool CompanionWindowController::windowShouldClose(QWidget* window)
{
    // X11 cannot grey out the window manager's close button: a close from it is refused while
    // the button would be disabled. Quitting closes every window and one refusal cancels it, so
    // Quit during a call did nothing: the call ends with the window instead.
    if (!m_isCloseButtonEnabled && !ApplicationLifecycle::isQuitting())
        return false;
    // When idle or quitting, the base class still has the last word.
    return MentorWindowController::windowShouldClose(window);
}

void CompanionWindowController::updateProgressIndicatorMode(WindowMode mode)
{
    if (m_controller)
        m_controller->downloads().updateProgressIndicatorMode(mode);
}

void CompanionWindowController::fadeTitleBar(bool visible, bool animated)
{
    if (m_titleBarHost) {
        // Raised on each fade, as sibling views added or raised later would otherwise cover the
        // bar.
        m_titleBarHost->raise();
        Animator::fade(m_titleBarHost, visible ? 1 : 0, animated ? titleBarFadeMs : 0);
    }
}

bool CompanionWindowController::titleBarContains(const QPoint& point) const
{
    // The point is in the content view's coordinates, like the frame. With no usable title bar the
    // frame is empty and contains no point.
    return titleBarFrame().contains(point);
}

QRect CompanionWindowController::titleBarFrame() const
{
    LiveMentorContentView* content = contentView();
    if (!m_titleBarHost || !content || content->parentWidget() != m_titleBarHost->parentWidget())
        return {};
    // Host and content are siblings, so subtracting the content's position turns the shared
    // parent's coordinates into the content's. With the host at (28, 32) and the content at (10,
    // 0), the frame starts at (18, 32).
    return m_titleBarHost->geometry().translated(-content->pos());
}

bool CompanionWindowController::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == window()) {
        if (event->type() == QEvent::KeyPress) {
            auto* key = static_cast<QKeyEvent*>(event);
            LiveMentorContentView* content = contentView();
            // Escape is consumed only when there is a larger mode to leave. In compact mode it
            // passes on to the base class.
            if (key->key() == Qt::Key_Escape && content && content->windowDisplayMode() != WindowMode::compact) {
                content->toggleWindowMode();
                return true;
            }
        } else if (event->type() == QEvent::Show && m_controller) {
            // Bound anew every time the window is put on screen.
            bind(m_controller->menuDataProvider()->publishedActivity);
        }
    }
    return MentorWindowController::eventFilter(watched, event);
}

} // namespace kalvo
