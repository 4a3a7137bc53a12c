#include "AvatarIconView.h"

#include "KalvoCompanion/shell/TextHelpers.h"

#include <QFontMetricsF>
#include <QLinearGradient>
#include <QPainter>
#include <QRandomGenerator>

namespace kalvo {

AvatarIconView::Model::Model(
    std::optional<QImage> icon, std::optional<QString> name, QColor backgroundColor, bool showOverlay)
    : icon(std::move(icon))
    , name(std::move(name))
    , backgroundColor(backgroundColor)
    , showOverlay(showOverlay)
{
}

QColor AvatarIconView::randomColor()
{
    auto* random = QRandomGenerator::global();
    // generateDouble() stays below 1, so the hue is in range; a second draw of 0.5 gives a
    // saturation of 0.6.
    return QColor::fromHsvF(float(random->generateDouble()), float(0.5 + 0.2 * random->generateDouble()), 0.7f);
}

AvatarIconView::AvatarIconView(Model& model, QWidget* parent)
    : QWidget(parent)
    , m_model(model)
{
    // One generic lambda serves the four value types. update() merges repaints, so several changes
    // in a row cost one paint.
    auto redraw = [this](const auto&) { update(); };
    using platform::Delivery;
    m_subscriptions.push_back(model.icon.subscribe(redraw, Delivery::immediate));
    m_subscriptions.push_back(model.name.subscribe(redraw, Delivery::immediate));
    m_subscriptions.push_back(model.backgroundColor.subscribe(redraw, Delivery::immediate));
    m_subscriptions.push_back(model.showOverlay.subscribe(redraw, Delivery::immediate));
}

QString AvatarIconView::shownInitials() const
{
    const auto name = m_model.name();
    return name ? initials(*name) : QString();
}

qreal AvatarIconView::initialsPixelSize() const
{
    // At a height of 50 the base is 20. If the text needs 80 in a width of 50, the result is 20 *
    // 50 / 80 = 12.5, and it does not go below 2.
    const qreal base = 0.4 * height();
    const QString text = shownInitials();
    if (text.isEmpty() || base <= 0)
        return base;
    QFont font = this->font();
    font.setWeight(QFont::Light);
    // Qt accepts only pixel sizes above 0, and a base below 1 would truncate to 0.
    font.setPixelSize(std::max(1, int(base)));
    const qreal natural = QFontMetricsF(font).horizontalAdvance(text);
    // Shrinks rather than wraps, down to a tenth of the base size.
    if (natural <= width())
        return base;
    return std::max(base * 0.1, base * width() / natural);
}

void AvatarIconView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Painted before the picture, so the colour shows through where the picture is transparent.
    painter.fillRect(rect(), m_model.backgroundColor());
    if (const auto& icon = m_model.icon(); icon && !icon->isNull()) {
        // Fills the view keeping its aspect ratio, cropped to the bounds.
        const QSizeF filled = QSizeF(icon->size()).scaled(size(), Qt::KeepAspectRatioByExpanding);
        // A 200 x 100 picture in a 50 x 50 view scales to 100 x 50; centring puts its left edge at
        // -25, and 25 is cut off on each side.
        const QRectF target(QRectF(rect()).center() - QPointF(filled.width() / 2, filled.height() / 2), filled);
        painter.setClipRect(rect());
        painter.drawImage(target, *icon);
        return;
    }
    // Without a name the sheen is left out too, and only the plain colour remains.
    if (!m_model.name())
        return;
    if (m_model.showOverlay()) {
        QLinearGradient sheen(rect().topLeft(), rect().bottomRight());
        sheen.setColorAt(0, QColor(255, 255, 255, 128));
        sheen.setColorAt(1, QColor(255, 255, 255, 0));
        painter.fillRect(rect(), sheen);
    }
    QFont font = this->font();
    font.setWeight(QFont::Light);
    // Truncating rounds towards the smaller font, 12.5 to 12, which helps the text to stay within
    // the width.
    font.setPixelSize(std::max(1, int(initialsPixelSize())));
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, shownInitials());
}

AvatarIconViewController::AvatarIconViewController(AvatarIconView::Model& model)
    : m_model(model)
    , m_view(new AvatarIconView(model))
{
}

void AvatarIconViewController::update(const std::optional<QImage>& icon, const std::optional<QString>& name)
{
    // Passing no icon clears the earlier picture, and the view goes back to the initials.
    m_model.icon = icon;
    m_model.name = name;
}

} // namespace kalvo
