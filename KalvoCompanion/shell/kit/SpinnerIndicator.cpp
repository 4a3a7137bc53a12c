/*
 * Draws a ring of spokes whose opacity falls with their age, and turns it by advancing m_phase on
 * a timer. The timer's running state is the animation state: visibility is worked out from it and
 * the displayed-when-stopped flag, so starting, stopping and changing that flag all end in
 * refreshVisibility.
 */
#include "SpinnerIndicator.h"

#include <QPainter>

#include <cmath>

namespace kalvo {

namespace {
constexpr int spokeCount = 12;
}

SpinnerIndicator::SpinnerIndicator(ControlSize size, QWidget* parent)
    : QWidget(parent)
    , m_controlSize(size)
{
    setAttribute(Qt::WA_TranslucentBackground);
    resize(sizeHint());
    // Twelve steps of 80 ms make one turn in 0.96 s.
    m_timer.setInterval(80);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        m_phase = (m_phase + 1) % spokeCount;
        update();
    });
}

void SpinnerIndicator::setAppearance(const std::optional<Appearance>& appearance)
{
    m_appearance = appearance;
    update();
}

void SpinnerIndicator::setDisplayedWhenStopped(bool displayed)
{
    m_isDisplayedWhenStopped = displayed;
    refreshVisibility();
}

void SpinnerIndicator::startAnimation()
{
    m_timer.start();
    refreshVisibility();
}

void SpinnerIndicator::stopAnimation()
{
    m_timer.stop();
    refreshVisibility();
}

void SpinnerIndicator::refreshVisibility()
{
    setVisible(m_isDisplayedWhenStopped || m_timer.isActive());
}

QColor SpinnerIndicator::spokeColor() const
{
    if (m_appearance == Appearance::light)
        return QColor(0, 0, 0);
    if (m_appearance == Appearance::dark)
        return QColor(255, 255, 255);
    return palette().color(QPalette::WindowText);
}

QSize SpinnerIndicator::sizeHint() const
{
    return m_controlSize == ControlSize::small ? QSize(16, 16) : QSize(32, 32);
}

void SpinnerIndicator::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal side = std::min(width(), height());
    painter.translate(width() / 2.0, height() / 2.0);
    const qreal outer = side / 2;
    const qreal inner = outer * 0.45;
    QColor color = spokeColor();
    QPen pen(color, std::max<qreal>(1.5, side / 12), Qt::SolidLine, Qt::RoundCap);
    for (int i = 0; i < spokeCount; ++i) {
        // Steps since the phase passed this spoke; adding spokeCount keeps the remainder from
        // going negative. At phase 2, spoke 2 has age 0 and full opacity, while spoke 3 has age (2
        // - 3 + 12) % 12 = 11 and opacity 1 - 0.7 * 11 / 12, about 0.36.
        const int age = (m_phase - i + spokeCount) % spokeCount;
        color.setAlphaF(float(1.0 - 0.7 * age / spokeCount));
        pen.setColor(color);
        painter.setPen(pen);
        // Angle zero points straight up, and as y grows downwards the spokes are numbered
        // clockwise.
        const qreal angle = 2 * M_PI * i / spokeCount;
        // A round cap reaches half a pen width past the end point, so stopping a full width short
        // keeps it inside the outer radius.
        painter.drawLine(QPointF(std::sin(angle) * inner, -std::cos(angle) * inner),
            QPointF(std::sin(angle) * (outer - pen.widthF()), -std::cos(angle) * (outer - pen.widthF())));
    }
}

} // namespace kalvo
