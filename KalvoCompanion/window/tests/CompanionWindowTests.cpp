#include "KalvoCompanion/account/backend/MentorAPIManager.h"
#include "KalvoCompanion/app/ProgramCompanionWindowServices.h"
#include "KalvoCompanion/application/AppDelegate.h"
#include "KalvoCompanion/application/MainMenu.h"
#include "KalvoCompanion/audio/AudioFormats.h"
#include "KalvoCompanion/avatar/tests/LipSyncCacheFixture.h"
#include "KalvoCompanion/lists/CompanionMenuView.h"
#include "KalvoCompanion/shell/Alert.h"
#include "KalvoCompanion/shell/UserDefaultsHandler.h"
#include "KalvoCompanion/window/CompanionWindow.h"
#include "KalvoCompanion/window/CompanionWindowController.h"
#include "KalvoCompanion/window/LiveMentorContentView.h"
#include "KalvoCompanion/window/TextOutputWindowController.h"
#include "KalvoCompanion/window/views/Animator.h"
#include "KalvoCompanion/window/views/AvatarIconView.h"
#include "KalvoCompanion/window/views/CompanionButtonsController.h"
#include "KalvoCompanion/window/views/CompanionButtonsView.h"
#include "KalvoCompanion/window/views/CompanionPanelView.h"
#include "KalvoCompanion/window/views/DragAndDropView.h"
#include "KalvoCompanion/window/views/MentorWindowTitleBar.h"
#include "KalvoCompanion/window/views/ProgressIndicatorView.h"
#include "KalvoCompanion/window/views/WindowGeometry.h"
#include "platform/core/UserDefaults.h"
#include "testing/CoroutineRunner.h"
#include "testing/WaitChecks.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QDragEnterEvent>
#include <QFile>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLayout>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QMouseEvent>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include <xcb/xcb.h>

namespace {

using namespace kalvo;
using testing_support::waitUntil;

QMessageBox* openBox()
{
    for (auto* widget : QApplication::topLevelWidgets()) {
        if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible())
            return box;
    }
    return nullptr;
}

TEST(CompanionWindow, AlertsOpenOnTheAlertWindowAndHoldTheWindowsInputMeanwhile)
{
    CompanionWindow::installAlertHosting();
    CompanionWindow window;
    auto* layout = new QVBoxLayout(&window);
    auto* button = new QPushButton(QStringLiteral("Call"), &window);
    layout->addWidget(button);
    window.resize(240, 240);
    window.show();
    ASSERT_TRUE(waitUntil([&] { return window.isVisible(); }));
    int clicks = 0;
    QObject::connect(button, &QPushButton::clicked, [&] { ++clicks; });
    auto click = [&] {
        const QPoint centre = button->rect().center();
        QMouseEvent press(QEvent::MouseButtonPress, centre, button->mapToGlobal(centre), Qt::LeftButton, Qt::LeftButton,
            Qt::NoModifier);
        QMouseEvent release(QEvent::MouseButtonRelease, centre, button->mapToGlobal(centre), Qt::LeftButton,
            Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(button, &press);
        QApplication::sendEvent(button, &release);
    };

    QTemporaryDir folder;
    platform::UserDefaults store { folder.filePath(QStringLiteral("defaults.json")) };
    Alert alert;
    alert.messageText = QStringLiteral("Disconnected from service.");
    alert.buttons = { QStringLiteral("Reconnect") };
    std::optional<int> response;
    alert.present(
        &window, true, [&](int value) { response = value; }, store);
    ASSERT_TRUE(waitUntil([] { return openBox() != nullptr; }));
    EXPECT_EQ(openBox()->parentWidget(), window.alertWindow());
    EXPECT_TRUE(window.ignoresEvents());
    click();
    EXPECT_EQ(clicks, 0);

    openBox()->buttons().front()->click();
    ASSERT_TRUE(waitUntil([&] { return response.has_value(); }));
    EXPECT_EQ(*response, alertFirstButtonReturn);
    EXPECT_FALSE(window.ignoresEvents());
    click();
    EXPECT_EQ(clicks, 1);
    Alert::setSheetHostResolver({});
}

TEST(TextOutputWindow, ShowsTheStreamedTextAndTellsWhenClosed)
{
    auto output = TextOutputWindowController::show(QStringLiteral("Space Travel"));
    auto* controller = static_cast<TextOutputWindowController*>(output.get());
    ASSERT_TRUE(waitUntil([&] { return controller->window()->isVisible(); }));
    EXPECT_EQ(controller->window()->windowTitle(), "Space Travel");
    int closed = 0;
    output->setOnClose([&] { ++closed; });
    output->setDisableControls(true);
    output->setText(QStringLiteral("# Rockets"));
    output->setText(output->text() + QStringLiteral(" go up"));
    EXPECT_EQ(output->text(), "# Rockets go up");
    EXPECT_TRUE(output->disableControls());
    output->setDisableControls(false);
    EXPECT_FALSE(output->disableControls());

    controller->window()->close();
    EXPECT_EQ(closed, 1);
    ASSERT_TRUE(waitUntil([&] { return controller->window() == nullptr; }));
    // A window that is gone keeps answering, with nothing.
    output->setText(QStringLiteral("late"));
    EXPECT_EQ(output->text(), QString());
}

} // namespace

