// The Markdown message window: its toolbar, sharing as RTF (read back with unrtf) and its look.
#include "KalvoCompanion/lists/MarkDownTextViewController.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFileInfo>
#include <QMenu>
#include <QMimeData>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

using kalvo::MarkDownTextView;
using kalvo::MarkDownTextViewController;

namespace {

// Points the process's temporary folder somewhere else for one test.
class TemporaryFolder {
public:
    // The old value is read before the new one is written, and Qt looks TMPDIR up each time it is
    // asked for the temporary folder. Code that runs while this object lives therefore uses the
    // given path.
    explicit TemporaryFolder(const QString& path)
        : m_old(qgetenv("TMPDIR"))
    {
        qputenv("TMPDIR", QFile::encodeName(path));
    }
    // Runs on every way out of the test, including the early return of a failed ASSERT. Declared
    // after the QTemporaryDir, it restores the variable before that folder is removed.
    ~TemporaryFolder() { qputenv("TMPDIR", m_old); }

private:
    QByteArray m_old;
};

// Turns an RTF file into plain text with an outside program, so the file is judged by a reader
// that shares no code with the writer. EXPECT is used because ASSERT cannot be used in a function
// that returns a value.
QString unrtfText(const QString& path)
{
    QProcess unrtf;
    // The arguments go to the program as a list, without a shell, so the spaces in the folder and
    // file names need no quoting.
    unrtf.start(QStringLiteral("unrtf"), { QStringLiteral("--text"), path });
    EXPECT_TRUE(unrtf.waitForFinished(30000));
    EXPECT_EQ(unrtf.exitCode(), 0) << unrtf.readAllStandardError().toStdString();
    // unrtf writes its text in Latin-1.
    return QString::fromLatin1(unrtf.readAllStandardOutput());
}

// Shares the same edited message twice, then checks where the files lie and who may read them, and
// finally reads the first one back.
TEST(MarkdownMessageView, sharesWhatTheEditorShowsAsRtf)
{
    QTemporaryDir temp;
    TemporaryFolder folder(temp.path());
    // Another user's link where a shared folder of that name could be: never written through.
    QDir().mkpath(temp.filePath(QStringLiteral("planted")));
    ASSERT_TRUE(QFile::link(
        temp.filePath(QStringLiteral("planted")), temp.filePath(QStringLiteral("Converted from Attributed String"))));
    MarkDownTextViewController controller;
    // The text is chosen for what RTF makes difficult: braces and backslashes are its own control
    // characters and must be escaped, and the accented letter is outside ASCII. The heading and
    // the bold words show whether the Markdown was rendered.
    controller.setText(QStringLiteral("# Summary\n\nWe talked about **cafés** {and} braces\\slashes.\nSecond line"));
    MarkDownTextView* view = controller.rootView();
    controller.show();

    // Edits made while editing reach the file although the model still holds the Markdown.
    view->editButton()->click();
    QTextEdit* editor = view->model().richText.editor.get();
    // Moves to the end first, so the typed words follow "Second line" and do not split a phrase
    // that is looked for later.
    editor->moveCursor(QTextCursor::End);
    QTest::keyClicks(editor, QStringLiteral(" plus my note"));
    // The model's text must not have the note yet. Finding it in the file below then proves that
    // the file is written from the editor.
    EXPECT_FALSE(view->model().text().contains(QStringLiteral("my note")));

    // Saved twice without a change in between: the file name stays the same for whoever receives
    // it, so the two must be kept apart by their folders.
    const auto first = view->saveAttributedTextAsRTF();
    const auto second = view->saveAttributedTextAsRTF();
    ASSERT_TRUE(first && second);
    const QFileInfo a(first.value().toLocalFile()), b(second.value().toLocalFile());
    EXPECT_EQ(a.fileName(), QStringLiteral("Dialogue Summary.rtf"));
    EXPECT_EQ(b.fileName(), a.fileName());
    EXPECT_NE(a.absolutePath(), b.absolutePath());
    // Each share in a private folder of its own in the temporary folder, readable by the user alone.
    for (const QFileInfo& shared : { a, b }) {
        const QFileInfo folderInfo(shared.absolutePath());
        // Each folder lies directly in the temporary folder and has a suffix after the hyphen. The
        // plain name, without a suffix, is the one taken by the link above.
        EXPECT_EQ(folderInfo.absolutePath().toStdString(), QFileInfo(temp.path()).absoluteFilePath().toStdString());
        EXPECT_TRUE(folderInfo.fileName().startsWith(QStringLiteral("Converted from Attributed String-")));
        EXPECT_FALSE(folderInfo.isSymLink());
        // The mask 0x0077 covers read, write and execute for the group and for others in Qt's
        // permission flags. The owner's bits are left out, so the result must be empty.
        EXPECT_EQ(folderInfo.permissions() & 0x0077, QFileDevice::Permissions()) << "folder readable by others";
        EXPECT_EQ(shared.permissions() & 0x0077, QFileDevice::Permissions()) << "file readable by others";
    }
    // Nothing was written through the link; otherwise a folder or file would turn up here.
    EXPECT_TRUE(QDir(temp.filePath(QStringLiteral("planted"))).isEmpty());

    const QString text = unrtfText(a.filePath());
    for (const char* expected :
        { "Summary", "We talked about", "cafés", "{and} braces\\slashes.", "Second line", "plus my note" })
        EXPECT_TRUE(text.contains(QString::fromUtf8(expected))) << expected << " in:\n" << text.toStdString();
    // Marks left in the text would mean that the Markdown source was exported and not the rendered
    // message.
    EXPECT_FALSE(text.contains(QStringLiteral("**")));
    EXPECT_FALSE(text.contains(QStringLiteral("# Summary")));
}

// Goes through sharing twice: once ended by choosing Copy, once by dismissing the menu. Both ways
// must end the sharing state, or the window would stay in it.
TEST(MarkdownMessageView, shareMenuOffersTheFileAndCloses)
{
    QTemporaryDir temp;
    TemporaryFolder folder(temp.path());
    MarkDownTextViewController controller;
    controller.setText(QStringLiteral("shared text"));
    controller.show();
    MarkDownTextView* view = controller.rootView();

    view->shareButton()->click();
    EXPECT_TRUE(view->isSharing());
    ASSERT_EQ(view->sharingsPicker()->offeredItems().size(), 1);
    // Kept for two later comparisons: the clipboard must hold this very file, and the second share
    // must offer another.
    const QUrl file = view->sharingsPicker()->offeredItems().first().toUrl();
    EXPECT_TRUE(QFileInfo::exists(file.toLocalFile()));
    QMenu* menu = view->sharingsPicker()->servicePicker();
    ASSERT_TRUE(menu);
    ASSERT_TRUE(QTest::qWaitFor([&] { return menu->isVisible(); }, 5000));

    // Found by its label, because the menu's other entries and their order are not fixed by this
    // test.
    QAction* copy = nullptr;
    for (QAction* action : menu->actions()) {
        if (action->text() == QStringLiteral("Copy"))
            copy = action;
    }
    ASSERT_TRUE(copy);
    // A real menu also closes before its chosen action runs. Closing must therefore not throw the
    // file away before the copy is made.
    menu->hide();
    copy->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->isSharing(); }, 5000));
    // value(0) gives an empty URL when the clipboard holds none, so the check fails without a
    // crash.
    EXPECT_EQ(QApplication::clipboard()->mimeData()->urls().value(0), file);

    // A second share writes a second file and shows a fresh menu; dismissing it ends the sharing.
    view->shareButton()->click();
    ASSERT_TRUE(view->isSharing());
    EXPECT_NE(view->sharingsPicker()->offeredItems().value(0).toUrl(), file);
    QMenu* again = view->sharingsPicker()->servicePicker();
    ASSERT_TRUE(QTest::qWaitFor([&] { return again->isVisible(); }, 5000));
    again->hide();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !view->isSharing(); }, 5000));
}

