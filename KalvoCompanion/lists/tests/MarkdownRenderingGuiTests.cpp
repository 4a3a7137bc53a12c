// Markdown into formatted text, and the message model that shows it in its editor.
#include "KalvoCompanion/lists/MarkDownTextViewModel.h"
#include "KalvoCompanion/lists/MarkdownToNSAttributedStringProcessor.h"
#include "testing/WaitChecks.h"

#include <QElapsedTimer>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextFrame>

#include <gtest/gtest.h>

#include <cmark.h>

using kalvo::MarkdownStyler;
using kalvo::MarkDownTextViewModel;
using kalvo::MarkdownToNSAttributedStringProcessor;

namespace {

// Each call gives a processor with a styler of its own. The hard-breaks option makes a single
// newline in the source a line break in the document, which the soft-break case further down
// depends on.
MarkdownToNSAttributedStringProcessor messageProcessor()
{
    return MarkdownToNSAttributedStringProcessor::cmark(
        CMARK_OPT_HARDBREAKS, std::make_shared<MarkdownStyler>(MarkdownStyler::messageConfiguration()));
}

// The character format at the first occurrence of `needle`.
QTextCharFormat formatAt(const QTextDocument& document, const QString& needle)
{
    // Finds the first match only, so a needle must not occur earlier in the text than the place
    // meant.
    const QTextCursor found = document.find(needle);
    // An ASSERT needs a function that returns void, so a missing needle is recorded here and the
    // test runs on with a null cursor.
    EXPECT_FALSE(found.isNull()) << needle.toStdString();
    QTextCursor at(found);
    // A cursor's character format is that of the character before it, hence one past the start. In
    // "call run() now" the needle starts at 5: position 5 would read the space, position 6 reads
    // the "r".
    at.setPosition(found.selectionStart() + 1);
    return at.charFormat();
}

// There is no check here: a needle that is not found gives an invalid block with a default format,
// for example heading level 0, and the caller's comparison fails on that.
QTextBlock blockWith(const QTextDocument& document, const QString& needle)
{
    return document.find(needle).block();
}

// Whether `needle` sits in a frame painted in the code-block background.
bool onCodeBackground(const QTextDocument& document, const QString& needle)
{
    const QTextCursor found = document.find(needle);
    // Text outside a code block has the root frame as its current frame, which is why the root is
    // ruled out below. A needle that is not found has no frame at all and counts as not on the
    // background.
    QTextFrame* frame = found.currentFrame();
    return frame && frame != document.rootFrame()
        && frame->frameFormat().background().color() == MarkdownStyler::messageConfiguration().codeBlockBackground;
}

// Each table row renders one snippet and looks at the format of one word in it; block spacing and
// links follow in documents of their own.
TEST(MarkdownRendering, messageLook)
{
    const auto config = MarkdownStyler::messageConfiguration();
    const QString codeFamily = config.code.family();
    // The code column is decided by the font family alone. If body and code shared one, plain
    // words would pass for code, so the test stops here.
    ASSERT_NE(codeFamily, config.body.family()) << "code needs a font of its own";

    struct Case {
        const char* name;
        QString markdown;
        QString needle;
        qreal pointSize;
        bool bold;
        bool code;
        bool codeBackground;
    };
    // h6 expects the same 20 points as h3, still above the body's 17. Inline code takes the code
    // font without the background, while both block forms have the two together. The indented case
    // needs its blank line, since indented code cannot interrupt a paragraph.
    const Case cases[] = {
        { "h1", "# Title", "Title", 28, true, false, false },
        { "h2", "## Section", "Section", 24, true, false, false },
        { "h3", "### Part", "Part", 20, true, false, false },
        { "h6", "###### Small", "Small", 20, true, false, false },
        { "body", "plain words", "plain", 17, false, false, false },
        { "strong", "a **loud** word", "loud", 17, true, false, false },
        { "inline code", "call `run()` now", "run()", 17, false, true, false },
        { "fenced code", "```\nlet x = 1\n```", "let x", 17, false, true, true },
        { "indented code", "text\n\n    indented()\n", "indented()", 17, false, true, true },
    };
    const auto processor = messageProcessor();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto document = processor.attributedString(c.markdown);
        const QTextCharFormat format = formatAt(*document, c.needle);
        EXPECT_DOUBLE_EQ(format.fontPointSize(), c.pointSize);
        // Weights above Bold pass as well; only the step from normal to bold matters.
        EXPECT_EQ(format.fontWeight() >= QFont::Bold, c.bold);
        // value(0) gives an empty string when no family is set, so such text counts as not code.
        EXPECT_EQ(format.fontFamilies().toStringList().value(0) == codeFamily, c.code);
        EXPECT_EQ(onCodeBackground(*document, c.needle), c.codeBackground);
        EXPECT_EQ(format.foreground().color(), QColor(Qt::black));
    }

