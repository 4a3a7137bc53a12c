/*
 * Links a formatting sidebar to a rich text editor through a shared RichTextContext, so that
 * neither knows the other. The sidebar turns each click into a RichTextAction and gives it to the
 * context; the editor applies the actions that the context's signal delivers. Whether editing is
 * allowed travels the same way, as a change signal. Replacing the document, aligning and indenting
 * finish inside their own case, while character formats are gathered in one format object and
 * merged at the end.
 */
#include "KalvoCompanion/lists/RichTextEditor.h"

#include <QColorDialog>
#include <QGridLayout>
#include <QLabel>
#include <QPointer>
#include <QSpinBox>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QToolButton>
#include <QVBoxLayout>

namespace kalvo {

void RichTextContext::setIsEditable(bool editable)
{
    if (m_isEditable == editable)
        return;
    // Stored before the signal goes out, so a slot that reads isEditable() sees the new value.
    m_isEditable = editable;
    emit isEditableChanged(editable);
}

RichTextEditor::RichTextEditor(RichTextContext* context, QWidget* parent)
    : QTextEdit(parent)
    , m_context(context)
{
    setAcceptRichText(true);
    // The signal reports only later changes, so the starting state has to be read here.
    setReadOnly(!context->isEditable());
    connect(context, &RichTextContext::isEditableChanged, this, [this](bool editable) {
        setReadOnly(!editable);
        if (editable)
            setTextInteractionFlags(Qt::TextEditorInteraction);
    });
    connect(context, &RichTextContext::action, this, &RichTextEditor::apply);
}

void RichTextEditor::apply(const RichTextAction& action)
{
    // textCursor() returns a copy: selecting a word on it further down leaves the user's visible
    // cursor and selection alone.
    QTextCursor cursor = textCursor();
    // Starts empty and gets only the property being changed; merging it therefore keeps the text's
    // other formatting.
    QTextCharFormat chars;
    switch (action.kind) {
    case RichTextAction::Kind::setAttributedString: {
        // A copy: the editor's edits never reach the sender's document.
        QTextDocument* copy = action.attributedString ? action.attributedString->clone(this) : new QTextDocument(this);
        // The editor frees its own first document; earlier copies are ours.
        QPointer<QTextDocument> old = document();
        // The swap comes before the delete because the editor uses the old document until then. It
        // may free that document itself, in which case the QPointer is null and the check below
        // skips it. A null attributedString ends up as an empty document.
        setDocument(copy);
        if (old && old->parent() == this)
            delete old.data();
        return;
    }
    case RichTextAction::Kind::setAlignment:
        setAlignment(action.alignment);
        return;
    case RichTextAction::Kind::toggleStyle: {
        // The format at the cursor position decides the direction of the toggle, so a selection
        // with mixed styles becomes uniform.
        const QTextCharFormat current = cursor.charFormat();
        switch (action.style) {
        case RichTextAction::Style::bold:
            // Any weight from Bold up turns Normal and anything lighter turns Bold: DemiBold (600)
            // becomes Bold (700), Black (900) becomes Normal.
            chars.setFontWeight(current.fontWeight() >= QFont::Bold ? QFont::Normal : QFont::Bold);
            break;
        case RichTextAction::Style::italic:
            chars.setFontItalic(!current.fontItalic());
            break;
        case RichTextAction::Style::underlined:
            chars.setFontUnderline(!current.fontUnderline());
            break;
        case RichTextAction::Style::strikethrough:
            chars.setFontStrikeOut(!current.fontStrikeOut());
            break;
        }
        break;
    }
    case RichTextAction::Kind::setFontSize:
        // Qt needs a point size above zero; other values leave the text untouched.
        if (action.fontSize <= 0)
            return;
        chars.setFontPointSize(action.fontSize);
        break;
    case RichTextAction::Kind::setForegroundColor:
        chars.setForeground(action.color);
        break;
    case RichTextAction::Kind::setBackgroundColor:
        chars.setBackground(action.color);
        break;
    case RichTextAction::Kind::stepIndent: {
        QTextBlockFormat block = cursor.blockFormat();
        // Stops at zero: a step of -1 at indent 0 stays 0, and at indent 2 gives 1.
        block.setIndent(std::max(0, block.indent() + action.step));
        cursor.setBlockFormat(block);
        return;
    }
    case RichTextAction::Kind::stepSuperscript: {
        // The steps run along subscript, normal, superscript and stop at the ends. From subscript,
        // +1 gives normal, a second +1 gives superscript, and a third changes nothing. A step of 0
        // gives normal.
        const auto current = cursor.charFormat().verticalAlignment();
        QTextCharFormat::VerticalAlignment next = QTextCharFormat::AlignNormal;
        if (action.step > 0)
            next = current == QTextCharFormat::AlignSubScript ? QTextCharFormat::AlignNormal
                                                              : QTextCharFormat::AlignSuperScript;
        else if (action.step < 0)
            next = current == QTextCharFormat::AlignSuperScript ? QTextCharFormat::AlignNormal
                                                                : QTextCharFormat::AlignSubScript;
        chars.setVerticalAlignment(next);
        break;
    }
    }
    // Character formats stop here on a read-only editor. A new document was set and returned
    // earlier, so a read-only editor can still be given its text.
    if (isReadOnly())
        return;
    // Without a selection the word at the cursor is formatted. Between words the selection stays
    // empty and no existing text changes.
    if (!cursor.hasSelection())
        cursor.select(QTextCursor::WordUnderCursor);
    cursor.mergeCharFormat(chars);
    // Goes to the editor's own cursor, so that text typed next has the format too. With a
    // selection it is applied twice, which changes nothing more because chars holds fixed values,
    // not toggles.
    mergeCurrentCharFormat(chars);
}

RichTextFormatSidebar::RichTextFormatSidebar(RichTextContext* context, QWidget* parent)
    : QWidget(parent)
{
    auto* layout = new QGridLayout(this);
    int row = 0;
    // Parents the button to the sidebar, which thereby owns it, and connects its click to the
    // given handler.
    auto button = [this](const QString& text, const QString& tip, std::function<void()> onClick) {
        auto* b = new QToolButton(this);
        b->setText(text);
        b->setToolTip(tip);
        connect(b, &QToolButton::clicked, this, std::move(onClick));
        return b;
    };
    // The handlers below copy this lambda, since they run long after the constructor has returned.
    // It holds the context as a plain pointer, so the context must outlive the sidebar's clicks.
    auto send = [context](RichTextAction action) { context->handle(action); };

    // The grid has four columns. row advances with the last widget of a line, so widgets that
    // share a line use the same value.
    layout->addWidget(new QLabel(tr("Alignment"), this), row++, 0, 1, 4);
    const std::pair<Qt::Alignment, QString> alignments[] = { { Qt::AlignLeft, tr("Left") },
        { Qt::AlignHCenter, tr("Centre") }, { Qt::AlignRight, tr("Right") }, { Qt::AlignJustify, tr("Justified") } };
    int column = 0;
    for (const auto& [alignment, name] : alignments) {
        // The button shows the first letter of the translated name, such as "L" for "Left", and
        // the tooltip the whole name. The value is copied into the handler because the array is
        // local to the constructor.
        layout->addWidget(button(name.left(1), name,
                              [send, alignment = alignment] {
                                  RichTextAction a;
                                  a.kind = RichTextAction::Kind::setAlignment;
                                  a.alignment = alignment;
                                  send(a);
                              }),
            row, column++);
    }
    ++row;

    layout->addWidget(new QLabel(tr("Style"), this), row++, 0, 1, 4);
    const std::pair<RichTextAction::Style, QString> styles[] = { { RichTextAction::Style::bold, tr("Bold") },
        { RichTextAction::Style::italic, tr("Italic") }, { RichTextAction::Style::underlined, tr("Underlined") },
        { RichTextAction::Style::strikethrough, tr("Strikethrough") } };
    column = 0;
    // These buttons keep no pressed state; the editor works out on or off from its text at each
    // click.
    for (const auto& [style, name] : styles) {
        layout->addWidget(button(name.left(1), name,
                              [send, style = style] {
                                  RichTextAction a;
                                  a.kind = RichTextAction::Kind::toggleStyle;
                                  a.style = style;
                                  send(a);
                              }),
            row, column++);
    }
    ++row;

    layout->addWidget(new QLabel(tr("Font size"), this), row, 0, 1, 2);
    auto* size = new QSpinBox(this);
    size->setRange(6, 96);
    // Set before the connection below, so that building the sidebar does not send a font size to
    // the editor.
    size->setValue(17);
    connect(size, &QSpinBox::valueChanged, this, [send](int value) {
        RichTextAction a;
        a.kind = RichTextAction::Kind::setFontSize;
        a.fontSize = value;
        send(a);
    });
    layout->addWidget(size, row++, 2, 1, 2);

    // Returns a click handler for the given kind, so both colour buttons share one dialog routine.
    auto colorAction = [this, send](RichTextAction::Kind kind) {
        return [this, send, kind] {
            const QColor color = QColorDialog::getColor(Qt::black, this);
            // Cancelling the dialog gives an invalid colour, and then no action is sent.
            if (!color.isValid())
                return;
            RichTextAction a;
            a.kind = kind;
            a.color = color;
            send(a);
        };
    };
    layout->addWidget(
        button(tr("Text colour"), tr("Text colour"), colorAction(RichTextAction::Kind::setForegroundColor)), row, 0, 1,
        2);
    layout->addWidget(
        button(tr("Background"), tr("Background colour"), colorAction(RichTextAction::Kind::setBackgroundColor)), row++,
        2, 1, 2);

    // One action kind serves two opposite buttons, told apart by the sign of step.
    auto stepAction = [send](RichTextAction::Kind kind, int step) {
        return [send, kind, step] {
            RichTextAction a;
            a.kind = kind;
            a.step = step;
            send(a);
        };
    };
    layout->addWidget(
        button(QStringLiteral("⇤"), tr("Decrease indent"), stepAction(RichTextAction::Kind::stepIndent, -1)), row, 0);
    layout->addWidget(
        button(QStringLiteral("⇥"), tr("Increase indent"), stepAction(RichTextAction::Kind::stepIndent, 1)), row, 1);
    layout->addWidget(
        button(QStringLiteral("x²"), tr("Superscript"), stepAction(RichTextAction::Kind::stepSuperscript, 1)), row, 2);
    // Subscript is a step of -1 on the superscript kind, so on superscript text the first click
    // gives normal and the second subscript.
    layout->addWidget(
        button(QStringLiteral("x₂"), tr("Subscript"), stepAction(RichTextAction::Kind::stepSuperscript, -1)), row++, 3);
    // The empty row after the last one takes the spare height and keeps the controls together at
    // the top.
    layout->setRowStretch(row, 1);
}

} // namespace kalvo