// When the file cannot be written, sharing must still open its menu, with nothing offered and
// nothing to choose, and end in the usual way.
TEST(MarkdownMessageView, unwritableTemporaryFolderOffersNoFile)
{
    QTemporaryDir temp;
    // A plain file where the temporary folder should be: no one, not even root, can create in it.
    const QString blocked = QDir(temp.path()).filePath(QStringLiteral("not-a-folder"));
    QFile blocker(blocked);
    // Opening for writing creates the file; it can be closed empty, as only its being no folder
    // matters.
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    TemporaryFolder folder(blocked);

    MarkDownTextViewController controller;
    controller.setText(QStringLiteral("text"));
    controller.show();
    MarkDownTextView* view = controller.rootView();

    // Captures just the click, so the printed text is what the failed save wrote. rfind with
    // position 0 looks only at the start, which makes the check below a prefix test.
    testing::internal::CaptureStdout();
    view->shareButton()->click();
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed.rfind("saveAttributedTextAsRTF error: ", 0), 0u) << printed;
    EXPECT_TRUE(view->isSharing());
    EXPECT_TRUE(view->sharingsPicker()->offeredItems().isEmpty());
    QMenu* menu = view->sharingsPicker()->servicePicker();
    ASSERT_TRUE(menu);
    ASSERT_TRUE(QTest::qWaitFor([&] { return menu->isVisible(); }, 5000));
    // Separators may be enabled, so they are left out; any other enabled entry would offer to
    // share a file that does not exist.
    for (QAction* action : menu->actions())
        EXPECT_FALSE(action->isEnabled() && !action->isSeparator()) << action->text().toStdString();
    menu->hide();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !view->isSharing(); }, 5000));
    EXPECT_FALSE(QFileInfo::exists(QDir(blocked).filePath(QStringLiteral("Converted from Attributed String"))));
}

