#pragma once

#include "KalvoCompanion/window/views/AnimatorClock.h"

#include <QAbstractAnimation>
#include <QPointer>

#include <algorithm>
#include <vector>

namespace kalvo {

// An animator clock that stands still until the test moves it on.
class SteppedAnimatorClock : public AnimatorClock {
public:
    void start(QAbstractAnimation* animation) override
    {
        // Started, so that it takes its start values, then held: only advance() moves it.
        animation->start();
        animation->pause();
        m_animations.emplace_back(animation);
    }

    // Moves every animation it runs on by `ms`; those that reach their end finish.
    void advance(int ms)
    {
        const auto animations = m_animations;
        for (const auto& animation : animations) {
            if (animation && animation->state() == QAbstractAnimation::Paused)
                animation->setCurrentTime(animation->currentTime() + ms);
        }
        std::erase_if(m_animations, [](const QPointer<QAbstractAnimation>& animation) {
            return !animation || animation->state() != QAbstractAnimation::Paused;
        });
    }

    // The animations it runs that have not ended.
    size_t running() const
    {
        return std::count_if(m_animations.begin(), m_animations.end(),
            [](const auto& animation) { return animation && animation->state() == QAbstractAnimation::Paused; });
    }

private:
    std::vector<QPointer<QAbstractAnimation>> m_animations;
};

} // namespace kalvo
