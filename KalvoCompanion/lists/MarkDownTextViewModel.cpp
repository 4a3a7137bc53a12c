/*
 * Renders Markdown source into the embedded editor and keeps the end of a growing text in view.
 * setText stores the source, renders it whole and hands the result to the rich-text context as an
 * action; handleAutoScroll takes such actions and times the calls to scrollToEnd. The timers are
 * tied to the context object, so their callbacks do not run once it is gone.
 */
#include "KalvoCompanion/lists/MarkDownTextViewModel.h"

#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocument>

#include <cmark.h>

namespace kalvo {

MarkDownTextViewModel::RichText::RichText()
    : context(std::make_unique<RichTextContext>())
    , editor(std::make_unique<RichTextEditor>(context.get()))
{
}

QTextEdit* MarkDownTextViewModel::RichText::textView()
{
    if (!richTextEditorTextView)
        richTextEditorTextView = editor.get();
    return richTextEditorTextView;
}

void MarkDownTextViewModel::RichText::handleAutoScroll(const RichTextAction& action)
{
    if (action.kind != RichTextAction::Kind::setAttributedString)
        return;
    QTimer::singleShot(100, context.get(), [this] {
        if (!scrolling.isThrottleActive) {
            scrolling.isThrottleActive = true;
            scrollToEnd();
            QTimer::singleShot(
                int(scrolling.throttleInterval * 1000), context.get(), [this] { scrolling.isThrottleActive = false; });
        }
        // Replacing the timer drops a pending trailing scroll, so a burst ends with just one.
        // Updates at 0, 50 and 120 ms get here at about 100, 150 and 220: the first and third
        // scroll at once, the second falls in the throttle, and the trailing scroll comes near
        // 520.
        scrolling.finalTimer = std::make_unique<QTimer>();
        scrolling.finalTimer->setSingleShot(true);
        scrolling.finalTimer->setInterval(int(scrolling.finalTimerInterval * 1000));
        QObject::connect(scrolling.finalTimer.get(), &QTimer::timeout, context.get(), [this] { scrollToEnd(); });
        scrolling.finalTimer->start();
    });
}

void MarkDownTextViewModel::RichText::scrollToEnd()
{
    QTextEdit* view = textView();
    if (!view)
        return;
    // An empty document still counts one character, its closing block separator, hence the minus
    // one.
    const int length = view->document()->characterCount() - 1;
    if (length <= 0)
        return;
    QTextCursor last(view->document());
    last.setPosition(length - 1);
    last.setPosition(length, QTextCursor::KeepAnchor);
    const QRect rect = view->cursorRect(last);
    QScrollBar* bar = view->verticalScrollBar();
    const int height = view->viewport()->height();
    // cursorRect is in viewport coordinates: with height 400 and bottom 450 the bar moves by 51,
    // which puts the bottom at 399, the last visible row.
    if (rect.bottom() >= height)
        bar->setValue(bar->value() + rect.bottom() - height + 1);
    else if (rect.top() < 0)
        bar->setValue(bar->value() + rect.top());
    if (didScrollToEnd)
        didScrollToEnd();
}

MarkDownTextViewModel::MarkDownTextViewModel()
    : MarkDownTextViewModel(std::make_shared<MarkdownStyler>(MarkdownStyler::messageConfiguration()))
{
}

MarkDownTextViewModel::MarkDownTextViewModel(std::shared_ptr<const MarkdownStyler> styler)
    : markdownProcessor(MarkdownToNSAttributedStringProcessor::cmark(CMARK_OPT_HARDBREAKS, styler))
    , m_styler(std::move(styler))
{
    richText.context->setIsEditable(isEditing());
}

void MarkDownTextViewModel::setText(const QString& text)
{
    m_text = text;
    RichTextAction action;
    action.kind = RichTextAction::Kind::setAttributedString;
    action.attributedString = markdownProcessor.attributedString(text);
    richText.context->handle(action);
}

void MarkDownTextViewModel::setIsEditing(bool editing)
{
    m_isEditing = editing;
    richText.context->setIsEditable(editing);
}

} // namespace kalvo
