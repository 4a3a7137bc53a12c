/*
 * Wraps one text field and passes its geometry, text, font, colour and focus through to callers.
 * The field's editing callbacks are forwarded to the delegate with the draft as argument, while an
 * event filter turns moves and resizes into observer calls. Font, colour and text set by code go
 * through setTextSilently(), so they do not start an edit. The field may be deleted by its parent
 * widget, so methods check the QPointer first.
 */
#include "OrbiskCorvex/core/drawing/_ZVKTextDraft.h"

#include <QEvent>
#include <QTextCursor>

// Republishes the field's moves and resizes as frame changes of the draft.
class _ZVKTextDraft::FrameWatcher : public QObject {
public:
    explicit FrameWatcher(_ZVKTextDraft* draft)
        : m_draft(draft)
    {
    }
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // geometry() already holds the new rectangle when these events arrive. A visible field
        // that both moves and resizes sends two events, so the observer can run twice with the
        // same frame.
        if ((event->type() == QEvent::Move || event->type() == QEvent::Resize) && m_draft->m_frameObserver)
            m_draft->m_frameObserver(static_cast<QWidget*>(watched)->geometry());
        return false;
    }

private:
    _ZVKTextDraft* m_draft;
};

_ZVKTextDraft::_ZVKTextDraft(const QRect& frame)
    : m_textField(new _ZVKInternalNSTextField())
{
    m_textField->setGeometry(frame);
    m_watcher = new FrameWatcher(this);
    // Owned by the field, so the watcher also goes when a parent widget deletes the field.
    m_watcher->setParent(m_textField);
    m_textField->installEventFilter(m_watcher);
    m_textField->onBeginEditing = [this] {
        if (m_delegate)
            m_delegate->textDraftDidBeginEditing(this);
    };
    m_textField->onChange = [this] {
        if (m_delegate)
            m_delegate->textDraftDidChange(this);
    };
    m_textField->onEndEditing = [this] {
        if (m_delegate)
            m_delegate->textDraftDidEndEditing(this);
    };
}

_ZVKTextDraft::~_ZVKTextDraft()
{
    // Filter and callbacks come off before the delete, so nothing the field emits while closing
    // reaches this draft or its delegate.
    if (m_textField) {
        m_textField->removeEventFilter(m_watcher);
        m_textField->onBeginEditing = nullptr;
        m_textField->onChange = nullptr;
        m_textField->onEndEditing = nullptr;
        delete m_textField.data();
    }
}

QFont _ZVKTextDraft::font() const
{
    return m_textField ? m_textField->currentFont() : QFont();
}

void _ZVKTextDraft::setFont(const QFont& font)
{
    if (!m_textField)
        return;
    m_textField->setTextSilently([&] {
        // The current font serves the next typed characters, the default font the document's
        // unformatted text, and the merge below the text already there. Merging changes only the
        // properties set in the format, so text colours stay.
        m_textField->setCurrentFont(font);
        m_textField->document()->setDefaultFont(font);
        QTextCursor all(m_textField->document());
        all.select(QTextCursor::Document);
        QTextCharFormat format;
        format.setFont(font);
        all.mergeCharFormat(format);
    });
}

QRect _ZVKTextDraft::frame() const
{
    return m_textField ? m_textField->geometry() : QRect();
}

void _ZVKTextDraft::setFrame(const QRect& frame)
{
    if (m_textField)
        m_textField->setGeometry(frame);
}

QRect _ZVKTextDraft::bounds() const
{
    return m_textField ? m_textField->rect() : QRect();
}

QTextDocumentFragment _ZVKTextDraft::attributedText() const
{
    if (!m_textField)
        return {};
    // A separate cursor leaves the user's own selection and caret where they are.
    QTextCursor all(m_textField->document());
    all.select(QTextCursor::Document);
    return all.selection();
}

void _ZVKTextDraft::setAttributedText(const QTextDocumentFragment& text)
{
    if (!m_textField)
        return;
    m_textField->setTextSilently([&] {
        m_textField->clear();
        QTextCursor cursor(m_textField->document());
        cursor.insertFragment(text);
    });
}

QString _ZVKTextDraft::plainText() const
{
    return m_textField ? m_textField->toPlainText() : QString();
}

bool _ZVKTextDraft::isFirstResponder() const
{
    return m_textField && m_textField->isFirstResponder();
}

void _ZVKTextDraft::addToSuperview(QWidget* view)
{
    if (!m_textField || !view)
        return;
    m_textField->setParent(view);
    // setParent() hides a widget, so show() has to follow it.
    m_textField->show();
    m_textField->raise();
}

void _ZVKTextDraft::removeFromSuperview()
{
    if (!m_textField)
        return;
    m_textField->hide();
    m_textField->setParent(nullptr);
}

bool _ZVKTextDraft::becomeFirstResponder()
{
    return m_textField && m_textField->window() && m_textField->becomeFirstResponder();
}

bool _ZVKTextDraft::resignFirstResponder()
{
    return m_textField && m_textField->resignFirstResponder();
}

void _ZVKTextDraft::setTextColor(std::shared_ptr<ZVKColor> color)
{
    // Compares pointers: an equal colour in another object is applied again, and null keeps the
    // present colour.
    if (!color || color == m_internalTextColor)
        return;
    m_internalTextColor = color;
    if (!m_textField)
        return;
    m_textField->setTextSilently([&] {
        m_textField->setTextColor(color->systemColor());
        QTextCursor all(m_textField->document());
        all.select(QTextCursor::Document);
        QTextCharFormat format;
        format.setForeground(color->systemColor());
        all.mergeCharFormat(format);
    });
}

QColor _ZVKTextDraft::insertionPointColor() const
{
    if (!m_textField || !m_textField->parentWidget())
        return {};
    // Only visibility is stored, as the width: after setting red this returns the palette's text
    // colour, not red.
    return m_textField->cursorWidth() > 0 ? m_textField->palette().color(QPalette::Text) : QColor(Qt::transparent);
}

void _ZVKTextDraft::setInsertionPointColor(const QColor& color)
{
    if (!m_textField || !m_textField->parentWidget())
        return;
    // The caret takes the text colour; a clear caret is a caret of no width.
    m_textField->setCursorWidth(color.alpha() == 0 ? 0 : 1);
}
