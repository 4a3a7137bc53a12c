/*
 * Solves the motion of a damped spring in closed form and plays it through a Qt animation. Spring
 * gives the position for a time in seconds; SpringAnimation turns the progress of its clock back
 * into seconds to ask for it. Neither constructor sets a duration, so the caller does, in
 * milliseconds: a settlingTime() of 0.92 becomes 920.
 */
#include "Spring.h"

#include <QPointer>

#include <cmath>

namespace kalvo {

Spring Spring::withResponse(qreal response, qreal dampingFraction)
{
    const qreal omega = 2 * M_PI / response;
    // At mass 1 critical damping is 2 * omega, so dampingRatio() gives the fraction back: response
    // 0.5 with fraction 1 yields stiffness 157.9 and damping 25.1.
    return { 1, omega * omega, 2 * dampingFraction * omega };
}

Spring Spring::withPerceptualDuration(qreal duration, qreal damping, qreal mass)
{
    const qreal omega = 2 * M_PI / duration;
    return { mass, omega * omega, damping };
}

qreal Spring::dampingRatio() const
{
    return damping / (2 * std::sqrt(stiffness * mass));
}

qreal Spring::value(qreal t) const
{
    if (t <= 0)
        return 0;
    const qreal omega = std::sqrt(stiffness / mass);
    const qreal zeta = dampingRatio();
    if (zeta < 1) {
        const qreal omegaD = omega * std::sqrt(1 - zeta * zeta);
        return 1 - std::exp(-zeta * omega * t) * (std::cos(omegaD * t) + zeta * omega / omegaD * std::sin(omegaD * t));
    }
    // Critical damping needs its own formula: omegaD above and r2 - r1 below would be zero here,
    // and both are divisors.
    if (zeta == 1)
        return 1 - std::exp(-omega * t) * (1 + omega * t);
    const qreal root = std::sqrt(zeta * zeta - 1);
    const qreal r1 = -omega * (zeta - root);
    const qreal r2 = -omega * (zeta + root);
    return 1 - (r2 * std::exp(r1 * t) - r1 * std::exp(r2 * t)) / (r2 - r1);
}

qreal Spring::settlingTime(qreal tolerance) const
{
    const qreal omega = std::sqrt(stiffness / mass);
    const qreal zeta = dampingRatio();
    // A bound of the distance from the end that only decreases with time.
    auto envelope = [&](qreal t) -> qreal {
        // Leaves the oscillation out, so crossing the end on the way to an overshoot does not
        // count as settled.
        if (zeta < 1)
            return std::exp(-zeta * omega * t) / std::sqrt(1 - zeta * zeta);
        if (zeta == 1)
            return std::exp(-omega * t) * (1 + omega * t);
        const qreal root = std::sqrt(zeta * zeta - 1);
        const qreal r1 = -omega * (zeta - root);
        const qreal r2 = -omega * (zeta + root);
        return (-r2 * std::exp(r1 * t) - r1 * std::exp(r2 * t)) / (r1 - r2);
    };
    // Doubling finds a settled time, then bisection narrows it with `high` kept on the settled
    // side. The default spring starts at 0.1 s, doubles to 1.6 and ends near 0.92.
    qreal low = 0, high = 1 / omega;
    while (envelope(high) > tolerance)
        high *= 2;
    for (int i = 0; i < 60; ++i) {
        const qreal middle = (low + high) / 2;
        (envelope(middle) > tolerance ? low : high) = middle;
    }
    return high;
}

SpringAnimation::SpringAnimation(const Spring& spring, QObject* target, const QByteArray& property, QObject* parent)
    : SpringAnimation(spring, parent)
{
    // The target is not owned and may be destroyed while the animation runs.
    QPointer<QObject> weak(target);
    connect(this, &QVariantAnimation::valueChanged, this, [weak, property](const QVariant& value) {
        if (weak)
            weak->setProperty(property.constData(), value);
    });
}

SpringAnimation::SpringAnimation(const Spring& spring, QObject* parent)
    : QVariantAnimation(parent)
    , m_spring(spring)
{
    setEasingCurve(QEasingCurve::Linear);
}

QVariant SpringAnimation::interpolated(const QVariant& from, const QVariant& to, qreal progress) const
{
    // This is elapsed time only while the easing curve is linear: progress 0.4 of 500 ms is 0.2 s.
    const qreal seconds = progress * duration() / 1000.0;
    // The clock's end is the end of the motion, wherever the spring still is.
    const qreal position = progress >= 1 ? 1 : m_spring.value(seconds);
    return QVariantAnimation::interpolated(from, to, position);
}

} // namespace kalvo
