/*
 * Draws a text field or label by hand and brings in a real line edit only while the user is
 * typing. The text and its overrides sit in m_attributedText; the cell keeps the text and font for
 * measuring, so a change to either here ends in refreshCellContent, which also asks for layout and
 * a repaint. Painting goes from layer to border to text, placed by the cell's alignedRect. An edit
 * opens over that same rectangle, and finishEditing writes the result back before signalling it.
 */
#include "RBTextField.h"

#include <QFontMetricsF>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>

#include <cmath>

namespace kalvo {

namespace {

Qt::TextElideMode elideMode(LineBreakMode mode)
{
    switch (mode) {
    case LineBreakMode::byTruncatingHead:
        return Qt::ElideLeft;
    case LineBreakMode::byTruncatingMiddle:
        return Qt::ElideMiddle;
    case LineBreakMode::byTruncatingTail:
        return Qt::ElideRight;
    default:
        return Qt::ElideNone;
    }
}

// Width of `text` with every digit as wide as the widest digit.
qreal monospacedWidth(const QFontMetricsF& metrics, const QString& text, qreal digitAdvance)
{
    qreal width = 0;
    // paintEvent advances by the same amount per character, so this sum must match its loop or
    // centred and right-aligned text would shift.
    for (QChar c : text)
        width += c.isDigit() ? digitAdvance : metrics.horizontalAdvance(c);
    return width;
}

qreal widestDigit(const QFontMetricsF& metrics)
{
    qreal widest = 0;
    for (char c = '0'; c <= '9'; ++c)
        widest = std::max(widest, metrics.horizontalAdvance(QLatin1Char(c)));
    return widest;
}

} // namespace

RBTextField::RBTextField(QWidget* parent)
    : QWidget(parent)
    , m_cell(std::make_unique<RBTextFieldCell>())
{
    m_backgroundColor = palette().color(QPalette::Base);
    // updateLayerBackground does nothing until the layer exists, so it has to be created first.
    m_layer.ensure();
    updateLayerBackground();
    if (m_usesDefaultPanelStyle)
        applyPanelBorder();
    refreshCellContent();
}

RBTextField::~RBTextField() = default;

// A new cell starts out bordered, bezeled and editable, so a label has to switch each of these
// off.
RBTextField* RBTextField::labelWithString(const QString& text, QWidget* parent)
{
    auto* label = new RBTextField(parent);
    label->setBordered(false);
    label->setBezeled(false);
    label->setDrawsBackground(false);
    label->setEditable(false);
    label->setTextColor(label->palette().color(QPalette::WindowText));
    label->setText(text);
    return label;
}

// Replaces the whole attributed string, so a font, colour or line break mode set through
// setAttributedText is dropped; none becomes the empty string.
void RBTextField::setText(const std::optional<QString>& text)
{
    m_attributedText = RBAttributedString();
    m_attributedText.text = text.value_or(QString());
    refreshCellContent();
}

void RBTextField::setAttributedText(const std::optional<RBAttributedString>& text)
{
    m_attributedText = text.value_or(RBAttributedString {});
    refreshCellContent();
}

void RBTextField::setUsesMonospacedFont(bool uses)
{
    m_usesMonospacedFont = uses;
    if (auto font = effectiveFont())
        QWidget::setFont(*font);
    refreshCellContent();
}

void RBTextField::setUsesDefaultPanelStyle(bool uses)
{
    m_usesDefaultPanelStyle = uses;
    applyDefaultPanelStyle();
}

void RBTextField::setTextVerticalAlignment(RBTextVerticalAlignment alignment)
{
    m_cell->setTextVerticalAlignment(alignment);
    update();
}

void RBTextField::setTextInset(const EdgeInsets& inset)
{
    m_cell->setTextInset(inset);
    update();
}

void RBTextField::setTextFont(const QFont& font)
{
    m_baseFont = font;
    if (auto effective = effectiveFont())
        QWidget::setFont(*effective);
    refreshCellContent();
}

// Does not return none: the first call without a base font pins the widget's current font as the
// base, and later calls return it until setTextFont replaces it.
std::optional<QFont> RBTextField::effectiveFont()
{
    if (!m_baseFont)
        m_baseFont = font();
    // Digit spacing is applied when the text is laid out (Qt 6.4 has no font feature API), so the
    // effective font keeps the base font's face and size either way.
    return m_baseFont;
}

void RBTextField::setDrawsBackground(bool draws)
{
    m_drawsBackground = draws;
    updateLayerBackground();
}

void RBTextField::setBackgroundColor(const QColor& color)
{
    m_backgroundColor = color;
    updateLayerBackground();
}

void RBTextField::setTextColor(const QColor& color)
{
    m_cell->setTextColor(color);
    update();
}

void RBTextField::setBordered(bool bordered)
{
    m_cell->setBordered(bordered);
    refreshCellContent();
}

void RBTextField::setBezeled(bool bezeled)
{
    m_cell->setBezeled(bezeled);
    refreshCellContent();
}

void RBTextField::setLineBreakMode(LineBreakMode mode)
{
    m_lineBreakMode = mode;
    update();
}

void RBTextField::setAlphaValue(qreal alpha)
{
    m_alphaValue = alpha;
    update();
}

void RBTextField::setHorizontalAlignment(Qt::Alignment alignment)
{
    // Vertical flags are masked off because painting adds AlignTop and the editor adds
    // AlignVCenter to this value.
    m_horizontalAlignment = alignment & Qt::AlignHorizontal_Mask;
    update();
}

void RBTextField::updateLayerBackground()
{
    if (!m_layer.exists())
        return;
    m_layer.setBackgroundColor(m_drawsBackground ? std::optional<QColor>(m_backgroundColor) : std::nullopt);
    update();
}

void RBTextField::applyDefaultPanelStyle()
{
    setTextVerticalAlignment(RBTextVerticalAlignment::center);
    if (!m_usesDefaultPanelStyle)
        return;
    applyPanelBorder();
    EdgeInsets inset = textInset();
    inset.left = 4;
    setTextInset(inset);
    inset.right = 4;
    setTextInset(inset);
}

// The layer carries the border here, so both cell flags are cleared to keep paintEvent from
// drawing its own rectangle as well.
void RBTextField::applyPanelBorder()
{
    setBordered(false);
    setBezeled(false);
    m_layer.setBorderWidth(1);
    m_layer.setCornerRadius(4);
    update();
}

// A font in the attributed string wins over the widget's font, the same choice sizeHint and
// paintEvent make, so measured and drawn text agree.
void RBTextField::refreshCellContent()
{
    m_cell->setContent(m_attributedText.text, m_attributedText.font.value_or(font()));
    updateGeometry();
    update();
}

QSize RBTextField::sizeHint() const
{
    const QFont drawFont = m_attributedText.font.value_or(font());
    QSizeF size = m_cell->cellSizeForBounds(QRectF(0, 0, 1e6, 1e6));
    if (m_usesMonospacedFont) {
        const QFontMetricsF metrics(drawFont);
        // The 4 is the side padding of 2 that titleRectForBounds takes from each edge. With a
        // widest digit of 8, "11" gives 16 + 4 = 20, and insets of 4 and 4 make 28.
        size.setWidth(monospacedWidth(metrics, m_attributedText.text, widestDigit(metrics)) + 4);
    }
    const EdgeInsets& inset = m_cell->textInset();
    return QSize(int(std::ceil(size.width() + inset.left + inset.right)), int(std::ceil(size.height())));
}

void RBTextField::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setOpacity(m_alphaValue);
    m_layer.paint(painter, QRectF(rect()));
    if (m_cell->isBezeled() || m_cell->isBordered()) {
        painter.setPen(QPen(palette().color(QPalette::Mid), 1));
        painter.setBrush(Qt::NoBrush);
        // A pen 1 wide is centred on its path, so the half-unit shift keeps the line inside the
        // widget: at a width of 100 it runs from 0.5 to 99.5.
        painter.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
    }
    // The line edit shows the text during an edit; text drawn here would show through its
    // transparent background.
    if (isEditing())
        return;
    const QFont drawFont = m_attributedText.font.value_or(font());
    const QColor color = m_attributedText.foregroundColor.value_or(m_cell->textColor());
    const QRectF area = m_cell->alignedRect(QRectF(rect()));
    // The height from alignedRect includes the 2 above and below that a border or bezel adds, so
    // they are trimmed again: text 16 high arrives as 20 and leaves as 16.
    const qreal padding = (m_cell->isBordered() || m_cell->isBezeled()) ? 2 : 0;
    const QRectF textArea = area.adjusted(0, padding, 0, -padding);
    painter.setFont(drawFont);
    painter.setPen(color);
    const QFontMetricsF metrics(drawFont);
    const LineBreakMode mode = m_attributedText.lineBreakMode.value_or(m_lineBreakMode);
    if (m_usesMonospacedFont) {
        const qreal digit = widestDigit(metrics);
        const qreal width = monospacedWidth(metrics, m_attributedText.text, digit);
        qreal x = textArea.x();
        if (m_horizontalAlignment & Qt::AlignHCenter)
            x += (textArea.width() - width) / 2;
        else if (m_horizontalAlignment & Qt::AlignRight)
            x += textArea.width() - width;
        const qreal baseline = textArea.y() + metrics.ascent();
        for (QChar c : m_attributedText.text) {
            const qreal advance = c.isDigit() ? digit : metrics.horizontalAdvance(c);
            // A narrow digit is centred in its slot: with slots of 8, a "1" that is 5 wide starts
            // 1.5 in, and the next character still begins 8 further on.
            const qreal offset = c.isDigit() ? (digit - metrics.horizontalAdvance(c)) / 2 : 0;
            painter.drawText(QPointF(x + offset, baseline), QString(c));
            x += advance;
        }
        return;
    }
    const bool wraps = mode == LineBreakMode::byWordWrapping || mode == LineBreakMode::byCharWrapping;
    if (wraps && !m_cell->usesSingleLineMode()) {
        painter.drawText(textArea, int(m_horizontalAlignment | Qt::AlignTop | Qt::TextWordWrap), m_attributedText.text);
        return;
    }
    // The extra half unit keeps rounding from eliding text that just fits.
    const QString shown = metrics.elidedText(m_attributedText.text, elideMode(mode), textArea.width() + 0.5);
    painter.drawText(textArea, int(m_horizontalAlignment | Qt::AlignTop), shown);
}