// Clicks the toolbar and sets the model's flag, checking buttons, editor and side panel after each
// step. The window is shown first because isVisible is false for the children of a hidden window.
TEST(MarkdownMessageView, toolbarFollowsTheModel)
{
    MarkDownTextViewController controller;
    MarkDownTextView* view = controller.rootView();
    controller.show();

    // A new window is empty, read-only, with the side panel closed.
    EXPECT_TRUE(view->model().richText.editor->toPlainText().isEmpty());
    EXPECT_TRUE(view->model().richText.editor->isReadOnly());
    EXPECT_FALSE(view->isInspectorPresented());
    EXPECT_FALSE(view->inspector()->isVisible());

    // The format button is a switch: this click opens the side panel and the second one, further
    // down, closes it. The edit button works the same way on the editor's read-only state.
    view->formatButton()->click();
    EXPECT_TRUE(view->inspector()->isVisible());
    view->editButton()->click();
    EXPECT_TRUE(view->model().isEditing());
    EXPECT_FALSE(view->model().richText.editor->isReadOnly());

    // While an answer is produced every button is off; an open side panel stays open.
    view->model().setDisableControls(true);
    for (QToolButton* button : { view->editButton(), view->formatButton(), view->shareButton() })
        EXPECT_FALSE(button->isEnabled());
    EXPECT_TRUE(view->inspector()->isVisible());
    // Turning the controls on again must bring back all three buttons and leave the editing mode
    // alone, since the last click below is expected to end it.
    view->model().setDisableControls(false);
    for (QToolButton* button : { view->editButton(), view->formatButton(), view->shareButton() })
        EXPECT_TRUE(button->isEnabled());

    view->formatButton()->click();
    EXPECT_FALSE(view->inspector()->isVisible());
    view->editButton()->click();
    EXPECT_TRUE(view->model().richText.editor->isReadOnly());
}

// Renders one message with headings, emphasis, a list, code, a quote, a rule and a link into a
// picture, then samples the pixels to make sure that something was really drawn.
TEST(MarkdownMessageView, galleryRenderedMessage)
{
    MarkDownTextViewController controller;
    controller.resize(900, 700);
    controller.setText(
        QStringLiteral("# Your plan\n\nHere is what we agreed on, **step by step**:\n"
                       "1. Warm up for *ten* minutes\n2. Run `3 km`\n3. Stretch\n\n"
                       "## Notes\n\n> Keep a steady pace.\n\n```\npace = distance / time\n```\n\n---\n\n"
                       "See [the guide](https://example.com/guide).\nSecond line of the same paragraph."));
    controller.rootView()->setIsInspectorPresented(true);
    controller.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&controller));
    const QString directory = QStringLiteral(KALVO_GALLERY_DIR) + QLatin1Char('/') + QGuiApplication::platformName();
    QDir().mkpath(directory);
    QImage image(controller.size(), QImage::Format_ARGB32);
    // A new QImage has undefined contents, and render paints over what is there. Starting from
    // transparent, the white corner checked below can only come from the page itself.
    image.fill(Qt::transparent);
    controller.render(&image);
    EXPECT_TRUE(image.save(QDir(directory).filePath(QStringLiteral("markdown-message.png"))));
    // A white page with dark text on it.
    EXPECT_EQ(image.pixelColor(5, image.height() - 5), QColor(Qt::white));
    // Each sampled pixel with a grey value under 80 adds one. At 900 by 700 the loops look at 350
    // rows of 320 points and leave out the rightmost 260 pixels; more than 200 dark points are
    // enough, so the check does not depend on the exact font.
    int dark = 0;
    for (int y = 0; y < image.height(); y += 2)
        for (int x = 0; x < image.width() - 260; x += 2)
            dark += qGray(image.pixel(x, y)) < 80;
    EXPECT_GT(dark, 200);
}

} // namespace