    const auto heading = processor.attributedString(QStringLiteral("## Section\n\nbody"));
    EXPECT_EQ(blockWith(*heading, QStringLiteral("Section")).blockFormat().headingLevel(), 2);
    EXPECT_DOUBLE_EQ(blockWith(*heading, QStringLiteral("Section")).blockFormat().bottomMargin(), 8);
    const QTextBlockFormat body = blockWith(*heading, QStringLiteral("body")).blockFormat();
    EXPECT_DOUBLE_EQ(body.topMargin(), 8);
    EXPECT_DOUBLE_EQ(body.bottomMargin(), 8);
    EXPECT_DOUBLE_EQ(body.lineHeight(), 8);
    // The type gives the 8 its meaning: with LineDistanceHeight it is added between lines, with a
    // fixed height it would squeeze each line into 8.
    EXPECT_EQ(body.lineHeightType(), int(QTextBlockFormat::LineDistanceHeight));

    const auto link = processor.attributedString(QStringLiteral("see [docs](https://example.com/a)"));
    const QTextCharFormat linkFormat = formatAt(*link, QStringLiteral("docs"));
    EXPECT_EQ(linkFormat.foreground().color(), QColor(0, 0, 255));
    // The target has to travel in the character format, because the visible text is only "docs".
    EXPECT_EQ(linkFormat.anchorHref(), QStringLiteral("https://example.com/a"));
}

// The table compares whole documents, so a stray separator or a leftover Markdown mark fails a
// case as surely as a missing word.
TEST(MarkdownRendering, linesAndUnrenderableInput)
{
    struct Case {
        const char* name;
        QString markdown;
        QString plainText;
    };
    const QString lineBreak(QChar::LineSeparator);
    const Case cases[] = {
        { "soft break is a line break", "first line\nsecond line", "first line" + lineBreak + "second line" },
        { "hard break", "one  \ntwo", "one" + lineBreak + "two" },
        { "paragraphs", "one\n\ntwo", "one" + QString(QChar::ParagraphSeparator) + "two" },
        { "raw html stays text", "<b>hi</b> there", "<b>hi</b> there" },
        { "empty", "", "" },
        // Nesting far beyond what a message needs is refused, never shown as raw Markdown.
        { "nested too deep", QString(200, QLatin1Char('>')) + " deep", "" },
        { "lists nested too deep",
            [] {
                QString text;
                // Each item is indented two columns more than the one before, exactly the width of
                // "- ", so it becomes a child of that item. The last, with i = 119, has 238 spaces
                // before it and sits 120 lists deep.
                for (int i = 0; i < 120; ++i)
                    text += QString(i * 2, QLatin1Char(' ')) + "- item\n";
                return text;
            }(),
            "" },
    };
    const auto processor = messageProcessor();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Raw text keeps the line and paragraph separators apart. Plain text turns both into a
        // newline, and the break cases could no longer be told from the paragraph case.
        EXPECT_EQ(processor.attributedString(c.markdown)->toRawText(), c.plainText);
    }

    // Without the hard-breaks option a single newline joins the lines.
    const auto joined = MarkdownToNSAttributedStringProcessor::cmark(
        CMARK_OPT_DEFAULT, std::make_shared<MarkdownStyler>(MarkdownStyler::messageConfiguration()));
    EXPECT_EQ(joined.attributedString(QStringLiteral("a\nb"))->toPlainText(), QStringLiteral("a b"));
    EXPECT_EQ(MarkdownToNSAttributedStringProcessor::none().attributedString(QStringLiteral("# x"))->toPlainText(),
        QStringLiteral("# x"));
    EXPECT_EQ(
        MarkdownToNSAttributedStringProcessor::foundation().attributedString(QStringLiteral("**x**"))->toPlainText(),
        QStringLiteral("x"));
    // The 4 is the numeric value of CMARK_OPT_HARDBREAKS, the one option messageProcessor()
    // passes.
    EXPECT_EQ(messageProcessor().description(), QStringLiteral("cmark(options: 4, styler: MarkdownStyler)"));
}

