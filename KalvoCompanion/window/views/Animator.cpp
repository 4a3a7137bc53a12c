#include "Animator.h"

namespace kalvo {

Animator::Animator(QAbstractAnimation* animation)
    : m_animation(animation)
{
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
        if (auto handler = std::exchange(m_completionHandler, nullptr))
            handler(true);
        deleteLater();
    });
    m_animation->start();
}

} // namespace kalvo
