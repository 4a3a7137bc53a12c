/*
 * Checks the arithmetic behind the companion's window, island, springs, radial menu and progress
 * gauge, with plain numbers in and out and no window created. Each test stands alone, with no
 * shared state and no needed order. Window and screen rectangles are mostly y-up, with the origin
 * at the bottom left, and toWidgetRect turns them into Qt's y-down coordinates for a given height.
 * Values that come out whole are largely compared exactly, while those that pass through
 * trigonometry or division get a tolerance.
 */
#include "KalvoCompanion/window/views/IslandGeometry.h"
#include "KalvoCompanion/window/views/ProgressIndicatorStyle.h"
#include "KalvoCompanion/window/views/RadialLayout.h"
#include "KalvoCompanion/window/views/Spring.h"
#include "KalvoCompanion/window/views/WindowGeometry.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace kalvo;
namespace wg = kalvo::windowgeometry;
namespace ig = kalvo::islandgeometry;

namespace {

// A test that doesn't care about the menu bar leaves out the frame, and the visible area then
// serves as both. isNull() is true when width and height are both 0, as in the default.
wg::MainScreen screenWithVisible(QRectF visible, QRectF frame = {})
{
    return { frame.isNull() ? visible : frame, visible };
}

} // namespace

TEST(WindowGeometry, ModeSizes)
{
    struct Case {
        WindowMode mode;
        std::optional<QRectF> visible;
        QSizeF expected;
    };
    // Expanded takes the largest 16:9 size that fits the visible area. At 1440 x 875 the width
    // decides: 1440 x 9 / 16 = 810. At 2000 x 900 that would give 1125, too high, so the height
    // decides: 900 x 16 / 9 = 1600. Without a screen there is a fixed fallback, and external has
    // no size of its own.
    const Case cases[] = {
        { WindowMode::compact, QRectF(0, 0, 1440, 875), { 420, 420 } },
        { WindowMode::expanded, QRectF(0, 0, 1440, 875), { 1440, 810 } },
        { WindowMode::expanded, QRectF(0, 0, 1200, 1000), { 1200, 675 } },
        { WindowMode::expanded, QRectF(0, 0, 2000, 900), { 1600, 900 } },
        { WindowMode::expanded, std::nullopt, { 1024, 576 } },
        { WindowMode::external, QRectF(0, 0, 1440, 875), { 0, 0 } },
    };
    for (const auto& c : cases) {
        std::optional<wg::MainScreen> screen;
        if (c.visible)
            screen = screenWithVisible(*c.visible);
        const QSizeF size = wg::windowSize(c.mode, screen);
        EXPECT_NEAR(size.width(), c.expected.width(), 1e-9) << int(c.mode);
        EXPECT_NEAR(size.height(), c.expected.height(), 1e-9) << int(c.mode);
    }
}

TEST(WindowGeometry, PlacementClampsSavedOriginAndCentresOnFullFrame)
{
    const auto screen = screenWithVisible(QRectF(0, 0, 1440, 875), QRectF(0, 0, 1440, 900));
    // The origin is held within the visible area so that the whole window shows: x -500 becomes 0,
    // and y 5000 becomes 875 - 420 = 455. The 25 points above 875 belong to the full frame alone.
    EXPECT_EQ(wg::placementOrigin(QPointF(-500, 5000), { 420, 420 }, screen), QPointF(0, 455));
    EXPECT_EQ(wg::placementOrigin(QPointF(100, 200), { 420, 420 }, screen), QPointF(100, 200));
    // Centred on the full frame (menu bar included), not on the visible frame.
    EXPECT_EQ(wg::placementOrigin(std::nullopt, { 420, 420 }, screen), QPointF(510, 240));
    // Without a screen there is nothing to centre on or clamp to: a fixed origin is used, and a
    // saved one comes back unchanged, even far outside.
    EXPECT_EQ(wg::placementOrigin(std::nullopt, { 420, 420 }, std::nullopt), QPointF(400, 400));
    EXPECT_EQ(wg::placementOrigin(QPointF(-500, 5000), { 420, 420 }, std::nullopt), QPointF(-500, 5000));
    // Unlike the first placement, a resize centres on the visible area: (875 - 810) / 2 = 32.5,
    // where the full frame would give 45.
    EXPECT_EQ(wg::resizedFrame({ 1440, 810 }, screen), QRectF(0, 32.5, 1440, 810));
}

