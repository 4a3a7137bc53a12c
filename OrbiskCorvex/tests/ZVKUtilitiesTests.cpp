/*
 * Covers three small utilities: a locked set that holds its objects weakly, the text form of
 * points, and a window description that follows its window's frame. The set and the window
 * description are also used from several threads at once, with worker threads raising an atomic
 * flag that is checked after they are joined. The window tests rely on a fake window that
 * announces its changes by key, as the description listens for them.
 */
#include "OrbiskCorvex/core/utilities/ZVKPointStrings.h"
#include "OrbiskCorvex/core/utilities/ZVKSynchWeakHashTable.h"
#include "OrbiskCorvex/core/utilities/ZVKWindowInfo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using platform::Point;
using platform::Rect;

namespace {

struct Listener {
    int id = 0;
};

// A window with fixed properties except for its frame. setFrame() changes the frame and notifies
// in one step; setTitle() only announces a change, to show what observers do with a key they do
// not follow.
class FakeWindow : public ZVKWindow {
public:
    std::uint32_t windowNumber() const override { return 42; }
    Rect frame() const override { return currentFrame; }
    Rect firstScreenFrame() const override { return Rect(0, 0, 1920, 1080); }
    std::string title() const override { return "Fake"; }
    std::int64_t ownerProcessIdentifier() const override { return -1; }
    void setFrame(Rect frame) { setAndNotify("frame", currentFrame, frame); }
    void setTitle() { didChangeValueForKey("title"); }

private:
    Rect currentFrame { 0, 100, 400, 300 };
};

} // namespace

// Adding an object twice keeps one entry and adding null keeps none, so four calls leave a count
// of 2.
TEST(ZVKSynchWeakHashTable, HoldsObjectsWeaklyAndOnce)
{
    ZVKSynchWeakHashTable<Listener> set;
    auto a = std::make_shared<Listener>(Listener { 1 });
    auto b = std::make_shared<Listener>(Listener { 2 });
    set.addObject(a);
    set.addObject(a);
    set.addObject(b);
    set.addObject(nullptr);
    EXPECT_EQ(set.count(), 2u);
    EXPECT_TRUE(set.containsObject(a));

    // This was the last owner of the second listener; the set drops it from the count without
    // being told.
    b.reset();
    EXPECT_EQ(set.count(), 1u);
    {
        // allObjects() hands out owning pointers. The block releases them, or the use count
        // checked at the end would be higher than 1.
        const auto alive = set.allObjects();
        ASSERT_EQ(alive.size(), 1u);
        EXPECT_EQ(alive[0], a);
    }

    set.removeObject(a);
    EXPECT_FALSE(set.containsObject(a));
    set.addObject(a);
    set.removeAllObjects();
    EXPECT_EQ(set.count(), 0u);
    EXPECT_EQ(a.use_count(), 1); // never held strongly
}

// Eight threads add 2000 listeners each. Those with odd numbers are removed by hand, the even ones
// expire when their pointer leaves the loop body, and the keeper has to stay visible all the
// while.
TEST(ZVKSynchWeakHashTable, ManyThreadsAddRemoveAndRead)
{
    ZVKSynchWeakHashTable<Listener> set;
    auto keeper = std::make_shared<Listener>();
    set.addObject(keeper);
    std::atomic<bool> sawKeeperMissing { false };
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                auto listener = std::make_shared<Listener>(Listener { i });
                set.addObject(listener);
                if (i % 2)
                    set.removeObject(listener);
                if (!set.containsObject(keeper))
                    sawKeeperMissing = true;
                (void)set.allObjects();
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_FALSE(sawKeeperMissing);
    EXPECT_EQ(set.count(), 1u); // every other listener is gone
}

TEST(ZVKPointStrings, RoundTripsAndReadsLooseText)
{
    // Values such as 0.1 and 1e300 come back equal only if the text keeps the full precision of a
    // double.
    for (const Point p : { Point { 1.5, -2 }, Point { 0, 0 }, Point { 0.1, 1e300 }, Point { -1920, 1080.25 } }) {
        const std::string text = ZVKStringFromPoint(p);
        EXPECT_EQ(ZVKPointFromString(text), p) << text;
    }
    EXPECT_EQ(ZVKStringFromPoint({ 1.5, -2 }), "{1.5, -2}");
    // Negative zero loses its sign in the text.
    EXPECT_EQ(ZVKStringFromPoint({ -0.0, 3 }), "{0, 3}");

    // Reading tolerates spaces, a plus sign, exponents and a missing leading zero. A missing y
    // counts as 0, and text without numbers gives the origin.
    const struct {
        const char* text;
        Point expected;
    } cases[] = {
        { "{3,4}", { 3, 4 } },
        { " { -1.25 , .5 } ", { -1.25, 0.5 } },
        { "{+7, 1e3}", { 7, 1000 } },
        { "{8}", { 8, 0 } },
        { "", { 0, 0 } },
        { "nothing here", { 0, 0 } },
    };
    for (const auto& c : cases)
        EXPECT_EQ(ZVKPointFromString(c.text), c.expected) << '"' << c.text << '"';
}

TEST(ZVKWindowInfo, FollowsTheWindowAndFlipsToTopLeft)
{
    EXPECT_EQ(ZVKWindowInfo::initWithWindow(nullptr), nullptr);

    auto window = std::make_shared<FakeWindow>();
    auto info = ZVKWindowInfo::initWithWindow(window);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->identifier(), 42u);
    EXPECT_EQ(info->window(), window);
    // The frame has its origin at the bottom left of a screen 1080 high, the bounds at the top
    // left: 1080 - 100 - 300 = 680. After the move below it is 1080 - 0 - 480 = 600.
    EXPECT_EQ(info->bounds(), Rect(0, 680, 400, 300));

    window->setFrame(Rect(50, 0, 640, 480));
    EXPECT_EQ(info->frame(), Rect(50, 0, 640, 480));
    EXPECT_EQ(info->bounds(), Rect(50, 600, 640, 480));
    window->setTitle(); // other keys are ignored
    EXPECT_EQ(info->frame(), Rect(50, 0, 640, 480));

    // Once the info is gone the window can still move.
    info.reset();
    // The info must have stopped observing when it was destroyed, or this notification would reach
    // an object that is gone.
    window->setFrame(Rect(1, 2, 3, 4));
    EXPECT_EQ(window->frame(), Rect(1, 2, 3, 4));
}

TEST(ZVKWindowInfo, FrameIsReadableWhileTheWindowMoves)
{
    auto window = std::make_shared<FakeWindow>();
    auto info = ZVKWindowInfo::initWithWindow(window);
    std::atomic<bool> torn { false };
    std::thread reader([&] {
        for (int i = 0; i < 20000; ++i) {
            const Rect f = info->frame();
            // Each move writes the same number into all four values, so an x that differs from the
            // width is a mixture of two moves. The starting frame is the one exception.
            if (f.origin.x != f.size.width && !(f == Rect(0, 100, 400, 300)))
                torn = true;
        }
    });
    for (int i = 1; i <= 20000; ++i)
        window->setFrame(Rect(i, i, i, i));
    reader.join();
    EXPECT_FALSE(torn);
}
