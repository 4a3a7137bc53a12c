// The companion window, its alert hosting and text output window, and the program's window
// controller with the real player: the current companion shown, its frames looped once prepared,
// the window dragged and the next companion slid in.
#include "KalvoCompanion/account/backend/MentorAPIManager.h"
#include "KalvoCompanion/app/ProgramCompanionWindowServices.h"
#include "KalvoCompanion/audio/AudioFormats.h"
#include "KalvoCompanion/avatar/tests/LipSyncCacheFixture.h"
#include "KalvoCompanion/shell/Alert.h"
#include "KalvoCompanion/shell/UserDefaultsHandler.h"
#include "KalvoCompanion/window/CompanionWindow.h"
#include "KalvoCompanion/window/CompanionWindowController.h"
#include "KalvoCompanion/window/LiveMentorContentView.h"
#include "KalvoCompanion/window/TextOutputWindowController.h"
#include "platform/core/UserDefaults.h"
#include "testing/CoroutineRunner.h"

#include <QApplication>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace kalvo;
using testing_support::waitUntil;

// Finds an alert's box among the top-level widgets; a dialog is listed there even when it has a
// parent. It returns null while no box is visible, so the tests poll it to learn when an alert has
// opened.
QMessageBox* openBox()
{
    for (auto* widget : QApplication::topLevelWidgets()) {
        if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible())
            return box;
    }
    return nullptr;
}

// One button is clicked twice in the same way, once with the alert open and once after it is
// answered. The count must stay 0 the first time and reach 1 the second, which shows that the
// window's input is held for just as long as the alert is up.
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
    // The press and release are sent straight to the button, so the result does not depend on
    // where the real pointer is or on which window the X server has in front.
    auto click = [&] {
        const QPoint centre = button->rect().center();
        QMouseEvent press(QEvent::MouseButtonPress, centre, button->mapToGlobal(centre), Qt::LeftButton, Qt::LeftButton,
            Qt::NoModifier);
        QMouseEvent release(QEvent::MouseButtonRelease, centre, button->mapToGlobal(centre), Qt::LeftButton,
            Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(button, &press);
        QApplication::sendEvent(button, &release);
    };

    // The alert gets a defaults store in a temporary folder, so neither earlier runs nor the
    // user's own settings can affect it.
    QTemporaryDir folder;
    platform::UserDefaults store { folder.filePath(QStringLiteral("defaults.json")) };
    Alert alert;
    alert.messageText = QStringLiteral("Disconnected from service.");
    alert.buttons = { QStringLiteral("Reconnect") };
    std::optional<int> response;
    alert.present(
        &window, true, [&](int value) { response = value; }, store);
    ASSERT_TRUE(waitUntil([] { return openBox() != nullptr; }));
    // The box must hang on the separate alert window and not on the companion window, whose input
    // is being held.
    EXPECT_EQ(openBox()->parentWidget(), window.alertWindow());
    EXPECT_TRUE(window.ignoresEvents());
    click();
    EXPECT_EQ(clicks, 0);

    openBox()->buttons().front()->click();
    // The answer comes through the callback, possibly after the click returns, so the test waits
    // for the optional to be filled before it reads it.
    ASSERT_TRUE(waitUntil([&] { return response.has_value(); }));
    EXPECT_EQ(*response, alertFirstButtonReturn);
    EXPECT_FALSE(window.ignoresEvents());
    click();
    EXPECT_EQ(clicks, 1);
    // The host resolver is static state shared by the whole process; clearing it keeps this test's
    // hosting from deciding where later alerts open.
    Alert::setSheetHostResolver({});
}