namespace {

TEST(CompanionWindowController, ShowsTheCurrentCompanionAndStartsIdle)
{
    using namespace kalvo;
    CompanionWindowController windowController(
        std::make_unique<ProgramCompanionWindowServices>(ProgramWindowEnvironment::Dependencies {}));
    auto* controller = dynamic_cast<LiveMentorViewController*>(windowController.mentorViewController());
    ASSERT_NE(controller, nullptr);
    ASSERT_NE(windowController.window(), nullptr);
    EXPECT_NE(dynamic_cast<MentorWindow*>(windowController.window()), nullptr);
    EXPECT_EQ(controller->contentView()->window(), windowController.window());

    Mentor details;
    details.mentorId = QStringLiteral("m-9");
    MentorAPIManager::shared().currentMentor = std::make_shared<MentorInfo>(details);
    ASSERT_TRUE(testing_support::waitUntil([&] { return controller->mentor() != nullptr; }));
    EXPECT_EQ(controller->mentor()->id(), "m-9");
    EXPECT_EQ(controller->activity(), MentorViewController::Activity::idle);
    MentorAPIManager::shared().currentMentor = nullptr;
}

} // namespace

namespace {

// The real player inside the companion window: nothing to loop until the companion's frames are
// prepared, then its idle loop, and the live session's speech reaches the player.
TEST(CompanionWindowController, LoopsTheCompanionsFramesOnceItsCacheIsThereAndFeedsItSpeech)
{
    using namespace kalvo;
    QTemporaryDir caches;
    qputenv("XDG_CACHE_HOME", caches.path().toUtf8());
    CompanionWindowController windowController(
        std::make_unique<ProgramCompanionWindowServices>(ProgramWindowEnvironment::Dependencies {}));
    auto* controller = dynamic_cast<LiveMentorViewController*>(windowController.mentorViewController());
    ASSERT_NE(controller, nullptr);
    auto* content = dynamic_cast<LiveMentorContentView*>(controller->contentView());
    ASSERT_NE(content, nullptr);
    windowController.window()->show();

    Mentor details;
    details.mentorId = QStringLiteral("m-7");
    controller->showMentor(std::make_shared<MentorInfo>(details));
    AvatarPlayerView& view = content->playerView();
    EXPECT_EQ(view.parentWidget(), content->playerContainerView());
    EXPECT_EQ(view.size(), content->playerContainerView()->size());
    EXPECT_TRUE(view.isPaused());
    EXPECT_EQ(view.cache(), nullptr);

    const QString directory = QStringLiteral("00000000000000000000000000000a07");
    auto created = AvatarCache::create(directory);
    ASSERT_TRUE(created.ok());
    testing_support::writeLipSyncCache(created.value()->cacheURL, 4);
    auto cache = AvatarCache::create(directory);
    ASSERT_TRUE(cache.ok() && cache.value()->isValid());
    controller->downloadDidFinish(
        std::make_shared<MentorInfo>(details, cache.value(), std::nullopt, false, std::nullopt));
    EXPECT_FALSE(view.isPaused());
    ASSERT_TRUE(testing_support::waitUntil([&] { return view.player().state().currentFrameIndex >= 2; }));
    EXPECT_TRUE(testing_support::waitUntil(
        [&] { return testing_support::avatarFrameNumber(view.outputView()->texture().scaled(200, 150)) >= 0; }));

    AvatarPlayback* playback = content->liveSession().playerView;
    ASSERT_NE(playback, nullptr);
    EXPECT_TRUE(playback->hasCache());
    const auto speech = testing_support::speechSamples(3200);
    platform::PcmBuffer buffer(lipSyncAudioFormat(), int(speech.size()));
    std::copy(speech.begin(), speech.end(), buffer.floatData(0));
    buffer.setFrameLength(int(speech.size()));
    playback->appendAudio(buffer);
    view.player().settle();
    EXPECT_GE(view.player().state().bufferEnd, 3200);

    playback->pause();
    EXPECT_TRUE(view.isPaused());
    playback->resume();
    EXPECT_FALSE(view.isPaused());
    qunsetenv("XDG_CACHE_HOME");
}

} // namespace

