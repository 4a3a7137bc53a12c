#pragma once

class QAbstractAnimation;

namespace kalvo {

// What moves an Animator's animation on. Without one, Qt's animation timer does; a test passes a
// clock it steps by hand, so that what an animation's end does is checked without waiting for it.
class AnimatorClock {
public:
    virtual ~AnimatorClock() = default;
    // Runs the animation from its start; its `finished` comes when the clock reaches its end.
    virtual void start(QAbstractAnimation* animation) = 0;
};

} // namespace kalvo
