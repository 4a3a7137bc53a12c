/*
 * Tests three small parts of the companion window on their own: the drop area that filters files,
 * the attachment popover with its file panel, and the avatar icon. The tests set filters, flags
 * and callbacks, drive the object with hand-made events, clicks or updates, and then read its
 * state, the callback results or painted pixels. Two helpers supply files and drag data. The open
 * panel is replaced by a callback in one popover test and is a real dialog in the other.
 */
#include "KalvoCompanion/window/views/AttachmentPopoverManager.h"
#include "KalvoCompanion/window/views/AvatarIconView.h"
#include "KalvoCompanion/window/views/DragAndDropView.h"

#include <QDragEnterEvent>
#include <QFile>
#include <QFileDialog>
#include <QMimeData>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

using namespace kalvo;

namespace {

// The file gets its length from resize and no picture or document data is written, so type checks
// in these tests rest on the name. The folder must exist already.
QUrl makeFile(const QString& directory, const QString& name, qint64 bytes)
{
    QFile file(directory + QLatin1Char('/') + name);
    file.open(QIODevice::WriteOnly);
    file.resize(bytes);
    return QUrl::fromLocalFile(file.fileName());
}

// The caller owns the result and must keep it while an event uses it, as Qt's drag events hold
// only the pointer.
QMimeData* dragOf(const QList<QUrl>& urls)
{
    auto* data = new QMimeData;
    data->setUrls(urls);
    return data;
}

// Drops are only routed by Qt during a real drag: the test hands them over directly.
class DropTarget : public DragAndDropView {
public:
    using DragAndDropView::dropEvent;
};

} // namespace

TEST(DragAndDropView, FiltersByTypeExtensionAndSize)
{
    QTemporaryDir dir;
    const QUrl png = makeFile(dir.path(), "Photo.PNG", 100);
    const QUrl pdf = makeFile(dir.path(), "notes.pdf", 100);
    const QUrl text = makeFile(dir.path(), "notes.txt", 100);
    const QUrl unknown = makeFile(dir.path(), "blob.zzqq", 100);
    // 10 << 20 is 10,485,760 bytes, exactly 10 MB, and still passes: the limit is inclusive. The
    // next file adds 1 << 19, half a megabyte, and is refused at 10.5.
    const QUrl ten = makeFile(dir.path(), "ten.png", 10 << 20);
    const QUrl more = makeFile(dir.path(), "more.png", (10 << 20) + (1 << 19));
    const QUrl missing = QUrl::fromLocalFile(dir.path() + "/gone.png");

    DragAndDropView view;
    // The companion content view's configuration: images and PDF.
    view.allowedFileTypes = QStringList { "image/*", "application/pdf" };
    std::unique_ptr<QMimeData> all(dragOf({ png, pdf, text, unknown }));
    EXPECT_EQ(view.allowedURLs(*all), (QList<QUrl> { png, pdf }));
    std::unique_ptr<QMimeData> textOnly(dragOf({ text }));
    EXPECT_FALSE(view.shouldAllowDrag(*textOnly));

    view.allowedFileTypes.reset();
    view.allowedExtensions = QStringList { "png" };
    EXPECT_EQ(view.allowedURLs(*all), QList<QUrl> { png });
    // The list has to be in lower case: "png" accepts Photo.PNG, but "PNG" does not accept even
    // that file.
    view.allowedExtensions = QStringList { "PNG" };
    EXPECT_TRUE(view.allowedURLs(*all).isEmpty());

    view.allowedExtensions.reset();
    view.allowedMaxFileSizeMegaBytes = 10;
    std::unique_ptr<QMimeData> sized(dragOf({ ten, more, missing }));
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(view.allowedURLs(*sized), QList<QUrl> { ten });
    // Refusals are printed to standard output, so the capture ends after the filter has run and
    // before the text is searched. A file that does not exist is refused too, with a size of -1.
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("file to big at url: " + more.toString().toStdString() + ", size: 10.5"), std::string::npos);
    EXPECT_NE(
        printed.find("file to big at url: " + missing.toString().toStdString() + ", size: -1.0"), std::string::npos);
}