TEST(MarkdownRendering, listsQuotesAndBreaksKeepTheirText)
{
    // The three spaces before "- inner" match the width of "2. ", which makes it a list inside the
    // second item rather than a new one after it.
    const auto document = messageProcessor().attributedString(
        QStringLiteral("1. first\n2. second\n   - inner\n\n> quoted\n\n---\n\nafter"));
    const QString text = document->toPlainText();
    for (const char* part : { "1.", "first", "2.", "second", "inner", "quoted", "after" })
        EXPECT_TRUE(text.contains(QString::fromLatin1(part))) << part;
    const auto config = MarkdownStyler::messageConfiguration();
    // The number is looked up like any other word, so the prefix must be real text in the document
    // and not a marker drawn by a list format.
    EXPECT_EQ(formatAt(*document, QStringLiteral("1.")).foreground().color(), config.listItemPrefixColor);
    EXPECT_EQ(formatAt(*document, QStringLiteral("quoted")).foreground().color(), config.blockQuote);
    EXPECT_LT(text.indexOf(QStringLiteral("first")), text.indexOf(QStringLiteral("inner")));
}

TEST(MarkdownMessageModel, everyAssignmentReplacesTheEditorContent)
{
    MarkDownTextViewModel model;
    // The pointer is taken once and used to the end, so assignments have to refill this same
    // editor.
    QTextEdit* editor = model.richText.editor.get();
    EXPECT_TRUE(editor->isReadOnly());
    EXPECT_TRUE(model.text().isEmpty());

    model.setText(QStringLiteral("## Answer"));
    EXPECT_EQ(editor->toPlainText(), QStringLiteral("Answer"));
    // text() returns the Markdown source, so appending to it works as a growing answer does. The
    // heading ends at the newline, and "more" becomes a paragraph below it.
    model.setText(model.text() + QStringLiteral("\nmore"));
    EXPECT_EQ(editor->toPlainText(), QStringLiteral("Answer\nmore"));

    // The user's edits stay in the editor only; the next assignment replaces them.
    model.setIsEditing(true);
    EXPECT_FALSE(editor->isReadOnly());
    // The keys go in wherever the cursor stands after the last assignment, hence a check for
    // containing the text and not for its place.
    QTest::keyClicks(editor, QStringLiteral("typed "));
    EXPECT_TRUE(editor->toPlainText().contains(QStringLiteral("typed ")));
    EXPECT_EQ(model.text(), QStringLiteral("## Answer\nmore"));
    model.setText(QStringLiteral("fresh"));
    EXPECT_EQ(editor->toPlainText(), QStringLiteral("fresh"));
    model.setIsEditing(false);
    EXPECT_TRUE(editor->isReadOnly());
}

TEST(MarkdownMessageModel, streamingScrollsOnceThenOnceMoreAtTheEnd)
{
    MarkDownTextViewModel model;
    QTextEdit* editor = model.richText.editor.get();
    // The editor is kept low so that ten paragraphs overflow it; if they all fitted, the scroll
    // bar would stay at 0 and the check on its value would fail.
    editor->resize(300, 120);
    editor->show();
    int scrolls = 0;
    model.richText.didScrollToEnd = [&] { ++scrolls; };
    // What the message view does when it is made.
    QObject::connect(model.richText.context.get(), &kalvo::RichTextContext::action, editor,
        [&](const kalvo::RichTextAction& action) { model.richText.handleAutoScroll(action); });

    QString text;
    // The loop never returns to the event loop, so all ten assignments are made before a timer can
    // fire.
    for (int i = 0; i < 10; ++i) {
        text += QStringLiteral("line %1\n\n").arg(i);
        model.setText(text);
    }
    // One scroll after the burst (the others fall in its throttle), one more when it has ended.
    ASSERT_EQ_SOON(scrolls, 1);
    // The order of the two waits matters: the count has to be seen at 1 before it reaches 2, which
    // tells the early scroll from the final one.
    ASSERT_EQ_SOON(scrolls, 2);
    EXPECT_FALSE(model.richText.scrolling.finalTimer->isActive()) << "nothing more is due";
    QScrollBar* bar = editor->verticalScrollBar();
    EXPECT_GT(bar->value(), 0);
    QTextCursor last(editor->document());
    last.movePosition(QTextCursor::End);
    // cursorRect is in viewport coordinates, so the rectangle of the last position lies inside the
    // viewport only when the editor has scrolled down to it.
    EXPECT_TRUE(editor->viewport()->rect().contains(editor->cursorRect(last))) << "the end is in sight";

    // Restyling is no reason to scroll.
    kalvo::RichTextAction bold;
    bold.kind = kalvo::RichTextAction::Kind::toggleStyle;
    // The action takes the same route through the context as the ones that do scroll, so it is
    // handleAutoScroll that must ignore this kind.
    model.richText.context->handle(bold);
    // Nothing to wait for: a scroll would come within its delay and the final timer's (400 ms).
    QTest::qWait(500);
    EXPECT_EQ(scrolls, 2);
}

} // namespace
