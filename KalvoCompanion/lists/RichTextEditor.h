#pragma once

#include <QColor>
#include <QObject>
#include <QTextEdit>
#include <QWidget>

#include <memory>

class QTextDocument;

namespace kalvo {

// An editing action sent through a RichTextContext. Only setAttributedString replaces the whole
// content; the others restyle the selection.
struct RichTextAction {
    enum class Kind {
        setAttributedString,
        setAlignment,
        toggleStyle,
        setFontSize,
        setForegroundColor,
        setBackgroundColor,
        stepIndent,
        stepSuperscript,
    };
    enum class Style { bold, italic, underlined, strikethrough };

    Kind kind = Kind::setAttributedString;
    std::shared_ptr<const QTextDocument> attributedString; // setAttributedString
    Qt::Alignment alignment = Qt::AlignLeft; // setAlignment
    Style style = Style::bold; // toggleStyle
    qreal fontSize = 0; // setFontSize
    QColor color; // set...Color
    int step = 0; // stepIndent, stepSuperscript: +1 or -1
};

// The observable state an editor is bound to: whether it may be edited, and the stream of
// actions (signal `action`) that every bound editor applies.
class RichTextContext : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    bool isEditable() const { return m_isEditable; }
    void setIsEditable(bool editable);

    void handle(const RichTextAction& action) { emit this->action(action); }

signals:
    void action(const RichTextAction& action);
    void isEditableChanged(bool editable);

private:
    bool m_isEditable = true;
};

// The editor view: a rich-text edit that follows its context.
class RichTextEditor : public QTextEdit {
    Q_OBJECT
public:
    explicit RichTextEditor(RichTextContext* context, QWidget* parent = nullptr);
    RichTextContext* context() const { return m_context; }

private:
    void apply(const RichTextAction& action);

    RichTextContext* m_context;
};

// The format side panel: alignment, colours, font size, indent, styles and superscript for the
// editor's selection, sent as actions through the context.
class RichTextFormatSidebar : public QWidget {
    Q_OBJECT
public:
    explicit RichTextFormatSidebar(RichTextContext* context, QWidget* parent = nullptr);
};

} // namespace kalvo