TEST(DragAndDropView, DropsOfferTheAcceptedFiles)
{
    QTemporaryDir dir;
    const QUrl png = makeFile(dir.path(), "face.png", 100);
    const QUrl text = makeFile(dir.path(), "notes.txt", 100);
    DropTarget view;
    view.allowedFileTypes = QStringList { "image/*", "application/pdf" };
    view.setAcceptDrops(true);
    QList<QUrl> dropped;
    view.onDrop = [&](const QList<QUrl>& urls) { dropped = urls; };

    std::unique_ptr<QMimeData> refused(dragOf({ text }));
    QDragEnterEvent enterRefused(QPoint(5, 5), Qt::CopyAction, refused.get(), Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&view, &enterRefused);
    EXPECT_FALSE(enterRefused.isAccepted());
    // The two flags differ: one says that a drag is over the view, the other that it carries
    // something acceptable.
    EXPECT_TRUE(view.isDraggingEntered());
    EXPECT_FALSE(view.isReceivingAllowedDrag());

    std::unique_ptr<QMimeData> mixed(dragOf({ text, png }));
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, mixed.get(), Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&view, &enter);
    // One acceptable file is enough to accept a mixed drag; the text file is sorted out at the
    // drop.
    EXPECT_TRUE(enter.isAccepted());
    EXPECT_EQ(enter.dropAction(), Qt::CopyAction);
    QDragLeaveEvent leave;
    QCoreApplication::sendEvent(&view, &leave);
    EXPECT_FALSE(view.isDraggingEntered());
    // Leaving clears the first flag only; the second keeps the answer of the last drag.
    EXPECT_TRUE(view.isReceivingAllowedDrag());

    QDropEvent drop(QPointF(5, 5), Qt::CopyAction, mixed.get(), Qt::LeftButton, Qt::NoModifier);
    view.dropEvent(&drop);
    EXPECT_TRUE(drop.isAccepted());
    EXPECT_EQ(dropped, QList<QUrl> { png });
}

TEST(AttachmentPopover, EntriesFollowActivityAndCanvasFlag)
{
    using Activity = AttachmentPopoverManager::Activity;
    AttachmentPopoverManager manager;
    QStringList asked;
    std::optional<QUrl> answer;
    // Replaces the file dialog and answers at once. An empty answer plays the cancelled panel,
    // where chosen is not called.
    manager.runOpenPanel = [&](const QStringList& types, std::function<void(const QUrl&)> chosen) {
        asked = types;
        if (answer)
            chosen(*answer);
    };
    QList<QUrl> selected;
    int canvases = 0;
    manager.onFileSelected = [&](const QUrl& url) { selected << url; };
    manager.onCanvasSelected = [&] { ++canvases; };

    manager.show(nullptr, { "image/png" }, Activity::idle);
    // The upload row is absent, not just disabled, when idle or talking to a user. No activity at
    // all (nullopt) allows it.
    EXPECT_FALSE(manager.contentView()->uploadRow());
    manager.show(nullptr, { "image/png" }, Activity::talkingToUser);
    EXPECT_FALSE(manager.contentView()->uploadRow());

    manager.show(nullptr, { "image/*", "application/pdf" }, std::nullopt);
    ASSERT_TRUE(manager.contentView()->uploadRow());
    EXPECT_EQ(manager.contentView()->uploadRow()->text(), "Upload File");
    EXPECT_EQ(manager.contentView()->canvasRow()->text(), "Canvas");
    EXPECT_FALSE(manager.contentView()->canvasRow()->isEnabled());
    manager.contentView()->canvasRow()->click();
    EXPECT_EQ(canvases, 0);
    // The flag reaches the content that is already open, without another show.
    manager.isCanvasEnabled = true;
    EXPECT_TRUE(manager.contentView()->canvasRow()->isEnabled());
    manager.contentView()->canvasRow()->click();
    EXPECT_EQ(canvases, 1);
    EXPECT_FALSE(manager.isShown());

    // A cancelled panel calls nothing; a chosen file is handed on.
    manager.show(nullptr, { "image/*", "application/pdf" }, Activity::talkingToMentor);
    manager.contentView()->uploadRow()->click();
    EXPECT_EQ(asked, (QStringList { "image/*", "application/pdf" }));
    EXPECT_TRUE(selected.isEmpty());
    answer = QUrl::fromLocalFile("/tmp/a.png");
    manager.show(nullptr, { "image/*" }, Activity::talkingToMentor);
    manager.contentView()->uploadRow()->click();
    EXPECT_EQ(selected, QList<QUrl> { QUrl::fromLocalFile("/tmp/a.png") });
}