namespace {

using namespace kalvo;

// The window follows a drag (and remembers where it was left); a companion with frames slides in.
TEST(CompanionWindowController, DragsTheWindowAndSlidesTheNextCompanionIn)
{
    QTemporaryDir caches;
    qputenv("XDG_CACHE_HOME", caches.path().toUtf8());
    CompanionWindowController windowController(
        std::make_unique<ProgramCompanionWindowServices>(ProgramWindowEnvironment::Dependencies {}));
    auto* controller = dynamic_cast<LiveMentorViewController*>(windowController.mentorViewController());
    auto* content = dynamic_cast<LiveMentorContentView*>(controller->contentView());
    QWidget* window = windowController.window();
    window->move(100, 100);
    window->show();
    ASSERT_TRUE(waitUntil([&] { return window->isVisible() && window->pos() == QPoint(100, 100); }));

    QWidget* view = controller->view();
    auto send = [&](QEvent::Type type, QPoint local, Qt::MouseButtons buttons) {
        QMouseEvent event(
            type, QPointF(local), QPointF(view->mapToGlobal(local)), Qt::LeftButton, buttons, Qt::NoModifier);
        QCoreApplication::sendEvent(view, &event);
    };
    send(QEvent::MouseButtonPress, { 20, 20 }, Qt::LeftButton);
    send(QEvent::MouseMove, { 50, 35 }, Qt::LeftButton);
    send(QEvent::MouseButtonRelease, { 50, 35 }, Qt::NoButton);
    EXPECT_EQ(window->pos(), QPoint(130, 115));
    EXPECT_EQ(
        UserDefaultsHandler::shared().circularWindowLastPosition.wrappedValue(), (std::vector<double> { 130, 115 }));
    // In the 3D display the window stays where the display puts it.
    content->windowDisplayMode = WindowMode::external;
    send(QEvent::MouseButtonPress, { 20, 20 }, Qt::LeftButton);
    send(QEvent::MouseMove, { 60, 60 }, Qt::LeftButton);
    EXPECT_EQ(window->pos(), QPoint(130, 115));
    content->windowDisplayMode = WindowMode::compact;

    auto prepared = [](const QString& id, const QString& directory) {
        auto cache = AvatarCache::create(directory).value();
        testing_support::writeLipSyncCache(cache->cacheURL, 4);
        cache = AvatarCache::create(directory).value();
        cache->preparationState = AvatarCache::PreparationState::finished;
        Mentor details;
        details.mentorId = id;
        return std::make_shared<MentorInfo>(details, cache, std::nullopt, false, std::nullopt);
    };
    controller->showMentor(prepared("m-1", "00000000000000000000000000000b01"));
    QPointer<AvatarPlayerView> first = &content->playerView();
    EXPECT_FALSE(first->isPaused());
    controller->mentorChangeAnimationDirection = MentorViewController::AnimationDirection::forward;
    controller->showMentor(prepared("m-2", "00000000000000000000000000000b02"), true);
    ASSERT_TRUE(controller->isMentorChangeAnimationInProgress);
    auto players = content->playerContainerView()->findChildren<AvatarPlayerView*>(Qt::FindDirectChildrenOnly);
    ASSERT_EQ(players.size(), 2);
    AvatarPlayerView* second = players[0] == first ? players[1] : players[0];
    EXPECT_EQ(second->x(), first->width()) << "the next companion comes in from the right";
    ASSERT_TRUE(waitUntil([&] { return !controller->isMentorChangeAnimationInProgress; }));
    EXPECT_EQ(&content->playerView(), second);
    EXPECT_EQ(second->pos(), QPoint(0, 0));
    EXPECT_FALSE(second->isPaused());
    EXPECT_TRUE(waitUntil([&] { return first.isNull(); })) << "the old player goes";
    qunsetenv("XDG_CACHE_HOME");
}

} // namespace

// The window's modes, hovering, dragging, drops and the gallery of the three layouts.
namespace {

using namespace kalvo;
using Activity = MentorViewController::Activity;

bool onX11()
{
    return QGuiApplication::platformName() == QLatin1String("xcb");
}

void xdotool(const QStringList& arguments)
{
    QProcess::execute(QStringLiteral("xdotool"), arguments);
}

QSize expandedSize()
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    return windowgeometry::windowSize(WindowMode::expanded,
        windowgeometry::MainScreen { QRectF(screen->geometry()), QRectF(screen->availableGeometry()) })
        .toSize();
}

// The window manager's aspect hint of the window (min aspect numerator and denominator).
std::optional<QSize> aspectHint(QWidget* window)
{
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !window->windowHandle())
        return std::nullopt;
    const auto cookie = xcb_get_property(x11->connection(), 0, xcb_window_t(window->windowHandle()->winId()),
        XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 0, 18);
    xcb_get_property_reply_t* reply = xcb_get_property_reply(x11->connection(), cookie, nullptr);
    if (!reply)
        return std::nullopt;
    std::optional<QSize> aspect;
    if (xcb_get_property_value_length(reply) >= 18 * 4) {
        const auto* words = static_cast<const uint32_t*>(xcb_get_property_value(reply));
        if (words[0] & (1u << 7))
            aspect = QSize(int(words[11]), int(words[12]));
    }
    free(reply);
    return aspect;
}

QImage shoot(QWidget* widget, const QString& name)
{
    const QString directory = QStringLiteral(KALVO_GALLERY_DIR) + QStringLiteral("/companion-window");
    QDir().mkpath(directory);
    QImage image = widget->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    image.save(directory + QLatin1Char('/') + name + QStringLiteral(".png"));
    return image;
}

// Share of the pixels in `area` for which `test` holds.
double share(const QImage& image, const QRect& area, const std::function<bool(QColor)>& test)
{
    int hits = 0;
    int total = 0;
    const qreal ratio = image.devicePixelRatio();
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            ++total;
            if (test(image.pixelColor(int(x * ratio), int(y * ratio))))
                ++hits;
        }
    return total ? double(hits) / total : 0;
}

bool isWhite(QColor c)
{
    return c.alpha() > 200 && c.red() > 200 && c.green() > 200 && c.blue() > 200;
}

struct ShownWindow {
    QTemporaryDir caches;
    std::unique_ptr<CompanionWindowController> controller;
    LiveMentorViewController* viewController = nullptr;
    LiveMentorContentView* content = nullptr;
    QWidget* window = nullptr;

    explicit ShownWindow(std::optional<QPoint> at = QPoint(100, 100))
    {
        qputenv("XDG_CACHE_HOME", caches.path().toUtf8());
        controller = std::make_unique<CompanionWindowController>(
            std::make_unique<ProgramCompanionWindowServices>(ProgramWindowEnvironment::Dependencies {}));
        viewController = dynamic_cast<LiveMentorViewController*>(controller->mentorViewController());
        content = controller->contentView();
        window = controller->window();
        if (at)
            window->move(*at);
        window->show();
        EXPECT_TRUE(waitUntil([&] { return window->isVisible() && (!at || window->pos() == *at); }));
    }
    ~ShownWindow()
    {
        controller.reset();
        qunsetenv("XDG_CACHE_HOME");
    }
};

