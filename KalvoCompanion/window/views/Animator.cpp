/*
 * Runs an animation bound to a widget's lifetime and builds opacity fades on it. fade() animates
 * the widget's opacity effect through an Animator that add() parents to the widget, starts, and
 * deletes after the completion has run. The object name links successive fades: a new one finds
 * its predecessor by it and deletes it, so a widget has one fade at a time.
 */
#include "Animator.h"

#include <QGraphicsOpacityEffect>
#include <QPropertyAnimation>

namespace kalvo {

Animator::Animator(QAbstractAnimation* animation, AnimatorClock* clock)
    : m_animation(animation)
    , m_clock(clock)
{
    // Ownership makes deleting the Animator also end its animation.
    animation->setParent(this);
}

void Animator::add(QObject* view, std::function<void(bool)> completion)
{
    if (!view) {
        if (completion)
            completion(false);
        deleteLater();
        return;
    }
    m_completionHandler = std::move(completion);
    // The animation ends with its view: the completion then reports an unfinished run.
    setParent(view);
    connect(m_animation, &QAbstractAnimation::finished, this, [this] {
        m_finished = true;
        // Emptied before the call, so the handler cannot run twice.
        if (auto handler = std::exchange(m_completionHandler, nullptr))
            handler(true);
        // Deferred because the animation, a child of this object, is still emitting its signal.
        deleteLater();
    });
    if (m_clock)
        m_clock->start(m_animation);
    else
        m_animation->start();
}

namespace {

const QString fadeName = QStringLiteral("kalvoFade");

QGraphicsOpacityEffect* opacityEffect(QWidget* widget)
{
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(widget->graphicsEffect());
    if (!effect) {
        effect = new QGraphicsOpacityEffect(widget);
        effect->setOpacity(1);
        widget->setGraphicsEffect(effect);
    }
    return effect;
}

} // namespace

qreal Animator::alpha(const QWidget* widget)
{
    // A widget without an effect counts as fully opaque, a hidden one as 0 whatever its effect
    // says.
    if (!widget || widget->isHidden())
        return 0;
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(widget->graphicsEffect());
    return effect ? effect->opacity() : 1;
}

void Animator::fade(QWidget* widget, qreal to, int durationMs, QEasingCurve curve, std::function<void(bool)> completion,
    AnimatorClock* clock)
{
    if (!widget) {
        if (completion)
            completion(false);
        return;
    }
    // Deleted at once, so the old animation cannot write opacity any more. Fades of nested widgets
    // go on.
    for (Animator* running : widget->findChildren<Animator*>(fadeName, Qt::FindDirectChildrenOnly))
        delete running;
    QGraphicsOpacityEffect* effect = opacityEffect(widget);
    // Made transparent before show(), so it does not flash at its old opacity.
    if (widget->isHidden() && to > 0) {
        effect->setOpacity(0);
        widget->show();
    }
    auto finish = [widget = QPointer<QWidget>(widget), to] {
        if (widget && to <= 0)
            widget->hide();
    };
    if (durationMs <= 0) {
        effect->setOpacity(to);
        finish();
        if (completion)
            completion(true);
        return;
    }
    // Without a start value it begins at the current opacity: a fade interrupted at 0.4 continues
    // from 0.4.
    auto* animation = new QPropertyAnimation(effect, "opacity");
    animation->setDuration(durationMs);
    animation->setEasingCurve(curve);
    animation->setEndValue(to);
    auto* animator = new Animator(animation, clock);
    animator->setObjectName(fadeName);
    animator->add(widget, [finish, completion = std::move(completion)](bool finished) {
        // An interrupted fade-out must not hide the widget, as a newer fade may be showing it.
        if (finished)
            finish();
        if (completion)
            completion(finished);
    });
}

} // namespace kalvo
