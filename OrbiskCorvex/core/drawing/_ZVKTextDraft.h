#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/core/drawing/ZVKColor.h"
#include "OrbiskCorvex/core/drawing/_ZVKInternalNSTextField.h"

#include <QColor>
#include <QFont>
#include <QPointer>
#include <QRect>
#include <QTextDocumentFragment>

#include <functional>
#include <memory>

class _ZVKTextDraft;

class ZVK_EXPORT _ZVKTextDraftDelegate {
public:
    virtual ~_ZVKTextDraftDelegate() = default;
    virtual void textDraftDidBeginEditing(_ZVKTextDraft* draft) = 0;
    virtual void textDraftDidChange(_ZVKTextDraft* draft) = 0;
    virtual void textDraftDidEndEditing(_ZVKTextDraft* draft) = 0;
};

// The live text box of a text annotation: owns its field, forwards geometry, text and colours,
// tells its delegate when editing begins, changes and ends, and announces frame changes.
// Main thread.
class ZVK_EXPORT _ZVKTextDraft {
public:
    explicit _ZVKTextDraft(const QRect& frame);
    ~_ZVKTextDraft();
    _ZVKTextDraft(const _ZVKTextDraft&) = delete;
    _ZVKTextDraft& operator=(const _ZVKTextDraft&) = delete;

    _ZVKInternalNSTextField* textVisualElement() const { return m_textField; }
    QFont font() const;
    void setFont(const QFont& font);
    QRect frame() const;
    void setFrame(const QRect& frame);
    QRect bounds() const;
    // The text with its character formats.
    QTextDocumentFragment attributedText() const;
    void setAttributedText(const QTextDocumentFragment& text);
    QString plainText() const;
    bool isFirstResponder() const;
    void addToSuperview(QWidget* view);
    void removeFromSuperview();
    bool becomeFirstResponder();
    bool resignFirstResponder();

    std::shared_ptr<ZVKColor> textColor() const { return m_internalTextColor; }
    void setTextColor(std::shared_ptr<ZVKColor> color);
    // The caret's colour; invalid while the field is not in a window.
    QColor insertionPointColor() const;
    void setInsertionPointColor(const QColor& color);

    _ZVKTextDraftDelegate* delegate() const { return m_delegate; }
    void setDelegate(_ZVKTextDraftDelegate* delegate) { m_delegate = delegate; }
    // Called with the new frame whenever the field moves or resizes.
    void setFrameObserver(std::function<void(const QRect&)> observer) { m_frameObserver = std::move(observer); }

private:
    class FrameWatcher;
    QPointer<_ZVKInternalNSTextField> m_textField;
    FrameWatcher* m_watcher = nullptr;
    std::shared_ptr<ZVKColor> m_internalTextColor;
    _ZVKTextDraftDelegate* m_delegate = nullptr;
    std::function<void(const QRect&)> m_frameObserver;
};
