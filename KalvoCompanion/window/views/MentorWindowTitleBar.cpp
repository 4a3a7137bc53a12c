/*
 * Builds three symbol buttons, paints one shared blurred shadow beneath them, and turns their
 * clicks into window actions. Closing, mode toggling and resizing go through callbacks that may be
 * unset, while minimising acts on the enclosing window directly. Painting compares a key
 * describing the buttons' look with the stored one and renders the shadow again only when they
 * differ. A bound activity source enables or disables the close button and triggers a repaint.
 */
#include "MentorWindowTitleBar.h"

#include "DropShadow.h"
#include "KalvoCompanion/shell/kit/Colors.h"
#include "KalvoCompanion/shell/kit/HoverableSymbolButton.h"
#include "WindowGeometry.h"

#include <QGuiApplication>
#include <QPainter>
#include <QScreen>

#include <cmath>

namespace kalvo {

MentorWindowTitleBar::MentorWindowTitleBar(QWidget* parent)
    : RBView(parent)
{
    setAttribute(Qt::WA_TranslucentBackground);
    // Palette white then dark grey: the symbol's layers take them in order.
    HoverableButtonColorPalette palette;
    const QList<QColor> colors { Colors::white(), Colors::darkGray() };
    palette.normalStateColors = palette.hoveredStateColors = palette.selectedStateColors = colors;
    palette.disabledStateColors = { QColor(255, 255, 255, 90), QColor(85, 85, 85, 90) };
    m_closeButton = new HoverableSymbolButton(SymbolImage(), QSize(24, 32), 18, palette, this);
    m_minimizeButton = new HoverableSymbolButton(SymbolImage(), QSize(24, 32), 18, palette, this);
    m_maximizeButton = new HoverableSymbolButton(SymbolImage(), QSize(24, 32), 18, palette, this);
    // Has to follow the creation of the buttons with their palette, since configureButton() reads
    // the normal colours back from the button.
    configureButton(m_closeButton, QStringLiteral("xmark.circle.fill"), &MentorWindowTitleBar::onClose);
    configureButton(m_minimizeButton, QStringLiteral("minus.circle.fill"), &MentorWindowTitleBar::onMinimize);
    configureButton(m_maximizeButton, QStringLiteral("plus.circle.fill"), &MentorWindowTitleBar::onMaximize);
    const auto frames = windowgeometry::titleBarButtonFrames();
    const std::array<QAbstractButton*, 3> buttons { m_closeButton, m_minimizeButton, m_maximizeButton };
    // Frames are matched to buttons by index, so the array must keep the order close, minimise,
    // maximise. The 64 is the bar height from sizeHint().
    for (size_t i = 0; i < buttons.size(); ++i)
        buttons[i]->setGeometry(windowgeometry::toWidgetRect(frames[i], 64).toRect());
}

namespace {

// Half-transparent black, blurred over 6 points, under the buttons' symbols.
const QColor shadowColor(0, 0, 0, 128);
constexpr qreal shadowBlurRadius = 6;
constexpr int shadowMargin = 8;

} // namespace

void MentorWindowTitleBar::paintEvent(QPaintEvent* event)
{
    RBView::paintEvent(event);
    // The shadow follows what the buttons draw: their symbols, colours and places.
    const qreal ratio = devicePixelRatioF();
    // Everything the shadow takes from the buttons goes into this key: pixel ratio, symbol,
    // colours and geometry. An input added to renderShadow() must be added here too, or a stale
    // image stays on screen.
    QString key = QString::number(ratio);
    for (HoverableButton* button : shadowedButtons()) {
        key += QLatin1Char('|') + button->image()->symbol.resolvedName();
        for (const QColor& color : button->currentColors())
            key += QLatin1Char(' ') + color.name(QColor::HexArgb);
        const QRect frame = button->geometry();
        key += QStringLiteral(" %1,%2,%3,%4").arg(frame.x()).arg(frame.y()).arg(frame.width()).arg(frame.height());
    }
    if (key != m_shadowKey) {
        m_shadowKey = key;
        m_shadow = renderShadow(ratio);
    }
    // Same whole-pixel margin as in renderShadow(), turned back into logical units. At ratio 1.1,
    // 8.8 rounds up to 9 pixels, or about 8.18 units; a plain 8 would shift the shadow against the
    // symbols.
    const qreal margin = std::ceil(shadowMargin * ratio) / ratio;
    QPainter painter(this);
    // Child widgets paint after their parent, so the buttons land on top of this image.
    painter.drawImage(QPointF(-margin, -margin), m_shadow);
}

std::vector<HoverableButton*> MentorWindowTitleBar::shadowedButtons() const
{
    std::vector<HoverableButton*> shown;
    for (HoverableButton* button : { static_cast<HoverableButton*>(m_closeButton),
             static_cast<HoverableButton*>(m_minimizeButton), static_cast<HoverableButton*>(m_maximizeButton) }) {
        // isHidden() is true only for a button hidden itself, not for one whose parent is not
        // shown yet. The image check lets callers dereference image() without testing it.
        if (button && !button->isHidden() && button->image())
            shown.push_back(button);
    }
    return shown;
}

QImage MentorWindowTitleBar::renderShadow(qreal ratio) const
{
    // The symbols as the buttons draw them (a square as large as the button allows, centred).
    QImage symbols(
        QSize(int(std::ceil(width() * ratio)), int(std::ceil(height() * ratio))), QImage::Format_ARGB32_Premultiplied);
    // A new QImage has undefined contents, so it must be cleared before drawing.
    symbols.fill(Qt::transparent);
    {
        // The inner scope ends the painter before the finished image is handed to the blur.
        QPainter painter(&symbols);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        for (HoverableButton* button : shadowedButtons()) {
            const QRect frame = button->geometry();
            const int side = std::min(frame.width(), frame.height());
            const QRectF square(
                frame.x() + (frame.width() - side) / 2.0, frame.y() + (frame.height() - side) / 2.0, side, side);
            const QImage symbol = button->image()->symbol.render(int(std::ceil(side * ratio)), button->currentColors());
            // This image keeps a pixel ratio of 1, so logical positions are multiplied by the
            // ratio by hand.
            painter.drawImage(QRectF(square.topLeft() * ratio, square.size() * ratio), symbol);
        }
    }
    const int margin = int(std::ceil(shadowMargin * ratio));
    QImage shadow = DropShadow::render(symbols, shadowColor, shadowBlurRadius * ratio, margin);
    // Makes paintEvent() draw the image at its logical size; without it the shadow would appear
    // enlarged by the ratio.
    shadow.setDevicePixelRatio(ratio);
    return shadow;
}

void MentorWindowTitleBar::configureButton(
    HoverableSymbolButton* button, const QString& symbolName, void (MentorWindowTitleBar::*action)())
{
    // A symbol that does not exist leaves the button without an image.
    if (SymbolImage::exists(symbolName))
        button->setImage(
            SymbolButtonImage { SymbolImage(symbolName), button->colors(HoverableButton::ColorList::normal) });
    else
        button->setImage(std::nullopt);
    // The shadow is painted by the bar, so a changed symbol needs a repaint of the bar as well as
    // the button.
    update();
    button->setOnClick([this, action] { (this->*action)(); });
}

void MentorWindowTitleBar::bind(platform::Published<Activity>& activity)
{
    // Drops the earlier subscription first, so two sources never compete for the close button.
    m_dataProviderCancellables.clear();
    // Queued delivery can run after the bar is destroyed, so the handler checks a guarded pointer
    // instead of using a bare this.
    QPointer<MentorWindowTitleBar> self(this);
    m_dataProviderCancellables.push_back(activity.subscribe(
        [self](const Activity& value) {
            if (!self)
                return;
            self->m_closeButton->setEnabled(value == Activity::idle);
            // The shadow reaches past the button: it is drawn again whole.
            self->update();
        },
        platform::Delivery::queued));
}

void MentorWindowTitleBar::onClose()
{
    if (closeCompanionWindow)
        closeCompanionWindow();
}

void MentorWindowTitleBar::onMinimize()
{
    QWidget* own = window();
    // window() returns the bar itself when it has no window around it. showMinimized() would then
    // make a hidden bar appear, so nothing is done.
    if (own == this && !isVisible())
        return;
    own->showMinimized();
}

void MentorWindowTitleBar::onMaximize()
{
    if (toggleWindowMode)
        toggleWindowMode();
    // Whatever mode the toggle produced, the window ends at the expanded size.
    std::optional<windowgeometry::MainScreen> screen;
    // Without a primary screen the size is computed from an empty optional.
    if (const QScreen* main = QGuiApplication::primaryScreen())
        screen = windowgeometry::MainScreen { main->geometry(), main->availableGeometry() };
    if (resizeWindow)
        resizeWindow(windowgeometry::windowSize(WindowMode::expanded, screen));
}

} // namespace kalvo
