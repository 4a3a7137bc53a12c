// One-shot animations and fades, stepped by a clock of the test's own: what their end does comes
// exactly when the clock reaches it.
#include "KalvoCompanion/window/views/Animator.h"
#include "KalvoCompanion/window/views/tests/SteppedAnimatorClock.h"

#include <QCoreApplication>
#include <QVariantAnimation>
#include <QWidget>

#include <gtest/gtest.h>

#include <vector>

using namespace kalvo;

namespace {

QVariantAnimation* counting(int durationMs)
{
    auto* animation = new QVariantAnimation;
    animation->setStartValue(0.0);
    animation->setEndValue(1.0);
    animation->setDuration(durationMs);
    return animation;
}

void deleteLaterNow()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

} // namespace

TEST(Animator, TheCompletionComesOnceAtTheEndThenTheAnimatorGoes)
{
    SteppedAnimatorClock clock;
    QWidget view;
    std::vector<bool> completions;
    QPointer<Animator> animator = new Animator(counting(300), &clock);
    animator->add(&view, [&](bool finished) { completions.push_back(finished); });
    EXPECT_EQ(animator->parent(), &view);

    clock.advance(299);
    EXPECT_TRUE(completions.empty());
    EXPECT_DOUBLE_EQ(static_cast<QVariantAnimation*>(animator->animation())->currentValue().toDouble(), 299.0 / 300);
    clock.advance(1);
    EXPECT_EQ(completions, std::vector<bool> { true });
    EXPECT_EQ(clock.running(), 0u);
    deleteLaterNow();
    EXPECT_FALSE(animator);
    clock.advance(300);
    EXPECT_EQ(completions.size(), 1u);

    // Without a view nothing runs: the completion hears at once that it did not finish.
    completions.clear();
    QPointer<Animator> orphan = new Animator(counting(300), &clock);
    orphan->add(nullptr, [&](bool finished) { completions.push_back(finished); });
    EXPECT_EQ(completions, std::vector<bool> { false });
    EXPECT_EQ(clock.running(), 0u);
    deleteLaterNow();
    EXPECT_FALSE(orphan);
}

TEST(Animator, FadesHideAtZeroShowFirstAndANewFadeTakesOverWhereTheOldOneStands)
{
    SteppedAnimatorClock clock;
    QWidget widget;
    widget.show();
    ASSERT_EQ(Animator::alpha(&widget), 1);

    // Fading out: still shown, and clickable, until the end, then hidden.
    std::vector<bool> outs;
    Animator::fade(
        &widget, 0, 200, QEasingCurve::Linear, [&](bool finished) { outs.push_back(finished); }, &clock);
    clock.advance(100);
    EXPECT_DOUBLE_EQ(Animator::alpha(&widget), 0.5);
    EXPECT_TRUE(widget.isVisible());

    // A fade in from the middle starts at the half and replaces the fade out, which never ends.
    std::vector<bool> ins;
    Animator::fade(
        &widget, 1, 200, QEasingCurve::Linear, [&](bool finished) { ins.push_back(finished); }, &clock);
    EXPECT_DOUBLE_EQ(Animator::alpha(&widget), 0.5);
    clock.advance(100);
    EXPECT_DOUBLE_EQ(Animator::alpha(&widget), 0.75);
    clock.advance(100);
    EXPECT_EQ(Animator::alpha(&widget), 1);
    EXPECT_EQ(ins, std::vector<bool> { true });
    EXPECT_TRUE(outs.empty());
    EXPECT_TRUE(widget.isVisible());

    Animator::fade(&widget, 0, 150, QEasingCurve::Linear, {}, &clock);
    clock.advance(150);
    EXPECT_TRUE(widget.isHidden()) << "a faded-out widget takes no clicks";
    EXPECT_EQ(Animator::alpha(&widget), 0);

    // Fading a hidden widget in shows it first, from nothing.
    Animator::fade(&widget, 1, 100, QEasingCurve::Linear, {}, &clock);
    EXPECT_TRUE(widget.isVisible());
    clock.advance(50);
    EXPECT_DOUBLE_EQ(Animator::alpha(&widget), 0.5);
    clock.advance(50);
    EXPECT_EQ(Animator::alpha(&widget), 1);

    // No duration: at once, without the clock.
    std::vector<bool> immediate;
    Animator::fade(
        &widget, 0, 0, QEasingCurve::Linear, [&](bool finished) { immediate.push_back(finished); }, &clock);
    EXPECT_TRUE(widget.isHidden());
    EXPECT_EQ(immediate, std::vector<bool> { true });
    EXPECT_EQ(clock.running(), 0u);
}