// The open panel belongs to the window it serves and outlives no one: a sign-out that closes
// every window while it is open, or the end of its manager, takes it away with nothing chosen.
TEST(AttachmentPopover, TheOpenPanelGoesWithItsWindowOrItsManager)
{
    QTemporaryDir folder;
    const QUrl pdf = makeFile(folder.path(), "notes.pdf", 100);
    // Shared by all three rounds: the single entry checked at the end belongs to the round that
    // accepts the file, so the other two chose nothing.
    QList<QUrl> selected;
    for (const char* going : { "window", "manager", "nothing" }) {
        SCOPED_TRACE(going);
        auto manager = std::make_unique<AttachmentPopoverManager>();
        manager->onFileSelected = [&](const QUrl& url) { selected << url; };
        auto window = std::make_unique<QWidget>();
        auto* anchor = new QWidget(window.get());
        window->show();
        for (int click = 0; click < 2; ++click) {
            manager->show(anchor, { "application/pdf" }, std::nullopt);
            manager->contentView()->uploadRow()->click();
        }
        // A second click finds the panel open: there is still one.
        ASSERT_EQ(window->findChildren<QFileDialog*>().size(), 1);
        QPointer<QFileDialog> panel = window->findChild<QFileDialog*>();
        EXPECT_TRUE(panel->isVisible());
        // It holds the window it serves, not the tray's menu.
        EXPECT_EQ(panel->windowModality(), Qt::WindowModal);
        if (std::string(going) == "window") {
            window.reset();
        } else if (std::string(going) == "manager") {
            manager.reset();
        } else {
            panel->selectFile(pdf.toLocalFile());
            // accept is protected in QFileDialog, so it is called by name through the meta-object
            // system.
            QMetaObject::invokeMethod(panel, "accept");
        }
        // No event loop runs here, so deletions put off with deleteLater have to be carried out by
        // hand before the pointer is checked.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_FALSE(panel);
    }
    EXPECT_EQ(selected, QList<QUrl> { pdf });
}

TEST(AvatarIcon, PictureOrInitials)
{
    AvatarIconView::Model model(std::nullopt, QString("Ada Lovelace"), QColor(40, 90, 160), false);
    AvatarIconViewController controller(model);
    AvatarIconView* view = controller.view();
    view->resize(200, 100);
    EXPECT_EQ(view->shownInitials(), "AL");
    EXPECT_DOUBLE_EQ(view->initialsPixelSize(), 40);

    // A wide picture fills the view cropped, never letterboxed.
    QImage square(50, 50, QImage::Format_ARGB32);
    square.fill(Qt::red);
    controller.update(square, QString("Ada Lovelace"));
    QImage shot = view->grab().toImage();
    // To fill 200 x 100 the 50 x 50 picture grows to 200 x 200 and loses 50 above and below.
    // Fitted whole, it would cover only x from 50 to 150, and the pixels at 2 and 198 would not be
    // red.
    EXPECT_EQ(QColor(shot.pixel(2, 50)), QColor(Qt::red));
    EXPECT_EQ(QColor(shot.pixel(198, 50)), QColor(Qt::red));

    controller.update(std::nullopt, QString("Ada Lovelace"));
    shot = view->grab().toImage();
    // A corner pixel lies clear of the initials, so it shows the model's colour, which the updates
    // kept.
    EXPECT_EQ(QColor(shot.pixel(2, 2)), QColor(40, 90, 160));
    controller.update(std::nullopt, std::nullopt);
    EXPECT_TRUE(view->shownInitials().isEmpty());

    // Many words do not wrap: the initials shrink, not below a tenth.
    model.name = QString("Wwwwwwwwwwwwwwwwwwwwwwwwwwwwwwww");
    view->resize(10, 100);
    EXPECT_LT(view->initialsPixelSize(), 40);
    // A tenth of the full size of 40 is 4.
    EXPECT_GE(view->initialsPixelSize(), 4);
}
