// The companion window under the pointer on the test X server: hovering shows the panel and the
// title bar, the title bar's buttons stay drawn, the profile menu stays on the screen, the plus
// button's popover, a close refused while busy, a dragged window reopening where it was left,
// and dropped files.
#include "CompanionWindowTestSupport.h"
#include "KalvoCompanion/lists/CompanionMenuView.h"
#include "KalvoCompanion/window/views/Animator.h"
#include "KalvoCompanion/window/views/AvatarIconView.h"
#include "KalvoCompanion/window/views/CompanionButtonsView.h"
#include "KalvoCompanion/window/views/CompanionPanelView.h"
#include "KalvoCompanion/window/views/DragAndDropView.h"
#include "KalvoCompanion/window/views/MentorWindowTitleBar.h"
#include "KalvoCompanion/window/views/ProgressIndicatorView.h"
#include "testing/WaitChecks.h"

#include <QAbstractButton>
#include <QCursor>
#include <QDragEnterEvent>
#include <QFile>
#include <QMimeData>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

namespace {

using namespace kalvo;
using namespace kalvo::testing;
using Activity = MentorViewController::Activity;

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
    shown.viewController->downloads().showDownloadProgress();
    EXPECT_TRUE(content->forcedlyShowContainerInfo());
    EXPECT_TRUE(waitUntil([&] { return Animator::alpha(box) == 1; }));
    content->updateHover(QPoint(210, 210));
    content->updateHover(QPoint(5, 5));
    // The title bar fades out over the time the box would take.
    ASSERT_TRUE(waitUntil([&] { return titleBar->isHidden(); }));
    EXPECT_EQ(Animator::alpha(box), 1);
    // ... and the progress overlay covers the avatar's circle, over the companion's picture
    // (no frames play yet); both follow the avatar into the expanded window.
    QWidget* container = content->playerContainerView();
    auto* overlay = container->findChild<ProgressIndicatorView*>();
    auto* picture = container->findChild<AvatarIconView*>();
    ASSERT_NE(overlay, nullptr);
    ASSERT_NE(picture, nullptr);
    EXPECT_LT(container->children().indexOf(picture), container->children().indexOf(overlay));
    shown.viewController->downloads().downloadOverlay().name = QStringLiteral("Ada Lovelace");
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
    shown.viewController->downloads().hideDownloadProgress();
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
            ASSERT_TRUE(waitUntil([&] { return shown.window->pos() == QPoint(300 + 30 * step, 200 + 20 * step); }))
                << "step " << step;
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

} // namespace