// On the 3D display the companion window is hidden: its alerts open on the notch panel, or on
// the window itself while there is no panel, and the window's input is not held.
TEST(CompanionWindow, OnTheThreeDDisplayAlertsOpenOnTheNotchPanel)
{
    CompanionWindow window;
    QWidget panel(nullptr, Qt::Window | Qt::FramelessWindowHint);
    panel.resize(300, 100);
    panel.show();
    QWidget* panelWindow = nullptr;
    // The second callable captures panelWindow by reference, so each row below changes the answer
    // by assigning the variable, without installing the hosting again.
    CompanionWindow::installAlertHosting({ [] { return true; }, [&] { return panelWindow; } });
    QTemporaryDir folder;
    platform::UserDefaults store { folder.filePath(QStringLiteral("defaults.json")) };
    Alert alert;
    alert.messageText = QStringLiteral("Disconnected from service.");
    // Each row pairs what the panel callable returns with the expected parent of the box: a panel
    // hosts the alert itself, and a null panel falls back to the companion window.
    const struct {
        QWidget* panel;
        QWidget* host;
    } rows[] = { { &panel, &panel }, { nullptr, &window } };
    for (const auto& row : rows) {
        panelWindow = row.panel;
        // A fresh optional for each row keeps the wait below from passing on the previous row's
        // answer.
        std::optional<int> response;
        alert.present(
            &window, true, [&](int value) { response = value; }, store);
        ASSERT_TRUE(waitUntil([] { return openBox() != nullptr; }));
        EXPECT_EQ(openBox()->parentWidget(), row.host);
        EXPECT_FALSE(window.ignoresEvents());
        openBox()->buttons().front()->click();
        ASSERT_TRUE(waitUntil([&] { return response.has_value(); }));
    }
    // The installed callable refers to the local panelWindow, so the resolver must be cleared
    // before that variable goes out of scope.
    Alert::setSheetHostResolver({});
}

// Drives the window through the handle that show() returns, and uses the concrete controller just
// to reach the widget. The handle outlives the widget: after the close, the controller's window
// becomes null while the handle can still be called.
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
    // setText replaces the whole text, so a streamed piece is added by reading the current text
    // and setting the longer one.
    output->setText(output->text() + QStringLiteral(" go up"));
    EXPECT_EQ(output->text(), "# Rockets go up");
    EXPECT_TRUE(output->disableControls());
    output->setDisableControls(false);
    EXPECT_FALSE(output->disableControls());

    controller->window()->close();
    // The close callback has to run within close() itself, as nothing waits here; the window
    // pointer turns null later, hence the wait that follows.
    EXPECT_EQ(closed, 1);
    ASSERT_TRUE(waitUntil([&] { return controller->window() == nullptr; }));
    // A window that is gone keeps answering, with nothing.
    output->setText(QStringLiteral("late"));
    EXPECT_EQ(output->text(), QString());
}

} // namespace

namespace {

// The companion is never handed to the controller here. The test publishes it on the shared
// MentorAPIManager and waits for the controller to pick it up, which checks the link between the
// two.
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
    // The manager is shared by the whole process, so the companion is withdrawn to keep it out of
    // later tests.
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
    // The variable is set before both the controller and AvatarCache::create, so that the cache
    // written below lands in the temporary directory.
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
    // This companion carries no cache, so the player is in place at the container's size but stays
    // paused with nothing to play.
    controller->showMentor(std::make_shared<MentorInfo>(details));
    AvatarPlayerView& view = content->playerView();
    EXPECT_EQ(view.parentWidget(), content->playerContainerView());
    EXPECT_EQ(view.size(), content->playerContainerView()->size());
    EXPECT_TRUE(view.isPaused());
    EXPECT_EQ(view.cache(), nullptr);

    const QString directory = QStringLiteral("00000000000000000000000000000a07");
    // The cache is created twice: the first object supplies the location to write the frames to,
    // and the second is made once they are there and must report itself valid.
    auto created = AvatarCache::create(directory);
    ASSERT_TRUE(created.ok());
    testing_support::writeLipSyncCache(created.value()->cacheURL, 4);
    auto cache = AvatarCache::create(directory);
    ASSERT_TRUE(cache.ok() && cache.value()->isValid());
    // The same companion, m-7, arrives again, this time with its cache; that alone must start the
    // player, without another showMentor.
    controller->downloadDidFinish(
        std::make_shared<MentorInfo>(details, cache.value(), std::nullopt, false, std::nullopt));
    EXPECT_FALSE(view.isPaused());
    // Reaching index 2 shows that playback moves on, and not just that a first frame was loaded.
    ASSERT_TRUE(testing_support::waitUntil([&] { return view.player().state().currentFrameIndex >= 2; }));
    EXPECT_TRUE(testing_support::waitUntil(
        [&] { return testing_support::avatarFrameNumber(view.outputView()->texture().scaled(200, 150)) >= 0; }));