// The expanded window's content within the frame it may take, its decoration removed: exactly
// 16:9, so that the window manager stretches nothing past the frame, centred in what is left.
TEST(WindowGeometry, ContentFittedToItsAspectLiesWithinTheArea)
{
    const struct {
        QRect area;
        QSizeF aspect;
        QRect fitted;
    } cases[] = {
        // 1920 x 1080 less openbox's decoration (1 px sides, 23 px title bar and bottom handle).
        { QRect(1, 23, 1918, 1052), { 16, 9 }, QRect(32, 27, 1856, 1044) },
        { QRect(0, 0, 1600, 900), { 16, 9 }, QRect(0, 0, 1600, 900) },
        { QRect(10, 10, 500, 800), { 16, 9 }, QRect(12, 270, 496, 279) },
        { QRect(0, 0, 421, 420), { 1, 1 }, QRect(0, 0, 420, 420) },
        { QRect(0, 0, 10, 5), { 16, 9 }, QRect(5, 2, 0, 0) },
        { QRect(0, 0, 100, 100), { 0, 9 }, QRect() },
    };
    for (const auto& c : cases) {
        // The size is a whole multiple of the aspect. For 1918 x 1052, 16 fits 119 times and 9
        // fits 116 times, so the smaller, 116, gives 1856 x 1044. Half the leftover, 31 and 4, is
        // added to the corner (1, 23). An area under one unit gives a zero size, and an aspect
        // with a zero side gives a null rectangle.
        const QRect fitted = wg::fittedToAspect(c.area, c.aspect);
        EXPECT_EQ(fitted, c.fitted) << c.area.width() << "x" << c.area.height();
        if (!fitted.isEmpty()) {
            EXPECT_TRUE(c.area.contains(fitted));
            // Cross-multiplying compares the ratio in whole numbers, without rounding: 1856 x 9 =
            // 1044 x 16 = 16704.
            EXPECT_EQ(fitted.width() * int(c.aspect.height()), fitted.height() * int(c.aspect.width()));
        }
    }
}

TEST(WindowGeometry, StoredLastPositionNeedsExactlyTwoNumbers)
{
    // The order is x, then y, and negative values are kept. Any other count, or nothing stored,
    // gives no position rather than a partly filled one.
    EXPECT_EQ(wg::lastPositionFromStored(std::vector<double> { 12, -40 }), QPointF(12, -40));
    EXPECT_FALSE(wg::lastPositionFromStored(std::vector<double> { 12 }));
    EXPECT_FALSE(wg::lastPositionFromStored(std::vector<double> { 1, 2, 3 }));
    EXPECT_FALSE(wg::lastPositionFromStored(std::nullopt));
    EXPECT_EQ(wg::lastPositionFromStored(wg::storedLastPosition(QPointF(7.5, 9))), QPointF(7.5, 9));
}

TEST(WindowGeometry, TitleBarButtonsFillTheUpperHalf)
{
    // Three buttons of 24 with 8 at either end fill the bar's width: 8 + 3 x 24 + 8 = 88.
    const auto frames = wg::titleBarButtonFrames();
    EXPECT_EQ(frames[0], QRectF(8, 32, 24, 32));
    EXPECT_EQ(frames[1], QRectF(32, 32, 24, 32));
    EXPECT_EQ(frames[2], QRectF(56, 32, 24, 32));
    // y-up 32 is the top of a 64-high widget.
    EXPECT_EQ(wg::toWidgetRect(frames[0], 64), QRectF(8, 0, 24, 32));
    // The flip is y = height - y - rectangle height, which undoes itself when the same height is
    // used both ways.
    EXPECT_EQ(wg::fromWidgetRect(wg::toWidgetRect(frames[2], 64), 64), frames[2]);
}

