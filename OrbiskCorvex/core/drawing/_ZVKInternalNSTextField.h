#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"

#include <QTextEdit>

#include <functional>

class _ZVKInternalNSTextField;

class ZVK_EXPORT _ZVKInternalNSTextFieldDelegate {
public:
    virtual ~_ZVKInternalNSTextFieldDelegate() = default;
    virtual void textFieldBecomeFirstResponder(_ZVKInternalNSTextField*) { }
};

// The editable, transparent text box of a text draft. Return inserts a line break and Tab a tab
// character instead of ending the edit. It keeps its own first-responder flag: an off-screen
// test display may never activate the window that would give it focus events.
class ZVK_EXPORT _ZVKInternalNSTextField : public QTextEdit {
public:
    explicit _ZVKInternalNSTextField(QWidget* parent = nullptr);

    bool becomeFirstResponder();
    bool resignFirstResponder();
    bool isFirstResponder() const { return m_isFirstResponder; }
    _ZVKInternalNSTextFieldDelegate* responderDelegate() const { return m_responderDelegate; }
    void setResponderDelegate(_ZVKInternalNSTextFieldDelegate* delegate) { m_responderDelegate = delegate; }

    // Editing notices (the draft listens): the first change of an edit, every change, the end.
    std::function<void()> onBeginEditing;
    std::function<void()> onChange;
    std::function<void()> onEndEditing;
    // Programmatic changes of the text are not edits.
    void setTextSilently(const std::function<void()>& change);

protected:
    void focusOutEvent(QFocusEvent* event) override;

private:
    void textDidChange();
    bool m_isFirstResponder = false;
    bool m_isEditing = false;
    bool m_silent = false;
    _ZVKInternalNSTextFieldDelegate* m_responderDelegate = nullptr;
};
