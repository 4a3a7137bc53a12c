/*
 * Paints an avatar clipped to the ellipse of the widget's rectangle: the stored picture, or white
 * initials on the background colour. update() stores both values and requests the repaint that
 * paintEvent() carries out.
 */
#include "CallerAvatarView.h"

#include <QPainter>
#include <QPainterPath>

namespace kalvo {

CallerAvatarView::CallerAvatarView(QColor background, QWidget* parent)
    : QWidget(parent)
    , m_background(background)
{
    setAttribute(Qt::WA_TranslucentBackground);
}

void CallerAvatarView::update(const QImage& icon, const QString& name)
{
    m_icon = icon;
    m_name = name;
    // This class's update() hides the base one, so the base must be named.
    QWidget::update();
}

QString CallerAvatarView::initials() const
{
    QString text;
    // Skipping empty parts keeps front() off empty words; "ada  lovelace king" gives "AL".
    for (const auto& word : m_name.split(QLatin1Char(' '), Qt::SkipEmptyParts).mid(0, 2))
        text += word.front().toUpper();
    return text;
}

void CallerAvatarView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath circle;
    circle.addEllipse(QRectF(rect()));
    painter.setClipPath(circle);
    if (!m_icon.isNull()) {
        painter.drawImage(rect(), m_icon.scaled(size(), Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation));
        return;
    }
    painter.fillPath(circle, m_background);
    painter.setPen(Qt::white);
    QFont font = painter.font();
    // A 56-pixel avatar gets 22-pixel letters.
    font.setPixelSize(qMax(8, height() * 2 / 5));
    font.setBold(true);
    painter.setFont(font);
    painter.drawText(rect(), Qt::AlignCenter, initials());
}

} // namespace kalvo