TEST(WindowGeometry, AttributesPerMode)
{
    const auto compact = wg::windowAttributes(WindowMode::compact);
    // ASSERT ends the test here if there are no attributes, since the lines below dereference
    // them.
    ASSERT_TRUE(compact);
    EXPECT_TRUE(compact->floating);
    EXPECT_FALSE(compact->titled);
    EXPECT_FALSE(compact->resizable);
    EXPECT_EQ(compact->contentAspectRatio, QSizeF(1, 1));
    EXPECT_EQ(compact->contentMinSize, QSizeF(420, 420));
    EXPECT_FALSE(compact->hasShadow);
    const auto expanded = wg::windowAttributes(WindowMode::expanded);
    ASSERT_TRUE(expanded);
    EXPECT_FALSE(expanded->floating);
    EXPECT_TRUE(expanded->titled);
    EXPECT_TRUE(expanded->resizable);
    EXPECT_EQ(expanded->contentAspectRatio, QSizeF(16, 9));
    EXPECT_EQ(expanded->contentMinSize, QSizeF(800, 450));
    EXPECT_TRUE(expanded->hasShadow);
    // The 3D display leaves the window as it is.
    EXPECT_FALSE(wg::windowAttributes(WindowMode::external));
}

TEST(WindowGeometry, ContentPartsPerMode)
{
    // Compact: a 200 circle in the middle, the panel box from 4 under it to 4 above the bottom.
    const auto compact = wg::contentLayout(WindowMode::compact, { 420, 420 }, { 28, 28 });
    // The circle is centred: (420 - 200) / 2 = 110. The info box runs from 4 up to 110 - 4 = 106,
    // hence its height of 102, and is centred across: (420 - 340) / 2 = 40.
    EXPECT_EQ(compact.player, QRectF(110, 110, 200, 200));
    ASSERT_TRUE(compact.infoBox);
    EXPECT_EQ(*compact.infoBox, QRectF(40, 4, 340, 102));
    // Flipped for a widget 420 high, the top is 420 - 4 - 102 = 314.
    EXPECT_EQ(wg::toWidgetRect(*compact.infoBox, 420), QRectF(40, 314, 340, 102));
    EXPECT_FALSE(compact.captionBar || compact.logo || compact.modeButton);

    // Expanded: the avatar fills the window, the caption along the bottom, logo and mode button
    // near the top.
    const auto expanded = wg::contentLayout(WindowMode::expanded, { 1440, 810 }, { 28, 28 });
    EXPECT_EQ(expanded.player, QRectF(0, 0, 1440, 810));
    EXPECT_EQ(expanded.captionBar, QRectF(0, 0, 1440, 100));
    // The logo starts 25 points left of the window's edge. The mode button keeps the 28 x 28 size
    // passed in and ends 25 points before the right edge.
    EXPECT_EQ(wg::toWidgetRect(*expanded.logo, 810), QRectF(-25, 20, 511, 50));
    EXPECT_EQ(wg::toWidgetRect(*expanded.modeButton, 810), QRectF(1440 - 25 - 28, 30, 28, 28));
    EXPECT_FALSE(expanded.infoBox);

    // On the external display the player takes the whole area, and the optional parts stay empty.
    const auto external = wg::contentLayout(WindowMode::external, { 1920, 1080 }, { 28, 28 });
    EXPECT_EQ(external.player, QRectF(0, 0, 1920, 1080));
    EXPECT_FALSE(external.infoBox || external.captionBar || external.logo || external.modeButton);

    // The title bar: 28 in from the left, 32 down from the top, whatever the height.
    EXPECT_EQ(wg::toWidgetRect(wg::titleBarFrame({ 420, 420 }), 420), QRectF(28, 32, 88, 64));
    EXPECT_EQ(wg::toWidgetRect(wg::titleBarFrame({ 1440, 810 }), 810), QRectF(28, 32, 88, 64));
}

