/*
 * Per-state setters write into m_look and then run the matching update method, which asks m_look
 * what to show for the current enabled, down and selected flags and hands the answer to the label,
 * the image view or the layer. Presses arrive through Qt's signals: they set the cell's highlight,
 * the cell calls buttonCell, and everything is resolved again. Selection and enabled changes end
 * in the same refreshAll. Nothing shown is stored as a source of truth outside m_look, so a state
 * change can always rebuild the look from it.
 */
#include "RBButton.h"

#include "Colors.h"

#include <QApplication>
#include <QEvent>
#include <QPainter>

#include <cmath>

namespace kalvo {

RBButton::RBButton(QWidget* parent, Style style)
    : QAbstractButton(parent)
    , m_style(style)
{
    QAbstractButton::setText(QString());
    // Qt has already updated isDown() when it emits these signals, so the refresh triggered
    // through the cell reads the new pressed state.
    connect(this, &QAbstractButton::pressed, this, [this] { m_cell.highlight(true); });
    connect(this, &QAbstractButton::released, this, [this] { m_cell.highlight(false); });
    // During construction this virtual call, and those made inside it, run RBButton's own
    // versions; overrides in a subclass are not reached yet.
    setUp();
}

void RBButton::setUp()
{
    m_cell.setDelegate(this, this);
    m_look.setSystemFont(QApplication::font());
    m_look.setTitleColor(Colors::white(), RBControlState::normal);
    updateTitle();

    auto* label = RBTextField::labelWithString(QString(), this);
    label->setBordered(false);
    label->setBezeled(false);
    label->setDrawsBackground(false);
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_titleLabel = label;
    // Plain titles take the label's own break mode, so this has to follow the label's creation and
    // precede the updateTitle below.
    m_look.setLineBreakMode(label->lineBreakMode());

    auto* imageView = new ImageView(this);
    imageView->raise();
    m_imageView = imageView;

    // Applied once both children exist, because layoutSubviews does nothing until then.
    applyStyle();
    updateTitle();
    updateImage();
}

void RBButton::setStyle(Style style)
{
    m_style = style;
    applyStyle();
}

void RBButton::applyStyle()
{
    switch (m_style) {
    case Style::common:
        setCornerRadius(4);
        setTitleInset(EdgeInsets {});
        m_look.setBackgroundColor(Colors::blue(), RBControlState::normal);
        updateBackgroundColor();
        break;
    case Style::transparent:
        setCornerRadius(0);
        setTitleInset(EdgeInsets {});
        // Clears the colours of all states, including ones set by callers, so no state has a
        // background to show.
        m_look.removeAllBackgroundColors();
        updateBackgroundColor();
        break;
    case Style::utility:
        setCornerRadius(4);
        setTitleInset(EdgeInsets { -1, 0, 1, 0 });
        m_look.setBackgroundColor(Colors::systemGray(), RBControlState::normal);
        updateBackgroundColor();
        m_look.setBackgroundColor(Colors::lightGray(), RBControlState::highlighted);
        updateBackgroundColor();
        break;
    case Style::optionsPanel:
        setCornerRadius(4);
        m_look.setBackgroundColor(Colors::systemGray(), RBControlState::normal);
        updateBackgroundColor();
        m_look.setBackgroundColor(Colors::lightGray(), RBControlState::highlighted);
        updateBackgroundColor();
        break;
    }
}

void RBButton::setTitleInset(const EdgeInsets& inset)
{
    m_titleInset = inset;
    layoutSubviews();
}

void RBButton::setIsSelected(bool selected)
{
    m_isSelected = selected;
    refreshAll();
}

void RBButton::setTitle(const QString& title)
{
    // The text passes through the base button only briefly: adoptTitle reads it back, clears it
    // and files it under the normal state.
    QAbstractButton::setText(title);
    adoptTitle();
}

void RBButton::setAttributedTitle(const std::optional<RBAttributedString>& title)
{
    m_superAttributedTitle = title;
    adoptAttributedTitle();
}

void RBButton::setImage(const std::optional<KitImage>& image)
{
    setImage(image, RBControlState::normal);
}

void RBButton::setAlternateImage(const std::optional<KitImage>& image)
{
    setImage(image, RBControlState::highlighted);
}

void RBButton::adoptTitle()
{
    const QString title = QAbstractButton::text();
    QAbstractButton::setText(QString());
    // An empty string becomes no title, which removes the normal state's entry instead of storing
    // a blank one.
    setTitle(title.isEmpty() ? std::nullopt : std::optional<QString>(title), RBControlState::normal);
}

void RBButton::adoptAttributedTitle()
{
    std::optional<RBAttributedString> title;
    if (m_superAttributedTitle && m_superAttributedTitle->length() > 0)
        title = m_superAttributedTitle;
    // After a write the property holds an empty string object, not nullopt, while the real title
    // lives in m_look.
    m_superAttributedTitle = RBAttributedString {};
    setAttributedTitle(title, RBControlState::normal);
}

void RBButton::setTitle(const std::optional<QString>& title, RBControlState state)
{
    m_look.setTitle(title, state);
    updateTitle();
}

void RBButton::setAttributedTitle(const std::optional<RBAttributedString>& title, RBControlState state)
{
    m_look.setAttributedTitle(title, state);
    updateTitle();
}

void RBButton::setTitleColor(const std::optional<QColor>& color, RBControlState state)
{
    m_look.setTitleColor(color, state);
    updateTitle();
}

std::optional<QString> RBButton::title(RBControlState) const
{
    return std::nullopt;
}

void RBButton::setImage(const std::optional<KitImage>& image, RBControlState state)
{
    m_look.setImage(image, state);
    updateImage();
}

void RBButton::setImageTintColor(const std::optional<QColor>& color, RBControlState state)
{
    m_look.setImageTintColor(color, state);
    updateImage();
}

void RBButton::setBackgroundColor(const std::optional<QColor>& color, RBControlState state)
{
    m_look.setBackgroundColor(color, state);
    updateBackgroundColor();
}

void RBButton::buttonCell(RBButtonCell*, bool)
{
    // Both arguments are ignored; the refresh reads isDown() through isHighlighted() instead.
    refreshAll();
}

void RBButton::refreshAll()
{
    updateTitle();
    updateImage();
    updateBackgroundColor();
}

void RBButton::updateTitle()
{
    // setUp calls this once before the label exists, so the check is needed there too.
    if (!m_titleLabel)
        return;
    const auto shown = m_look.shownTitle(isEnabled(), isHighlighted(), m_isSelected);
    m_titleLabel->setAlphaValue(shown.alpha);
    m_titleLabel->setAttributedText(shown.value);
    // New text can change the label's size, so it has to be centred again.
    layoutSubviews();
}

void RBButton::updateImage()
{
    if (!m_imageView)
        return;
    const auto shown = m_look.shownImage(isEnabled(), isHighlighted(), m_isSelected);
    m_imageView->setAlphaValue(shown.alpha);
    m_imageView->setImage(shown.value);
}

void RBButton::updateBackgroundColor()
{
    // This writes the layer's colour directly, so a colour given to the one-argument
    // setBackgroundColor lasts only until the next refresh.
    setBackgroundColor(m_look.shownBackgroundColor(isEnabled(), isHighlighted(), m_isSelected));
}

void RBButton::layoutSubviews()
{
    if (!m_titleLabel || !m_imageView)
        return;
    // The label must take its fitted size first, since the centring below uses it.
    m_titleLabel->sizeToFit();
    // Opposite insets of equal size shift the area without resizing it: top -1 and bottom 1 give y
    // = -1 at full height.
    const QRectF area(m_titleInset.left, m_titleInset.top, width() - (m_titleInset.left + m_titleInset.right),
        height() - (m_titleInset.top + m_titleInset.bottom));
    const QSize label = m_titleLabel->size();
    // Whole pixels are needed for move(): a 41-wide label in a 100-wide area gives 29.5, which
    // rounds to 30.
    const int x = int(std::round(area.x() + (area.width() - label.width()) * 0.5));
    const int y = int(std::round(area.y() + (area.height() - label.height()) * 0.5));
    m_titleLabel->move(x, y);
    // The image view fills the whole button regardless of the title inset and centres its picture
    // itself.
    m_imageView->setGeometry(rect());
}

void RBButton::setAcceptsInteractionEvents(bool accepts)
{
    m_acceptsInteractionEvents = accepts;
    // Only mouse delivery is switched off; the button stays enabled, so its look does not change.
    setAttribute(Qt::WA_TransparentForMouseEvents, !accepts);
}

void RBButton::setBackgroundColor(const std::optional<QColor>& color)
{
    m_layer.setBackgroundColor(color);
    update();
}

void RBButton::setBorderColor(const std::optional<QColor>& color)
{
    m_layer.setBorderColor(color);
    update();
}

void RBButton::setBorderWidth(qreal width)
{
    m_layer.setBorderWidth(width);
    update();
}

void RBButton::setCornerRadius(qreal radius)
{
    m_layer.setCornerRadius(radius);
    update();
}

QSize RBButton::sizeHint() const
{
    QSize size = m_titleLabel ? m_titleLabel->sizeHint() : QSize();
    // A 60x16 label with zero insets gives 76x24. Without a label the invalid size (-1, -1) grows
    // to 15x7, and the minimum below lifts it to 40x24.
    size += QSize(int(m_titleInset.left + m_titleInset.right) + 16, int(m_titleInset.top + m_titleInset.bottom) + 8);
    return size.expandedTo(QSize(40, 24));
}

void RBButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    // Only the layer is drawn here; the label and image view are child widgets and paint
    // themselves on top.
    m_layer.paint(painter, QRectF(rect()));
}

void RBButton::resizeEvent(QResizeEvent* event)
{
    QAbstractButton::resizeEvent(event);
    layoutSubviews();
}

void RBButton::changeEvent(QEvent* event)
{
    QAbstractButton::changeEvent(event);
    // Qt also sends this event when a parent's enabling or disabling changes this button's
    // effective state.
    if (event->type() == QEvent::EnabledChange)
        refreshAll();
}

} // namespace kalvo