TEST(CompanionWindowModes, ExpandAndCompactRestyleResizeAndComeBackToTheSameOrigin)
{
    ShownWindow shown;
    QWidget* window = shown.window;
    LiveMentorContentView* content = shown.content;
    EXPECT_EQ(window->size(), QSize(420, 420));
    EXPECT_TRUE(window->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(window->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(window->minimumSize(), QSize(420, 420));
    if (onX11()) {
        EXPECT_TRUE(waitUntil([&] { return aspectHint(window) == QSize(1, 1); }));
    }
    ASSERT_NE(content->containerInfoView(), nullptr);
    EXPECT_EQ(content->playerContainerView()->geometry(), QRect(110, 110, 200, 200));
    if (onX11() && !CompanionWindow::hasCompositor()) {
        // Without a compositor the window is cut to the circle and the panel box.
        EXPECT_TRUE(window->mask().contains(QPoint(210, 210)));
        EXPECT_TRUE(window->mask().contains(QPoint(50, 400)));
        EXPECT_FALSE(window->mask().contains(QPoint(112, 112)));
        EXPECT_FALSE(window->mask().contains(QPoint(5, 5)));
    }
    EXPECT_EQ(content->containerInfoView()->geometry(), QRect(40, 314, 340, 102));

    // A double click on the avatar expands the window.
    QWidget* view = shown.viewController->view();
    const QPoint avatar(210, 210);
    QMouseEvent doubleClick(QEvent::MouseButtonDblClick, QPointF(avatar), QPointF(view->mapToGlobal(avatar)),
        Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(view, &doubleClick);
    EXPECT_EQ(content->windowDisplayMode(), WindowMode::expanded);
    ASSERT_TRUE(waitUntil([&] { return window->isVisible() && window->size() == expandedSize(); }));
    EXPECT_FALSE(window->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_FALSE(window->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(window->minimumSize(), QSize(800, 450));
    if (onX11()) {
        EXPECT_TRUE(waitUntil([&] { return aspectHint(window) == QSize(16, 9); }));
    }
    EXPECT_EQ(content->windowPosition(), QPointF(100, 100));
    EXPECT_TRUE(window->mask().isEmpty());
    EXPECT_EQ(content->containerInfoView(), nullptr);
    ASSERT_NE(content->captionBar(), nullptr);
    EXPECT_EQ(content->captionBar()->geometry(), QRect(0, content->height() - 100, content->width(), 100));
    EXPECT_EQ(content->playerContainerView()->geometry(), content->rect());
    ASSERT_NE(content->modeButton(), nullptr);
    EXPECT_EQ(content->modeButton()->geometry().topRight(), QPoint(content->width() - 25 - 1, 30));
    EXPECT_EQ(shown.viewController->progressIndicator().mode.value(), ProgressIndicatorMode::compact());
    EXPECT_FALSE(shown.controller->titleBarHost()->isVisible());

    // Escape returns to compact, where the window was before.
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &escape);
    EXPECT_EQ(content->windowDisplayMode(), WindowMode::compact);
    ASSERT_TRUE(waitUntil([&] { return window->isVisible() && window->size() == QSize(420, 420); }));
    EXPECT_TRUE(waitUntil([&] { return window->pos() == QPoint(100, 100); }));
    EXPECT_TRUE(window->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(shown.viewController->progressIndicator().mode.value(), ProgressIndicatorMode::expanded());
    // Escape in compact mode is left to the window.
    QKeyEvent again(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &again);
    EXPECT_EQ(content->windowDisplayMode(), WindowMode::compact);

    // The title bar's maximise ends expanded at the expanded size.
    shown.controller->titleBar()->onMaximize();
    EXPECT_EQ(content->windowDisplayMode(), WindowMode::expanded);
    ASSERT_TRUE(waitUntil([&] { return window->size() == expandedSize(); }));

    // The 3D display keeps the window as it is; toggling from there goes to compact.
    content->windowDisplayMode = WindowMode::external;
    EXPECT_FALSE(window->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_EQ(content->captionBar(), nullptr);
    content->toggleWindowMode();
    EXPECT_EQ(content->windowDisplayMode(), WindowMode::compact);
    EXPECT_TRUE(waitUntil([&] { return window->size() == QSize(420, 420); }));
}

TEST(CompanionWindowModes, HoverShowsThePanelAndTitleBarOnlyOverTheCircle)
{
    ShownWindow shown;
    LiveMentorContentView* content = shown.content;
    QWidget* box = content->containerInfoView();
    QWidget* titleBar = shown.controller->titleBarHost();
    ASSERT_TRUE(waitUntil([&] { return box->isHidden(); })) << "the box starts faded out";
    int dismissed = 0;
    content->onDismissInfoView = [&] { ++dismissed; };

    // The transparent corner of the avatar's square does not count.
    content->updateHover(QPoint(115, 115));
    EXPECT_FALSE(content->isHoveringOverRelevantView());
    content->updateHover(QPoint(210, 210));
    EXPECT_TRUE(content->isHoveringOverRelevantView());
    EXPECT_TRUE(waitUntil([&] { return Animator::alpha(box) == 1 && Animator::alpha(titleBar) == 1; }));
    // The title bar and the box keep the controls up.
    content->updateHover(QPoint(40, 60));
    EXPECT_TRUE(content->isHoveringOverRelevantView());

    // While the status menu is open the controls stay; closing it with the pointer outside hides them.
    CompanionButtonsController& buttons = *shown.controller->buttons();
    buttons.isStatusMenuShown = true;
    content->updateHover(QPoint(5, 5));
    EXPECT_FALSE(content->isHoveringOverRelevantView());
    EXPECT_EQ(Animator::alpha(box), 1);
    if (onX11())
        xdotool({ QStringLiteral("mousemove"), QStringLiteral("1500"), QStringLiteral("900") });
    QCursor::setPos(1500, 900);
    buttons.isStatusMenuShown = false;
    EXPECT_TRUE(waitUntil([&] { return box->isHidden() && titleBar->isHidden(); }));
    EXPECT_GE(dismissed, 1);

    // While a download runs the box stays, whatever the pointer does.
    shown.viewController->showDownloadProgress();
    EXPECT_TRUE(content->forcedlyShowContainerInfo());
    EXPECT_TRUE(waitUntil([&] { return Animator::alpha(box) == 1; }));
    content->updateHover(QPoint(210, 210));
    content->updateHover(QPoint(5, 5));
    QTest::qWait(400);
    EXPECT_EQ(Animator::alpha(box), 1);
    // ... and the progress overlay covers the avatar's circle, over the companion's picture
    // (no frames play yet); both follow the avatar into the expanded window.
    QWidget* container = content->playerContainerView();
    auto* overlay = container->findChild<ProgressIndicatorView*>();
    auto* picture = container->findChild<AvatarIconView*>();
    ASSERT_NE(overlay, nullptr);
    ASSERT_NE(picture, nullptr);
    EXPECT_LT(container->children().indexOf(picture), container->children().indexOf(overlay));
    shown.viewController->downloadOverlay().name = QStringLiteral("Ada Lovelace");
    EXPECT_EQ(picture->shownInitials(), "AL");
    for (QWidget* part : { static_cast<QWidget*>(overlay), static_cast<QWidget*>(picture) }) {
        EXPECT_EQ(part->geometry(), container->rect());
        EXPECT_TRUE(part->mask().contains(QPoint(100, 100)));
        EXPECT_FALSE(part->mask().contains(QPoint(3, 3))) << "cut to the circle";
    }
    content->toggleWindowMode();
    EXPECT_TRUE(waitUntil([&] { return container->size() == content->size() && content->width() > 420; }));
    for (QWidget* part : { static_cast<QWidget*>(overlay), static_cast<QWidget*>(picture) }) {
        EXPECT_EQ(part->geometry(), container->rect());
        EXPECT_TRUE(part->mask().isEmpty());
    }
    content->toggleWindowMode();
    EXPECT_TRUE(waitUntil([&] { return container->size() == QSize(200, 200); }));
    box = content->containerInfoView(); // the layout made a new one
    shown.viewController->hideDownloadProgress();
    EXPECT_FALSE(content->forcedlyShowContainerInfo());
    EXPECT_EQ(container->findChild<ProgressIndicatorView*>(), nullptr);
    EXPECT_EQ(container->findChild<AvatarIconView*>(), nullptr);

    // A newly shown companion's box is up for a while, unless the pointer is on the companion.
    content->showContainerInfoTemporarily();
    EXPECT_TRUE(waitUntil([&] { return content->isTitleDisplayTimerActive(); }));
    EXPECT_EQ(Animator::alpha(box), 1);
    content->updateHover(QPoint(210, 210));
    EXPECT_FALSE(content->isTitleDisplayTimerActive());

    // The real pointer reaches the hover logic too.
    if (onX11()) {
        content->updateHover(QPoint(5, 5));
        const QPoint centre = content->mapToGlobal(QPoint(210, 210));
        xdotool({ QStringLiteral("mousemove"), QString::number(centre.x()), QString::number(centre.y()) });
        EXPECT_TRUE(waitUntil([&] { return content->isHoveringOverRelevantView(); }));
    }
}

// Counts the paints a widget gets.
class PaintCounter : public QObject {
public:
    explicit PaintCounter(QWidget* widget)
        : QObject(widget)
    {
        widget->installEventFilter(this);
    }
    int paints = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

// What the X server shows of a widget: the pixels last flushed to the screen (grab() would paint
// the widget afresh and hide what the screen really shows).
QImage onScreen(QWidget* widget)
{
    const QPoint origin = widget->mapToGlobal(QPoint(0, 0));
    return widget->screen()->grabWindow(0, origin.x(), origin.y(), widget->width(), widget->height()).toImage();
}

// Pointer moves over the title bar's buttons (the real pointer, so the real enter, move and leave
// events): each button repaints as it is entered and every symbol stays on the screen, while
// idle and during a call (close disabled).
TEST(CompanionWindowModes, TitleBarButtonsStayDrawnWhileThePointerPassesOverThem)
{
    if (!onX11())
        GTEST_SKIP() << "needs an X server";
    ShownWindow shown;
    MentorWindowTitleBar* bar = shown.controller->titleBar();
    QWidget* host = shown.controller->titleBarHost();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(shown.window));
    const std::array<QAbstractButton*, 3> buttons { bar->closeButton(), bar->minimizeButton(), bar->maximizeButton() };
    std::vector<PaintCounter*> counters;
    for (QAbstractButton* button : buttons)
        counters.push_back(new PaintCounter(button));
    // The symbols are a grey disc with a white glyph; where one is gone the window's transparent
    // (black, without a compositor) pixels show.
    auto symbolShown = [&](QAbstractButton* button) {
        const double drawn = share(onScreen(button), button->rect(), [](QColor c) {
            return std::max({ c.red(), c.green(), c.blue() }) >= 20;
        });
        return drawn > 0.2;
    };
    auto passOver = [&](const char* when) {
        QTest::mouseMove(shown.window, QPoint(210, 210));
        SCOPED_TRACE(when);
        ASSERT_TRUE_SOON(Animator::alpha(host) == 1);
        ASSERT_TRUE_SOON(std::all_of(buttons.begin(), buttons.end(), symbolShown));
        for (size_t i = 0; i < buttons.size(); ++i) {
            QAbstractButton* button = buttons[i];
            SCOPED_TRACE(i);
            const int paints = counters[i]->paints;
            QTest::mouseMove(button, button->rect().center());
            ASSERT_TRUE_SOON(button->underMouse());
            if (button->isEnabled()) {
                ASSERT_TRUE_SOON(counters[i]->paints > paints);
            }
            // A paint reaches the screen in the same pass: what is there now stays.
            for (size_t j = 0; j < buttons.size(); ++j)
                EXPECT_TRUE(symbolShown(buttons[j])) << when << ": button " << j << " after passing over " << i;
        }
        QTest::mouseMove(shown.window, QPoint(210, 210));
        ASSERT_TRUE_SOON(!buttons.back()->underMouse());
        for (size_t j = 0; j < buttons.size(); ++j)
            EXPECT_TRUE(symbolShown(buttons[j])) << when << ": button " << j << " after leaving";
        shoot(shown.window, QStringLiteral("title-bar-") + QLatin1String(when));
    };
    passOver("idle");

    platform::Published<Activity> activity { Activity::talkingToUser };
    shown.controller->bind(activity);
    ASSERT_TRUE_SOON(!bar->closeButton()->isEnabled());
    passOver("call");
    shown.controller->bind(shown.viewController->menuDataProvider()->publishedActivity);
}

// The program's menu bar joins the window when it shows decorated; back in compact mode the
// window looks exactly as it did before it was expanded.
TEST(CompanionWindowModes, CompactAfterExpandingLooksAsBefore)
{
    AppDelegate delegate({}, UserDefaultsHandler::shared());
    MainMenu menu(
        delegate, [] { return true; }, [] {});
    menu.installInWindows();
    ShownWindow shown;
    QWidget* window = shown.window;
    LiveMentorContentView* content = shown.content;
    QCursor::setPos(window->geometry().bottomRight() + QPoint(300, 300));
    auto settled = [&] {
        return window->size() == QSize(420, 420) && window->pos() == QPoint(100, 100)
            && content->mapTo(window, QPoint(0, 0)) == QPoint(0, 0) && !content->isHoveringOverRelevantView()
            && content->containerInfoView() && content->containerInfoView()->isHidden()
            && shown.controller->titleBarHost()->isHidden();
    };
    ASSERT_TRUE_SOON(settled());
    ASSERT_EQ(window->layout()->menuBar(), nullptr) << "no menu bar in the frameless window";
    const QImage before = shoot(window, QStringLiteral("compact-before-expanding"));

    content->toggleWindowMode();
    ASSERT_TRUE_SOON(window->size() == expandedSize() && window->isVisible());
    ASSERT_TRUE_SOON(window->layout()->menuBar() && window->layout()->menuBar()->isVisible());
    content->toggleWindowMode();
    ASSERT_TRUE_SOON(settled() && window->isVisible());
    EXPECT_EQ(content->geometry(), window->rect());
    EXPECT_EQ(content->containerInfoView()->geometry(), QRect(40, 314, 340, 102)) << "the panel box where it was";
    const QImage after = shoot(window, QStringLiteral("compact-after-expanding"));
    ASSERT_EQ(after.size(), before.size());
    int differing = 0;
    for (int y = 0; y < before.height(); ++y)
        for (int x = 0; x < before.width(); ++x)
            differing += before.pixel(x, y) != after.pixel(x, y);
    EXPECT_EQ(differing, 0) << "pixels differ after expanding and collapsing";

    // Expanded again, the menu bar is back above the companion.
    content->toggleWindowMode();
    ASSERT_TRUE_SOON(window->size() == expandedSize());
    ASSERT_TRUE_SOON(window->layout()->menuBar()->isVisible());
    EXPECT_EQ(content->mapTo(window, QPoint(0, 0)).y(), window->layout()->menuBar()->height());
}

// The profile menu opened from the compact window near the bottom of the screen, and from the
// caption bar of the expanded window, lies wholly on the screen.
TEST(CompanionWindowModes, ProfilePopoverStaysOnTheScreenInBothModes)
{
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    const QPoint low(available.center().x() - 210, available.bottom() + 1 - 420);
    ShownWindow shown(low);
    LiveMentorContentView* content = shown.content;
    auto openFrom = [&](CompanionButtonsView* row, const char* where) {
        SCOPED_TRACE(where);
        ASSERT_NE(row, nullptr);
        auto* status = dynamic_cast<CompanionStatusProfileViewButton*>(row->statusProfileViewButton());
        ASSERT_NE(status, nullptr) << where;
        ASSERT_TRUE_SOON(status->isVisible() && status->statusButton()->isVisible());
        QTest::mouseClick(status->statusButton(), Qt::LeftButton);
        ASSERT_TRUE_SOON(status->popover()->isVisible());
        const QRect popover = status->popover()->frameGeometry();
        EXPECT_TRUE(available.contains(popover)) << where << ": popover " << popover.y() << ".." << popover.bottom()
                                                 << " on " << available.y() << ".." << available.bottom();
        EXPECT_FALSE(popover.intersects(QRect(status->mapToGlobal(QPoint(0, 0)), status->size())))
            << where << ": beside the button";
        status->popover()->hide();
        ASSERT_TRUE_SOON(!status->popover()->isVisible());
    };

    // Compact: the panel shows while the pointer is over the companion.
    QTest::mouseMove(shown.window, QPoint(210, 210));
    ASSERT_TRUE_SOON(content->panelView() && Animator::alpha(content->containerInfoView()) == 1);
    openFrom(content->panelView()->buttonsView(), "compact");

    // Expanded: the caption bar along the bottom of the screen.
    content->toggleWindowMode();
    ASSERT_TRUE_SOON(shown.window->size() == expandedSize() && content->captionBar());
    openFrom(content->captionBar()->findChild<CompanionButtonsView*>(QStringLiteral("captionButtons")), "expanded");
}

TEST(CompanionWindowModes, CloseIsRefusedWhileTheCompanionIsBusy)
{
    ShownWindow shown;
    CompanionWindowController& controller = *shown.controller;
    EXPECT_TRUE(controller.closeAction()->isEnabled());
    EXPECT_TRUE(controller.validateUserInterfaceItem(QStringLiteral("SomethingElse")));
    platform::Published<Activity> activity { Activity::talkingToMentor };
    controller.bind(activity);
    for (Activity value : { Activity::talkingToMentor, Activity::initiatingCall, Activity::preparingCall,
             Activity::talkingToUser, Activity::finishingCall, Activity::idle }) {
        activity = value;
        const bool idle = value == Activity::idle;
        EXPECT_EQ(controller.closeAction()->isEnabled(), idle) << int(value);
        EXPECT_EQ(controller.validateUserInterfaceItem(QStringLiteral("FileCloseMenuItemIdentifier")), idle);
        EXPECT_EQ(controller.windowShouldClose(shown.window), idle);
        EXPECT_TRUE(controller.validateUserInterfaceItem(QStringLiteral("SomethingElse")));
    }
    controller.bind(shown.viewController->menuDataProvider()->publishedActivity);
}

TEST(CompanionWindowModes, PanelPlusOpensTheAttachmentsPopover)
{
    ShownWindow shown;
    AttachmentPopoverManager* attachments = shown.controller->attachmentMenuManager();
    MentorWindowEnvironment& environment = shown.viewController->environment();
    environment.showAttachmentsPopover(shown.content, Activity::talkingToMentor);
    EXPECT_TRUE(attachments->isShown());
    ASSERT_NE(attachments->contentView()->uploadRow(), nullptr);
    EXPECT_EQ(attachments->allowedContentTypes(), (QStringList { "image/*", "application/pdf" }));
    // The canvas entry follows the controller.
    shown.viewController->isCanvasEnabled = false;
    EXPECT_FALSE(attachments->contentView()->canvasRow()->isEnabled());
    shown.viewController->isCanvasEnabled = true;
    EXPECT_TRUE(attachments->contentView()->canvasRow()->isEnabled());
    environment.closeAttachmentsPopover();
    EXPECT_TRUE(waitUntil([&] { return !attachments->isShown(); }));
}

TEST(CompanionWindowModes, DraggedWindowReopensWhereItWasLeft)
{
    if (!onX11())
        GTEST_SKIP() << "needs an X server";
    {
        ShownWindow shown(QPoint(300, 200));
        const QPoint from = shown.window->mapToGlobal(QPoint(210, 150));
        xdotool({ QStringLiteral("mousemove"), QString::number(from.x()), QString::number(from.y()),
            QStringLiteral("mousedown"), QStringLiteral("1") });
        for (int step = 1; step <= 4; ++step) {
            xdotool({ QStringLiteral("mousemove"), QString::number(from.x() + 30 * step),
                QString::number(from.y() + 20 * step) });
            QTest::qWait(30);
        }
        xdotool({ QStringLiteral("mouseup"), QStringLiteral("1") });
        ASSERT_TRUE(waitUntil([&] { return shown.window->pos() == QPoint(420, 280); })) << shown.window->pos().x();
    }
    // A new window starts where the last one was left.
    ShownWindow reopened(std::nullopt);
    EXPECT_TRUE(waitUntil([&] { return reopened.window->pos() == QPoint(420, 280); }));
}

TEST(CompanionWindowModes, DroppedFileIsOfferedForUpload)
{
    ShownWindow shown;
    LiveMentorContentView* content = shown.content;
    QTemporaryDir folder;
    auto file = [&](const QString& name) {
        QFile out(folder.filePath(name));
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        out.write("x");
        return QUrl::fromLocalFile(out.fileName());
    };
    const QUrl text = file(QStringLiteral("notes.txt"));
    const QUrl photo = file(QStringLiteral("photo.png"));
    const QUrl paper = file(QStringLiteral("paper.pdf"));
    ASSERT_TRUE(content->onSelectFile) << "the window offers dropped files for upload";
    std::vector<QUrl> offered;
    auto upload = content->onSelectFile;
    content->onSelectFile = [&](const QUrl& url) {
        offered.push_back(url);
        upload(url);
    };

    auto drag = [&](const QList<QUrl>& urls) {
        QMimeData data;
        data.setUrls(urls);
        const QPointF avatar(210, 210);
        QDragEnterEvent enter(avatar.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(content, &enter);
        const bool accepted = enter.isAccepted();
        QDropEvent drop(avatar, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(content, &drop);
        return accepted;
    };
    EXPECT_FALSE(drag({ text }));
    EXPECT_TRUE(offered.empty());
    EXPECT_TRUE(drag({ text, photo, paper }));
    ASSERT_EQ(offered.size(), 1u);
    EXPECT_EQ(offered.front(), photo);
    EXPECT_FALSE(content->dragDropView()->isDraggingEntered());
}

TEST(CompanionWindowModes, GalleryOfTheThreeLayouts)
{
    ShownWindow shown;
    LiveMentorContentView* content = shown.content;
    QWidget* window = shown.window;
    // A companion with frames, a job title and an owner (so with the verified badge).
    auto cache = AvatarCache::create(QStringLiteral("00000000000000000000000000000c01")).value();
    testing_support::writeLipSyncCache(cache->cacheURL, 4);
    cache = AvatarCache::create(QStringLiteral("00000000000000000000000000000c01")).value();
    cache->preparationState = AvatarCache::PreparationState::finished;
    Mentor details;
    details.mentorId = QStringLiteral("m-g");
    details.firstName = QStringLiteral("Ada");
    details.lastName = QStringLiteral("Lovelace");
    details.jobTitle = QStringLiteral("Mathematician");
    details.userId = QStringLiteral("u-ada");
    // The window follows the current companion.
    MentorAPIManager::shared().currentMentor
        = std::make_shared<MentorInfo>(details, cache, std::nullopt, false, std::nullopt);
    ASSERT_TRUE(waitUntil([&] {
        return shown.viewController->mentor() && shown.viewController->mentor()->id() == "m-g"
            && !shown.viewController->isMentorChangeAnimationInProgress
            && content->playerView().player().state().currentFrameIndex >= 1;
    }));

    // Compact, hovered: the circle, the panel under it and the title bar at the top left.
    content->updateHover(QPoint(210, 210));
    ASSERT_TRUE(waitUntil([&] { return Animator::alpha(content->containerInfoView()) == 1; }));
    ASSERT_TRUE(waitUntil([&] { return Animator::alpha(shown.controller->titleBarHost()) == 1; }));
    const QImage compact = shoot(window, QStringLiteral("compact"));
    EXPECT_EQ(compact.pixelColor(3, 3).alpha(), 0) << "the corners are transparent";
    EXPECT_EQ(compact.pixelColor(415, 200).alpha(), 0);
    EXPECT_GT(share(compact, QRect(170, 170, 80, 80), [](QColor c) { return c.alpha() == 255; }), 0.99)
        << "the avatar fills its circle";
    EXPECT_EQ(compact.pixelColor(112, 112).alpha(), 0) << "outside the circle, inside its square";
    const QRect panel(40, 314, 340, 102);
    EXPECT_GT(share(compact, panel.adjusted(20, 10, -20, -10), [](QColor c) { return c.alpha() == 255; }), 0.95);
    EXPECT_GT(share(compact, panel, isWhite), 0.005) << "the panel's name and buttons";
    EXPECT_GT(share(compact, QRect(28, 32, 88, 32), isWhite), 0.02) << "the title bar's buttons";

    // Expanded: the avatar everywhere, the logo and mode button at the top, the caption bar below.
    content->toggleWindowMode();
    ASSERT_TRUE(waitUntil([&] { return window->size() == expandedSize(); }));
    ASSERT_TRUE(waitUntil([&] { return content->captionBar() && Animator::alpha(content->captionBar()) == 1; }));
    QTest::qWait(100);
    const QImage expanded = shoot(window, QStringLiteral("expanded"));
    QWidget* bar = content->captionBar();
    ASSERT_NE(bar, nullptr);
    EXPECT_TRUE(waitUntil([&] { return content->bottomOverlayTitleLabel()->text() == "Ada Lovelace"; }))
        << content->bottomOverlayTitleLabel()->text().toStdString();
    EXPECT_TRUE(content->bottomOverlayBadgeView()->isVisible());
    // With a job title the names start 20 below the bar's top, 20 in from its left.
    const QRect title(
        content->bottomOverlayTitleLabel()->mapTo(content, QPoint(0, 0)), content->bottomOverlayTitleLabel()->size());
    EXPECT_NEAR(title.top(), bar->y() + 20, 3);
    EXPECT_NEAR(title.left(), 20, 8);
    EXPECT_GT(share(expanded, title, isWhite), 0.05) << "the name";
    EXPECT_GT(share(expanded, QRect(bar->width() / 2 - 170, bar->y(), 340, 100), isWhite), 0.01) << "the buttons";
    const QRect modeButton = content->modeButton()->geometry();
    EXPECT_GT(share(expanded, modeButton, isWhite), 0.1) << "the mode button's symbol";
    EXPECT_GT(share(expanded, QRect(45, 20, 200, 50), isWhite), 0.05) << "the logo";
    EXPECT_EQ(expanded.pixelColor(5, 5).alpha(), 255);

    // External: only the avatar.
    content->windowDisplayMode = WindowMode::external;
    QTest::qWait(100);
    const QImage external = shoot(window, QStringLiteral("external"));
    EXPECT_EQ(content->captionBar(), nullptr);
    EXPECT_EQ(content->modeButton(), nullptr);
    EXPECT_EQ(share(external, modeButton, isWhite), 0) << "no mode button";
    MentorAPIManager::shared().currentMentor = nullptr;
}

} // namespace