TEST(IslandGeometry, NotchAreaAndDrawnSizes)
{
    ig::ScreenShape plain { QRectF(0, 0, 1512, 982), 0, std::nullopt, std::nullopt };
    // With no top inset and no side areas the island takes the fallback size. It is centred at the
    // top: x = (1512 - 150) / 2 = 681 and, y-up, y = 982 - 28 = 954.
    EXPECT_EQ(ig::islandSize(plain), QSizeF(150, 28));
    QRectF notch = ig::deviceNotchRect(plain.frame, ig::islandSize(plain));
    EXPECT_EQ(notch, QRectF(681, 954, 150, 28));
    // The closed island is drawn 4 points smaller than the notch area in both directions.
    EXPECT_EQ(ig::drawnIslandSize(ig::IslandStatus::closed, notch), QSizeF(146, 24));

    ig::ScreenShape notched { QRectF(0, 0, 1512, 982), 38, 640.0, 640.0 };
    // The notch is what the side areas leave free: 1512 - 640 - 640 = 232 wide, and as high as the
    // top inset of 38. The opened size below doesn't depend on it.
    EXPECT_EQ(ig::islandSize(notched), QSizeF(232, 38));
    notch = ig::deviceNotchRect(notched.frame, ig::islandSize(notched));
    EXPECT_EQ(ig::drawnIslandSize(ig::IslandStatus::closed, notch), QSizeF(228, 34));
    EXPECT_EQ(ig::drawnIslandSize(ig::IslandStatus::opened, notch), QSizeF(340, 140));

    // A housing of zero width or without both side areas falls back.
    EXPECT_EQ(ig::islandSize({ QRectF(0, 0, 1280, 800), 38, 640.0, 640.0 }), QSizeF(150, 28));
    EXPECT_EQ(ig::islandSize({ QRectF(0, 0, 1512, 982), 38, 640.0, std::nullopt }), QSizeF(150, 28));
    // Taking 4 from 3 x 2 would go negative, so the size stops at 0.
    EXPECT_EQ(ig::drawnIslandSize(ig::IslandStatus::closed, QRectF(0, 0, 3, 2)), QSizeF(0, 0));

    // The screen's own offset counts: 100 + (1512 - 340) / 2 = 686, and the top edge meets the
    // screen's at 982.
    EXPECT_EQ(ig::notchOpenedRect(QRectF(100, 0, 1512, 982)), QRectF(686, 842, 340, 140));
    // Hover rectangles are 4 points larger on every side.
    EXPECT_EQ(ig::inset(notch, ig::hoverInset), notch.adjusted(-4, -4, 4, 4));
}

TEST(IslandGeometry, ScaleAndShape)
{
    // The scale is the screen width over 1792, held between 0.3 and 3: 1512 / 1792 = 0.84375,
    // while 320 would give 0.18 and 8000 would give 4.46. Height plays no part, and no screen
    // means 1.
    EXPECT_DOUBLE_EQ(ig::scale(QRectF(0, 0, 1792, 1120)), 1);
    EXPECT_DOUBLE_EQ(ig::scale(QRectF(0, 0, 1512, 982)), 0.84375);
    EXPECT_DOUBLE_EQ(ig::scale(QRectF(0, 0, 320, 200)), 0.3);
    EXPECT_DOUBLE_EQ(ig::scale(QRectF(0, 0, 8000, 6000)), 3);
    EXPECT_DOUBLE_EQ(ig::scale(std::nullopt), 1);

    const QRectF notch(821, 1092, 150, 28);
    // Closed: island 146 wide plus two 8-point concave corners, at the top centre.
    EXPECT_EQ(ig::shapeRectInWindow(ig::IslandStatus::closed, notch, { 1792, 1120 }, 1), QRectF(815, 0, 162, 24));
    // At half scale the body is 170 x 70. The remaining 32 of the width are the two concave
    // corners, 16 each, and 896 is the window's middle.
    EXPECT_EQ(
        ig::shapeRectInWindow(ig::IslandStatus::opened, notch, { 1792, 1120 }, 0.5), QRectF(896 - 101, 0, 202, 70));
}

