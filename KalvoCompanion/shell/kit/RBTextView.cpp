/*
 * Adds padding, a placeholder, a text-following minimum height and a layer-drawn background to
 * QTextEdit. The placeholder is a second RBTextView laid over the first as a child, and
 * updatePlaceholderAppearance passes colour, font, inset and fit setting on to it; the chain stops
 * there because the child has no placeholder of its own. Text changes switch its visibility and
 * recompute the height, and resizing recomputes the height and stretches the child to the new
 * rectangle.
 */
#include "RBTextView.h"

#include "Colors.h"

#include <QPainter>

#include <cmath>

namespace kalvo {

// Shows the placeholder; never takes the mouse from the text view beneath it.
class RBTextView::PlaceholderTextView : public RBTextView {
public:
    explicit PlaceholderTextView(QWidget* parent)
        : RBTextView(parent)
    {
        // Qt's own mouse delivery obeys this attribute; the hitTest override below answers only
        // direct callers.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setReadOnly(true);
        setFrameShape(QFrame::NoFrame);
        setFocusPolicy(Qt::NoFocus);
        setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        viewport()->setAutoFillBackground(false);
        setStyleSheet(QStringLiteral("background: transparent;"));
    }
    QWidget* hitTest(const QPoint&) override { return nullptr; }
};

RBTextView::RBTextView(QWidget* parent)
    : QTextEdit(parent)
    , m_placeholderTextColor(Colors::systemGray())
{
    // The document's own margin would add to the insets, so it is removed.
    document()->setDocumentMargin(0);
    connect(this, &QTextEdit::textChanged, this, &RBTextView::didChangeText);
}

void RBTextView::setFitsTextSize(bool fits)
{
    m_fitsTextSize = fits;
    updateHeightConstraint();
    updatePlaceholderAppearance();
}

void RBTextView::setTextInset(const std::optional<EdgeInsets>& inset)
{
    m_textInset = inset;
    // The symmetric pair is rounded: left 3 and right 6 average 4.5, kept as 5. The viewport
    // margins below use each side's own value instead, cut to whole pixels.
    if (inset)
        m_textContainerInset
            = QSizeF(std::round((inset->left + inset->right) * 0.5), std::round((inset->top + inset->bottom) * 0.5));
    else
        m_textContainerInset = QSizeF(0, 0);
    const QPointF origin = textContainerOrigin();
    const qreal right = inset ? inset->right : m_textContainerInset.width();
    const qreal bottom = inset ? inset->bottom : m_textContainerInset.height();
    setViewportMargins(int(origin.x()), int(origin.y()), int(right), int(bottom));
    updatePlaceholderAppearance();
}

QPointF RBTextView::textContainerOrigin() const
{
    if (m_textInset)
        return { m_textInset->left, m_textInset->top };
    return { m_textContainerInset.width(), m_textContainerInset.height() };
}

void RBTextView::setPlaceholder(const std::optional<QString>& placeholder)
{
    m_placeholder = placeholder;
    if (placeholder && !placeholder->isEmpty()) {
        if (!m_placeholderTextView) {
            m_placeholderTextView = new PlaceholderTextView(this);
            m_placeholderTextView->show();
        }
        m_placeholderTextView->setPlainText(*placeholder);
        m_placeholderTextView->setVisible(toPlainText().isEmpty());
        placePlaceholder();
        updatePlaceholderAppearance();
    } else if (m_placeholderTextView) {
        // Deleting the view sets the QPointer to null, so later calls see that there is no
        // placeholder.
        delete m_placeholderTextView.data();
    }
}

void RBTextView::setPlaceholderTextColor(const QColor& color)
{
    m_placeholderTextColor = color;
    updatePlaceholderAppearance();
}

void RBTextView::setPlaceholderFont(const std::optional<QFont>& font)
{
    m_placeholderFont = font;
    updatePlaceholderAppearance();
}

void RBTextView::setTextFont(const QFont& font)
{
    setFont(font);
    document()->setDefaultFont(font);
    updatePlaceholderAppearance();
}

QWidget* RBTextView::hitTest(const QPoint& point)
{
    return rect().contains(point) ? this : nullptr;
}

void RBTextView::updateHeightConstraint()
{
    // The optional is tested for being set, not for its value, so 0 counts as active.
    // updateHeightToFitText puts in the measured height on the next text change or resize.
    if (m_fitsTextSize && !m_heightConstraint) {
        m_heightConstraint = 0;
        setMinimumHeight(0);
    } else if (!m_fitsTextSize && m_heightConstraint) {
        m_heightConstraint.reset();
        setMinimumHeight(0);
    }
}

void RBTextView::updatePlaceholderAppearance()
{
    if (!m_placeholderTextView)
        return;
    QPalette palette = m_placeholderTextView->palette();
    palette.setColor(QPalette::Text, m_placeholderTextColor);
    m_placeholderTextView->setPalette(palette);
    m_placeholderTextView->setTextColor(m_placeholderTextColor);
    // Falls back to this view's font, which is why setTextFont sets the font before calling here.
    m_placeholderTextView->setTextFont(m_placeholderFont.value_or(font()));
    if (m_placeholder)
        m_placeholderTextView->setPlainText(*m_placeholder);
    m_placeholderTextView->setTextInset(m_textInset);
    m_placeholderTextView->setFitsTextSize(m_fitsTextSize);
}

void RBTextView::updateHeightToFitText()
{
    if (!m_fitsTextSize || !m_heightConstraint)
        return;
    // The document's height depends on its wrap width, so that has to match the viewport before
    // the size is read.
    document()->setTextWidth(viewport()->width());
    const qreal textHeight = document()->size().height();
    const qreal margin = m_textInset ? m_textInset->top + m_textInset->bottom : 2 * m_textContainerInset.height();
    m_heightConstraint = std::ceil(textHeight) + margin;
    // Text 33.2 high with insets of 6 and 5 gives 34 + 11 = 45; a frame 1 wide adds 2, so the
    // minimum is 47.
    setMinimumHeight(int(*m_heightConstraint) + 2 * frameWidth());
}

void RBTextView::didChangeText()
{
    if (m_placeholderTextView)
        m_placeholderTextView->setVisible(toPlainText().isEmpty());
    updateHeightToFitText();
}

void RBTextView::placePlaceholder()
{
    if (m_placeholderTextView)
        m_placeholderTextView->setGeometry(rect());
}

void RBTextView::setBackgroundColor(const std::optional<QColor>& color)
{
    m_layer.setBackgroundColor(color);
    viewport()->update();
}

void RBTextView::setBorderColor(const std::optional<QColor>& color)
{
    m_layer.setBorderColor(color);
    viewport()->update();
}

void RBTextView::setBorderWidth(qreal width)
{
    m_layer.setBorderWidth(width);
    viewport()->update();
}

void RBTextView::setCornerRadius(qreal radius)
{
    m_layer.setCornerRadius(radius);
    viewport()->update();
}

void RBTextView::paintEvent(QPaintEvent* event)
{
    {
        // The inner block ends this painter before QTextEdit opens its own on the same viewport,
        // since a widget takes one painter at a time. Painting first puts the layer behind the
        // text.
        QPainter painter(viewport());
        m_layer.paint(painter, QRectF(viewport()->rect()));
    }
    QTextEdit::paintEvent(event);
}

void RBTextView::resizeEvent(QResizeEvent* event)
{
    updateHeightToFitText();
    QTextEdit::resizeEvent(event);
    placePlaceholder();
}

} // namespace kalvo