    // This is the live session's handle on the player. What is done through it is checked on the
    // view, which proves that both lead to the same player.
    AvatarPlayback* playback = content->liveSession().playerView;
    ASSERT_NE(playback, nullptr);
    EXPECT_TRUE(playback->hasCache());
    const auto speech = testing_support::speechSamples(3200);
    platform::PcmBuffer buffer(lipSyncAudioFormat(), int(speech.size()));
    std::copy(speech.begin(), speech.end(), buffer.floatData(0));
    // Copying samples into the buffer does not tell it how many are valid, so the length is set
    // before the buffer is appended.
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
    // The drag below is checked against absolute positions, so the window must have reached (100,
    // 100) first.
    ASSERT_TRUE(waitUntil([&] { return window->isVisible() && window->pos() == QPoint(100, 100); }));

    QWidget* view = controller->view();
    // The local point is mapped to the screen at the moment of sending, so the same local point
    // gives a different global one once the window has moved.
    auto send = [&](QEvent::Type type, QPoint local, Qt::MouseButtons buttons) {
        QMouseEvent event(
            type, QPointF(local), QPointF(view->mapToGlobal(local)), Qt::LeftButton, buttons, Qt::NoModifier);
        QCoreApplication::sendEvent(view, &event);
    };
    send(QEvent::MouseButtonPress, { 20, 20 }, Qt::LeftButton);
    send(QEvent::MouseMove, { 50, 35 }, Qt::LeftButton);
    send(QEvent::MouseButtonRelease, { 50, 35 }, Qt::NoButton);
    // The pointer goes from (20, 20) to (50, 35), a shift of (30, 15), which takes the window from
    // (100, 100) to (130, 115). The release is mapped from the moved window and must not shift it
    // again.
    EXPECT_EQ(window->pos(), QPoint(130, 115));
    EXPECT_EQ(
        UserDefaultsHandler::shared().circularWindowLastPosition.wrappedValue(), (std::vector<double> { 130, 115 }));
    // In the 3D display the window stays where the display puts it.
    content->windowDisplayMode = WindowMode::external;
    send(QEvent::MouseButtonPress, { 20, 20 }, Qt::LeftButton);
    send(QEvent::MouseMove, { 60, 60 }, Qt::LeftButton);
    EXPECT_EQ(window->pos(), QPoint(130, 115));
    content->windowDisplayMode = WindowMode::compact;

    // Makes a companion whose frames are ready: create the cache to learn its location, write the
    // files, create it again to pick them up, then mark the preparation finished. Each companion
    // needs its own directory name, or the two would share one cache.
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
    // The QPointer turns null when the widget is destroyed, which lets the last check see the old
    // player go without touching freed memory.
    QPointer<AvatarPlayerView> first = &content->playerView();
    EXPECT_FALSE(first->isPaused());
    // The direction is set before the animated showMentor, since the slide's starting side is
    // checked as soon as that call returns.
    controller->mentorChangeAnimationDirection = MentorViewController::AnimationDirection::forward;
    controller->showMentor(prepared("m-2", "00000000000000000000000000000b02"), true);
    ASSERT_TRUE(controller->companions().isMentorChangeAnimationInProgress);
    auto players = content->playerContainerView()->findChildren<AvatarPlayerView*>(Qt::FindDirectChildrenOnly);
    ASSERT_EQ(players.size(), 2);
    // The order of the found children is not relied on: the new player is whichever of the two is
    // not the first.
    AvatarPlayerView* second = players[0] == first ? players[1] : players[0];
    // Nothing has run the event loop since the slide began, so the new player is still at its
    // starting place, one full width to the right and just out of view. It ends at (0, 0).
    EXPECT_EQ(second->x(), first->width()) << "the next companion comes in from the right";
    ASSERT_TRUE(waitUntil([&] { return !controller->companions().isMentorChangeAnimationInProgress; }));
    EXPECT_EQ(&content->playerView(), second);
    EXPECT_EQ(second->pos(), QPoint(0, 0));
    EXPECT_FALSE(second->isPaused());
    // The old player may outlive the end of the animation for a moment, so its destruction is
    // waited for.
    EXPECT_TRUE(waitUntil([&] { return first.isNull(); })) << "the old player goes";
    qunsetenv("XDG_CACHE_HOME");
}

} // namespace
