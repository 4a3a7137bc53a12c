/*
 * Turns Qt's text and focus signals into begin, change and end notices for one edit. The first
 * change that is not silent sets the editing flag and fires onBeginEditing before onChange; losing
 * focus or resigning clears the flag and fires onEndEditing.
 */
#include "OrbiskCorvex/core/drawing/_ZVKInternalNSTextField.h"

#include <QFocusEvent>

_ZVKInternalNSTextField::_ZVKInternalNSTextField(QWidget* parent)
    : QTextEdit(parent)
{
    setFrameStyle(QFrame::NoFrame);
    setAttribute(Qt::WA_TranslucentBackground);
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setAcceptRichText(false);
    setTabChangesFocus(false);
    document()->setDocumentMargin(0);
    QPalette transparent = palette();
    transparent.setColor(QPalette::Base, Qt::transparent);
    setPalette(transparent);
    connect(this, &QTextEdit::textChanged, this, [this] { textDidChange(); });
}

bool _ZVKInternalNSTextField::becomeFirstResponder()
{
    setFocus(Qt::OtherFocusReason);
    m_isFirstResponder = true;
    if (m_responderDelegate)
        m_responderDelegate->textFieldBecomeFirstResponder(this);
    return true;
}

bool _ZVKInternalNSTextField::resignFirstResponder()
{
    // Read before the flags are cleared, since it decides whether an end is announced. The flags
    // must fall before clearFocus(), which sends the focus-out event at once: focusOutEvent() then
    // sees no first responder and does not resign a second time.
    const bool wasEditing = m_isEditing;
    m_isFirstResponder = false;
    m_isEditing = false;
    if (hasFocus())
        clearFocus();
    if (wasEditing && onEndEditing)
        onEndEditing();
    return true;
}

void _ZVKInternalNSTextField::setTextSilently(const std::function<void()>& change)
{
    // textChanged is emitted while change() runs, so the flag covers it.
    m_silent = true;
    change();
    m_silent = false;
}

void _ZVKInternalNSTextField::focusOutEvent(QFocusEvent* event)
{
    QTextEdit::focusOutEvent(event);
    // Focus moving to a popup (the context menu) does not end the edit.
    if (event->reason() != Qt::PopupFocusReason && m_isFirstResponder)
        resignFirstResponder();
}

void _ZVKInternalNSTextField::textDidChange()
{
    if (m_silent)
        return;
    if (!m_isEditing) {
        m_isEditing = true;
        if (onBeginEditing)
            onBeginEditing();
    }
    if (onChange)
        onChange();
}
