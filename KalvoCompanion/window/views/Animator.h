#pragma once

#include <QAbstractAnimation>
#include <QObject>
#include <QPointer>

#include <functional>

namespace kalvo {

// Runs one animation with a completion, then goes away. Animations never replace each other:
// each runs on its own.
class Animator : public QObject {
    Q_OBJECT
public:
    // Takes the animation.
    explicit Animator(QAbstractAnimation* animation);

    QAbstractAnimation* animation() const { return m_animation; }
    // Starts the animation; the completion gets whether it ran to its end. Without a view the
    // completion is called at once with false.
    void add(QObject* view, std::function<void(bool finished)> completion = {});

private:
    QPointer<QAbstractAnimation> m_animation;
    std::function<void(bool)> m_completionHandler;
    bool m_finished = false;
};

} // namespace kalvo
