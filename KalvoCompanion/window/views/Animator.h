#pragma once

#include "AnimatorClock.h"

#include <QAbstractAnimation>
#include <QEasingCurve>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>

namespace kalvo {

// Runs one animation with a completion, then goes away. Animations never replace each other:
// each runs on its own.
class Animator : public QObject {
    Q_OBJECT
public:
    // Takes the animation; `clock` (not owned, Qt's animation timer when null) runs it.
    explicit Animator(QAbstractAnimation* animation, AnimatorClock* clock = nullptr);

    QAbstractAnimation* animation() const { return m_animation; }
    // Starts the animation; the completion gets whether it ran to its end. Without a view the
    // completion is called at once with false.
    void add(QObject* view, std::function<void(bool finished)> completion = {});

    // Animates the widget's opacity (its alpha) to `to` over `durationMs`; a fade already
    // running on the widget stops where it is. A widget faded out to 0 is hidden so that it
    // takes no clicks; fading in shows it first. A duration of 0 applies the value at once.
    static void fade(QWidget* widget, qreal to, int durationMs, QEasingCurve curve = QEasingCurve::InOutQuad,
        std::function<void(bool finished)> completion = {}, AnimatorClock* clock = nullptr);
    // The widget's current alpha (1 without a fade).
    static qreal alpha(const QWidget* widget);

private:
    QPointer<QAbstractAnimation> m_animation;
    AnimatorClock* m_clock = nullptr;
    std::function<void(bool)> m_completionHandler;
    bool m_finished = false;
};

} // namespace kalvo