TEST(Spring, TheIslandAndBubbleSpringsOvershootAndSettle)
{
    struct Case {
        const char* name;
        Spring spring;
        qreal ratio; // damping ratio
        qreal peak; // highest position
    };
    // Peak of an underdamped spring: 1 + exp(-pi zeta / sqrt(1 - zeta^2)).
    auto peakOf = [](qreal zeta) { return 1 + std::exp(-M_PI * zeta / std::sqrt(1 - zeta * zeta)); };
    // The ratio is damping / (2 x sqrt(stiffness x mass)), with stiffness (2 pi / duration)
    // squared. The bubble's is 24 / 41.9, about 0.57; the settle spring's is about 0.43, with mass
    // 4 under the root. A peak of 0 means that just the overshoot is checked, not its height.
    const Case cases[] = {
        { "island (response 0.5 s, damping 0.6)", Spring::withResponse(0.5, 0.6), 0.6, peakOf(0.6) },
        { "bubble (0.3 s, damping 24)", Spring::withPerceptualDuration(0.3, 24), 24 / (2 * 2 * M_PI / 0.3), 0 },
        { "settle (0.18 s, damping 60, mass 4)", Spring::withPerceptualDuration(0.18, 60, 4),
            60 / (2 * std::sqrt(std::pow(2 * M_PI / 0.18, 2) * 4)), 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(c.spring.dampingRatio(), c.ratio, 1e-9);
        EXPECT_EQ(c.spring.value(0), 0);
        qreal highest = 0;
        // Steps of half a millisecond sample the curve finely enough for the highest sample to be
        // within 1e-4 of the true peak. For damping 0.6 that peak is about 1.095.
        for (qreal t = 0; t < 2; t += 0.0005)
            highest = std::max(highest, c.spring.value(t));
        EXPECT_GT(highest, 1) << "every one of them bounces";
        if (c.peak > 0) {
            EXPECT_NEAR(highest, c.peak, 1e-4);
        }
        // Crossing the target isn't settling, as an underdamped spring swings back. So the
        // position must stay within the tolerance for a whole second after the reported time.
        const qreal settled = c.spring.settlingTime(0.001);
        for (qreal t = settled; t < settled + 1; t += 0.01)
            ASSERT_NEAR(c.spring.value(t), 1, 0.001) << t;
    }
    // Critically and over-damped springs approach 1 from below only.
    for (const Spring& spring : { Spring::withResponse(0.5, 1), Spring::withResponse(0.5, 2) }) {
        // Each sample must be no lower than the one before and no higher than 1, which rules out
        // any bounce. After nearly 3 seconds even damping 2 is within 0.001 of the end.
        qreal previous = 0;
        for (qreal t = 0.01; t < 3; t += 0.01) {
            const qreal value = spring.value(t);
            ASSERT_GE(value, previous);
            ASSERT_LE(value, 1);
            previous = value;
        }
        EXPECT_NEAR(previous, 1, 1e-3);
    }
}

TEST(RadialLayout, TableForEightToTwelveSlots)
{
    struct Row {
        int n;
        qreal content, item, spacing, first, step, last, side, ring, tucked;
    };
    // The columns hang together. With 8 slots the item is 72 + 16 = 88, the ring 100 + 10 + 36 =
    // 146 and the tucked radius 100 - 36 = 64, where 100 is the central avatar's radius and 36
    // half the content. The angles mirror each other about the vertical, 180 - 204 = -24, and the
    // step is 228 / 7 = 32.571.
    const Row rows[] = {
        { 8, 72, 88, 10, 204, 32.571, -24, 388, 146, 64 },
        { 9, 63, 79, 9, 207, 29.25, -27, 368, 140.5, 68.5 },
        { 10, 55, 71, 8, 210, 26.667, -30, 350, 135.5, 72.5 },
        { 11, 48, 64, 8, 213, 24.6, -33, 336, 132, 76 },
        { 12, 43, 59, 8, 216, 22.909, -36, 326, 129.5, 78.5 },
    };
    for (const Row& r : rows) {
        const auto layout = RadialLayout::forItems(r.n);
        SCOPED_TRACE(r.n);
        EXPECT_EQ(layout.contentSize, r.content);
        EXPECT_EQ(layout.itemSize, r.item);
        EXPECT_EQ(layout.spacing, r.spacing);
        EXPECT_EQ(layout.firstAngle, r.first);
        // The table holds the step to three decimals, so the tolerance matches that.
        EXPECT_NEAR(layout.angleStep, r.step, 1e-3);
        EXPECT_NEAR(layout.lastAngle(), r.last, 1e-9);
        EXPECT_EQ(layout.menuFrameSide, r.side);
        EXPECT_EQ(layout.ringRadius, r.ring);
        EXPECT_EQ(layout.tuckedRadius, r.tucked);
    }
    // Before the first opening.
    const auto none = RadialLayout::forItems(0);
    EXPECT_EQ(none.contentSize, 224);
    EXPECT_EQ(none.spacing, 18);
    EXPECT_EQ(none.menuFrameSide, 708);
    // The frame is centred even when it is larger than the window: (600 - 708) / 2 = -54, not
    // clamped to 0.
    EXPECT_EQ(none.menuFrame({ 800, 600 }), QRectF(46, -54, 708, 708));

    // The slot count stays between 8 and 12, so 3 items still use the layout for eight.
    EXPECT_EQ(RadialLayout::slotsFor(3), 8);
    EXPECT_EQ(RadialLayout::slotsFor(20), 12);
    const auto eight = RadialLayout::forItems(8);
    // Slots count from 0 at the first angle, and each takes one step off: 204 - 32.57 = 171.43.
    EXPECT_NEAR(eight.slotAngle(1), 171.43, 0.01);
    EXPECT_NEAR(eight.slotAngle(2), 138.86, 0.01);
}

TEST(RadialLayout, BubblePlacementAndDeleteButton)
{
    const QPointF center(300, 300);
    // Slot straight up: the bubble's centre lies on the ring; tucked inside the central avatar.
    const auto placement = RadialPlacement::make(90, center, 10, 72, 88);
    // Origins are corners, so half the item, 44, comes off the centre. Straight up adds the ring
    // radius to y, and tucked adds 64 instead. The expanded origin is the corner of the 200-point
    // avatar: 300 - 100.
    EXPECT_NEAR(placement.visibleOrigin.x(), 300 - 44, 1e-9);
    EXPECT_NEAR(placement.visibleOrigin.y(), 300 + 146 - 44, 1e-9);
    EXPECT_NEAR(placement.hiddenOrigin.y(), 300 + 64 - 44, 1e-9);
    EXPECT_EQ(placement.expandedOrigin, QPointF(200, 200));
    const auto left = RadialPlacement::make(180, center, 10, 72, 88);
    EXPECT_NEAR(left.visibleOrigin.x(), 300 - 146 - 44, 1e-9);
    EXPECT_NEAR(left.visibleOrigin.y(), 300 - 44, 1e-9);
    // The whole tucked avatar stays inside the 200-point central avatar.
    EXPECT_LE(RadialLayout::forItems(12).tuckedRadius + 43 / 2.0, 100);

    // The button sits on the avatar's edge at 45 degrees: 36 x 0.707 = 25.5, used as 25 whole
    // points, gives 44 - 25 and 44 + 25.
    EXPECT_EQ(deleteButtonCenter(QPointF(44, 44), 72), QPointF(19, 69));
    EXPECT_EQ(deleteButtonPointSize(88), 21);
    EXPECT_EQ(deleteButtonPointSize(59), 17);
}

TEST(ProgressGauge, ArcsRunClockwiseFromTwelve)
{
    struct Case {
        qreal fraction;
        std::vector<ArcTrim> trims;
    };
    // Trims are fractions of a circle that starts at 3 o'clock, so 12 o'clock is 0.75. An arc
    // passing 1 is split: a half runs from 0.75 to 1.25 and becomes 0.75 to 1 and 0 to 0.25. At
    // 1.5 the second part stops at 1, and zero progress gives no arc.
    const Case cases[] = {
        { 0, {} },
        { 0.1, { { 0.75, 0.85 } } },
        { 0.25, { { 0.75, 1 } } },
        { 0.5, { { 0.75, 1 }, { 0, 0.25 } } },
        { 1, { { 0.75, 1 }, { 0, 0.75 } } },
        { 1.5, { { 0.75, 1 }, { 0, 1 } } },
    };
    for (const auto& c : cases) {
        const auto trims = progressArcTrims(c.fraction);
        // Sizes must match before the loop indexes both lists.
        ASSERT_EQ(trims.size(), c.trims.size()) << c.fraction;
        for (size_t i = 0; i < trims.size(); ++i) {
            EXPECT_NEAR(trims[i].from, c.trims[i].from, 1e-12);
            EXPECT_NEAR(trims[i].to, c.trims[i].to, 1e-12);
        }
    }
    // The quarter from 12 to 3 o'clock: QPainter starts at 90 degrees and runs 90 clockwise.
    const auto [start, span] = painterAngles({ 0.75, 1 });
    // QPainter counts sixteenths of a degree, anticlockwise when positive. So 0.75 of a turn
    // clockwise is -270, the same direction as 90, and the quarter is -90.
    EXPECT_EQ(start, -270 * 16);
    EXPECT_EQ(span, -90 * 16);
}

TEST(ProgressGauge, StylesPerMode)
{
    const auto compact = gaugeStyle(ProgressIndicatorMode::compact());
    EXPECT_TRUE(compact.backgroundRing);
    EXPECT_TRUE(compact.roundCap);
    EXPECT_EQ(compact.frame, QSizeF(36, 36));
    const auto expanded = gaugeStyle(ProgressIndicatorMode::expanded());
    EXPECT_FALSE(expanded.backgroundRing);
    EXPECT_FALSE(expanded.frame);
    const auto veyra = gaugeStyle(ProgressIndicatorMode::veyra(VeyraDevice::Version::v0));
    EXPECT_EQ(veyra.lineWidth, 20);
    // The padding is half the line width, so the outer edge of the stroke just meets the gauge's
    // rectangle.
    EXPECT_EQ(veyra.padding, 10);

    EXPECT_EQ(captionStyle(ProgressIndicatorMode::compact()).fontSize, 13);
    EXPECT_EQ(captionStyle(ProgressIndicatorMode::compact()).offsetDown, 48);
    EXPECT_EQ(captionStyle(ProgressIndicatorMode::expanded()).fontSize, 11.5);
    const auto v1 = captionStyle(ProgressIndicatorMode::veyra(VeyraDevice::Version::v1));
    EXPECT_EQ(v1.fontSize, 46);
    EXPECT_TRUE(v1.black);
    EXPECT_EQ(v1.iconMaximumWidth, 512);
    // The Veyra caption depends on the device version: an unknown one gets 40, where v1 gets 46.
    EXPECT_EQ(captionStyle(ProgressIndicatorMode::veyra(VeyraDevice::Version::unknown)).fontSize, 40);
}
