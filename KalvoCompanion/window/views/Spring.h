#pragma once

#include <QVariantAnimation>

namespace kalvo {

// A damped spring released at rest at 0 and pulled to 1; time in seconds.
struct Spring {
    qreal mass = 1;
    qreal stiffness = 100;
    qreal damping = 20;

    // The spring that settles in about `response` seconds with the given damping fraction (1 is
    // critically damped, below 1 it overshoots).
    static Spring withResponse(qreal response, qreal dampingFraction);
    // Stiffness from a perceived duration, with the damping and mass given outright.
    static Spring withPerceptualDuration(qreal duration, qreal damping, qreal mass = 1);

    qreal dampingRatio() const;
    // The position at `seconds`.
    qreal value(qreal seconds) const;
    // When the motion stays within `tolerance` of the end.
    qreal settlingTime(qreal tolerance = 0.001) const;
};

// An animation that moves along a spring: the progress of its (linear) clock is mapped through
// the spring, so the value overshoots and settles. With a target, the value goes to its property.
class SpringAnimation : public QVariantAnimation {
public:
    SpringAnimation(const Spring& spring, QObject* target, const QByteArray& property, QObject* parent = nullptr);
    explicit SpringAnimation(const Spring& spring, QObject* parent = nullptr);

    const Spring& spring() const { return m_spring; }

protected:
    QVariant interpolated(const QVariant& from, const QVariant& to, qreal progress) const override;

private:
    Spring m_spring;
};

} // namespace kalvo