void RBTextField::mousePressEvent(QMouseEvent* event)
{
    if (m_cell->isEditable() && isEnabled() && !isEditing()) {
        startEditing();
        event->accept();
        return;
    }
    QWidget::mousePressEvent(event);
}

void RBTextField::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    updateLayerBackground();
    if (m_usesDefaultPanelStyle)
        applyPanelBorder();
}

void RBTextField::startEditing()
{
    auto* editor = new QLineEdit(this);
    editor->setFrame(false);
    editor->setFont(m_attributedText.font.value_or(font()));
    editor->setText(m_attributedText.text);
    editor->setAlignment(m_horizontalAlignment | Qt::AlignVCenter);
    editor->setStyleSheet(QStringLiteral("background: transparent;"));
    editor->setGeometry(m_cell->alignedRect(QRectF(rect())).toAlignedRect());
    connect(editor, &QLineEdit::editingFinished, this, &RBTextField::finishEditing);
    m_editor = editor;
    editor->show();
    editor->setFocus(Qt::MouseFocusReason);
    update();
}

void RBTextField::finishEditing()
{
    // editingFinished can arrive twice, on Return and again when focus leaves; clearing m_editor
    // below makes the second call return here.
    if (!m_editor)
        return;
    const QString edited = m_editor->text();
    // This runs inside a signal from the editor, so deleting it must wait for the event loop.
    m_editor->deleteLater();
    m_editor = nullptr;
    // Working on a copy keeps the font, colour and line break mode, which setText would drop.
    RBAttributedString text = m_attributedText;
    text.text = edited;
    setAttributedText(text);
    // Sent last, so listeners already find the new string in text(); it is sent even if nothing
    // changed.
    emit textEdited(edited);
}

} // namespace kalvo
