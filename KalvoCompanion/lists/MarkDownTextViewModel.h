#pragma once

#include "KalvoCompanion/lists/MarkdownStyler.h"
#include "KalvoCompanion/lists/MarkdownToNSAttributedStringProcessor.h"
#include "KalvoCompanion/lists/RichTextEditor.h"
#include "platform/core/Published.h"

#include <QPointer>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>

namespace kalvo {

// The model of a Markdown message view: the Markdown source, the editing and disabled flags and the
// embedded editor. Every assignment of `text` renders the whole text and replaces the editor's
// whole content. Main thread only.
class MarkDownTextViewModel {
public:
    struct RichText {
        struct Scrolling {
            bool isThrottleActive = false;
            std::unique_ptr<QTimer> finalTimer;
            double throttleInterval = 0.1;
            double finalTimerInterval = 0.3;
        };

        RichText();

        std::unique_ptr<RichTextContext> context;
        // Its parent is the view that places it; it goes with the model.
        std::unique_ptr<RichTextEditor> editor;
        QPointer<QTextEdit> richTextEditorTextView;
        Scrolling scrolling;
        // Told after each scroll to the end (immediate or trailing).
        std::function<void()> didScrollToEnd;

        // Keeps the end of a growing text in sight: reacts only to whole-content replacements, at
        // most one immediate scroll per throttle interval plus one trailing scroll.
        void handleAutoScroll(const RichTextAction& action);
        void scrollToEnd();
        QTextEdit* textView();
    };

    MarkDownTextViewModel();
    MarkDownTextViewModel(const MarkDownTextViewModel&) = delete;
    MarkDownTextViewModel& operator=(const MarkDownTextViewModel&) = delete;

    RichText richText;
    const MarkdownToNSAttributedStringProcessor markdownProcessor;

    QString text() const { return m_text.value(); }
    void setText(const QString& text);
    bool isEditing() const { return m_isEditing.value(); }
    void setIsEditing(bool editing);
    bool disableControls() const { return m_disableControls.value(); }
    void setDisableControls(bool disable) { m_disableControls = disable; }

    platform::Published<QString>& textPublisher() { return m_text; }
    platform::Published<bool>& isEditingPublisher() { return m_isEditing; }
    platform::Published<bool>& disableControlsPublisher() { return m_disableControls; }
    // Bumped when a change is announced without a published field changing.
    platform::Published<quint64>& objectWillChange() { return m_changes; }
    void sendObjectWillChange() { m_changes = m_changes.value() + 1; }

    const std::shared_ptr<const MarkdownStyler>& styler() const { return m_styler; }

private:
    explicit MarkDownTextViewModel(std::shared_ptr<const MarkdownStyler> styler);

    platform::Published<QString> m_text;
    platform::Published<bool> m_isEditing { false };
    platform::Published<bool> m_disableControls { false };
    platform::Published<quint64> m_changes { 0 };
    std::shared_ptr<const MarkdownStyler> m_styler;
};

} // namespace kalvo
