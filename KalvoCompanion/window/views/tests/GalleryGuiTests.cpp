// Renders the companion window's views in their modes, saves the pictures for review under
// the build folder and checks the pixels that show each part is where it belongs.
#include "KalvoCompanion/shell/kit/HoverableSymbolButton.h"
#include "KalvoCompanion/window/views/CompanionPanelView.h"
#include "KalvoCompanion/window/views/DynamicIslandWindowController.h"
#include "KalvoCompanion/window/views/IslandGeometry.h"
#include "KalvoCompanion/window/views/MentorWindowTitleBar.h"
#include "KalvoCompanion/window/views/ProgressIndicatorView.h"
#include "KalvoCompanion/window/views/StatusBadge.h"
#include "testing/WaitChecks.h"

#include <QCursor>
#include <QDir>
#include <QGuiApplication>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

using namespace kalvo;
using Mode = CompanionButtonsController::Mode;

namespace {

// Renders the widget, keeps a PNG to look at and returns the same image for the pixel checks. The
// Qt platform name is part of the path, so runs under different platforms don't overwrite each
// other's pictures.
QImage shoot(QWidget* widget, const QString& name)
{
    const QString directory
        = QStringLiteral(KALVO_GALLERY_DIR) + QStringLiteral("/window-views/") + QGuiApplication::platformName();
    QDir().mkpath(directory);
    // ARGB32 has an alpha channel, which the island test needs: it reads alpha 0 as a place where
    // nothing was drawn.
    QImage image = widget->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    image.save(directory + QLatin1Char('/') + name + QStringLiteral(".png"));
    return image;
}

// Share of pixels in `area` close to `color`.
double share(const QImage& image, const QRect& area, const QColor& color, int tolerance = 40)
{
    int hits = 0;
    int total = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            // The area is in widget units and the image in device pixels: at a ratio of 2, point
            // (10, 5) is read at pixel (20, 10). One pixel is sampled per point.
            const QColor c = image.pixelColor(x * image.devicePixelRatio(), y * image.devicePixelRatio());
            ++total;
            // The distance is the sum of the three channel differences, without alpha. With the
            // default 40, (245, 245, 245) counts as white at 30 and (240, 240, 240) does not at
            // 45.
            if (std::abs(c.red() - color.red()) + std::abs(c.green() - color.green())
                    + std::abs(c.blue() - color.blue())
                < tolerance)
                ++hits;
        }
    // An empty area gives 0 instead of dividing by zero, so a check for a minimum share fails on
    // it.
    return total ? double(hits) / total : 0;
}

// The result matches a picture taken of the ancestor. mapTo requires the ancestor to be a direct
// or indirect parent of the child.
QRect areaIn(QWidget* child, QWidget* ancestor)
{
    return QRect(child->mapTo(ancestor, QPoint(0, 0)), child->size());
}

} // namespace

TEST(Gallery, PanelInEveryMode)
{
    CompanionButtonsController buttons;
    CompanionNavigationController navigation;
    navigation.userInfo
        = std::make_shared<UserInfoModel>("u1", "Ada Lovelace", "Mathematician", UserInfoModel::Status::online);
    QWidget host;
    host.setStyleSheet("background: #1c1c1e;");
    host.resize(340, 96);
    CompanionPanelView panel(buttons, navigation, &host);
    panel.resize(340, 96);
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    struct Case {
        Mode mode;
        const char* name;
    };
    for (const Case& c :
        { Case { Mode::initial(false), "panel-initial" }, Case { Mode::initial(true), "panel-initial-real" },
            Case { Mode::mentorSession(), "panel-session" }, Case { Mode::webRTCCall(), "panel-call" } }) {
        // The buttons and the header take their mode from separate controllers, so both are set to
        // the same one before the picture.
        buttons.currentMode = c.mode;
        navigation.currentMode = c.mode;
        // Lets events queued by the mode change run, so that the picture shows the new mode.
        QCoreApplication::processEvents();
        const QImage image = shoot(&host, c.name);
        auto& b = panel.buttonsView()->builder();
        // The buttons row is the bottom 40 points; the header with the name above it.
        const QRect end = areaIn(
            c.mode.kind == Mode::Kind::initial ? static_cast<QWidget*>(b.callButton()) : b.callEndButton(), &host);
        // The host is 96 high, so its bottom 40 points start at 96 - 40 = 56.
        EXPECT_GE(end.top(), 56) << c.name;
        // The end button is a red disc; the call button a red symbol on a white disc.
        const bool initial = c.mode.kind == Mode::Kind::initial;
        // A disc that fills a square covers about 0.79 of it, so 0.3 leaves ample room for the
        // symbol on the red disc. The thin red call symbol needs just 0.05.
        EXPECT_GT(share(image, end, CompanionButtonsBuilder::callRed()), initial ? 0.05 : 0.3) << c.name;
        if (initial) {
            EXPECT_GT(share(image, end, Qt::white), 0.3) << c.name;
        }
        const QRect name = areaIn(panel.navigationView()->userNameLabel(), &host);
        EXPECT_LT(name.bottom(), 56) << c.name;
        // Glyphs are thin and their edges blend into the dark background, hence the wide tolerance
        // of 120 and the low share of 2%.
        EXPECT_GT(share(image, name, Qt::white, 120), 0.02) << c.name;
        const bool arrows = c.mode.kind == Mode::Kind::initial;
        EXPECT_EQ(panel.navigationView()->leftArrowButton()->isVisible(), arrows) << c.name;
    }
}

TEST(Gallery, IslandClosedAndOpened)
{
    // The pointer away from the notch, so that it does not open the island.
    QCursor::setPos(QGuiApplication::primaryScreen()->geometry().bottomLeft() + QPoint(5, -5));
    CompanionButtonsController buttons;
    CompanionNavigationController navigation;
    navigation.userInfo = std::make_shared<UserInfoModel>(std::nullopt, "Ada", "Coach", std::nullopt);
    // The automatic close is ten minutes away, so the island stays open while its pictures are
    // taken. The transition is cut to 10 ms.
    DynamicIslandWindowController island(
        QGuiApplication::primaryScreen(), navigation, buttons, { 600000, 10, 600000, 1000 });
    DynamicIslandView* view = island.view();
    // Positions below are design points times this scale. At 0.84375, the scale of a 1512-point
    // screen, row 12 becomes int(10.125) = 10, halfway down the closed island.
    const qreal s = view->scale();
    const int centre = view->width() / 2;
    // The island grows in with an animation; a loaded machine may take a while to draw its end.
    ASSERT_TRUE_WITHIN(view->grab().toImage().pixelColor(centre, int(12 * s)) == QColor(Qt::black), 15000);
    QImage closed = shoot(view, "island-closed");
    // Closed: a 146 x 24 island (scaled) at the top centre, nothing elsewhere.
    EXPECT_EQ(closed.pixelColor(centre, int(12 * s)), QColor(Qt::black));
    // With its concave corners the closed shape reaches 81 points to each side, so 90 is just
    // outside; row 40 is well below its 24.
    EXPECT_EQ(closed.pixelColor(centre + int(90 * s), int(12 * s)).alpha(), 0);
    EXPECT_EQ(closed.pixelColor(centre, int(40 * s)).alpha(), 0);

    island.vm()->open(DynamicIslandViewModel::OpenReason::hover);
    // The point 100 across and 132 down is outside the closed island but inside the opened 340 x
    // 140 one, so black here shows that it has grown.
    ASSERT_TRUE_WITHIN(
        view->grab().toImage().pixelColor(centre + int(100 * s), int(132 * s)) == QColor(Qt::black), 15000);
    // The opening has ended: the island and its panel stand where they stay.
    namespace ig = islandgeometry;
    // The expected rectangle comes from the same geometry function that GeometryTests checks. Both
    // sides are rounded out to whole pixels, so a fraction of a pixel left by the animation need
    // not matter.
    const QRect openedShape
        = ig::shapeRectInWindow(ig::IslandStatus::opened, island.vm()->deviceNotchRect(), view->size(), s)
              .toAlignedRect();
    ASSERT_TRUE_WITHIN(view->currentShapeRect().toAlignedRect() == openedShape, 15000);
    QImage opened = shoot(view, "island-opened");
    EXPECT_EQ(opened.pixelColor(centre + int(100 * s), int(132 * s)), QColor(Qt::black));
    // Half of the opened width is 170, so 200 from the centre lies beside the island.
    EXPECT_EQ(opened.pixelColor(centre + int(200 * s), int(132 * s)).alpha(), 0);
    EXPECT_EQ(opened.pixelColor(10, 300).alpha(), 0);
    ASSERT_TRUE(view->panel()->isVisible());
    const QRect panelArea = areaIn(view->panel(), view);
    // The panel starts 22 scaled points down, and the 1 allows for rounding. At a scale of
    // 0.84375, int(18.56) = 18, so its top must be at least 17 and its bottom at most 138.
    EXPECT_GE(panelArea.top(), int(22 * s) - 1);
    EXPECT_LE(panelArea.bottom(), int(22 * s) + 120);
    EXPECT_GT(share(opened, areaIn(view->panel()->buttonsView()->builder().callButton(), view), Qt::white), 0.3);
}

TEST(Gallery, TitleBarBadgesAndProgress)
{
    QWidget backdrop;
    backdrop.setStyleSheet("background: #3a3a3c;");
    backdrop.resize(88, 64);
    MentorWindowTitleBar bar(&backdrop);
    bar.resize(88, 64);
    backdrop.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&backdrop));
    const QImage title = shoot(&backdrop, "title-bar");
    // The three buttons fill the upper half; the lower half is empty.
    const QColor backdropColor(0x3a, 0x3a, 0x3c);
    for (auto* button : { bar.closeButton(), bar.minimizeButton(), bar.maximizeButton() }) {
        // The bar stands at 0,0 of the backdrop, so positions in the bar serve as positions in the
        // picture. Some white must show, and backdrop colour must stay under 70%, so a button that
        // draws nothing fails both checks.
        EXPECT_GT(share(title, button->geometry(), Qt::white, 60), 0.02);
        EXPECT_LT(share(title, button->geometry(), backdropColor, 12), 0.7);
    }
    // The strip starts 12 points below the middle at 32. Of its 88 x 20 = 1760 samples, fewer than
    // 88 may differ from the backdrop.
    EXPECT_GT(share(title, QRect(0, 44, 88, 20), backdropColor, 12), 0.95);

    for (auto status : { StatusBadge::Status::online, StatusBadge::Status::offline, StatusBadge::Status::away,
             StatusBadge::Status::busy }) {
        for (auto style : { StatusBadge::Style::stroke, StatusBadge::Style::shadow }) {
            StatusBadgeModel model(status, style);
            StatusBadge badge(model);
            badge.resize(28, 28);
            const QImage image = shoot(&badge, QStringLiteral("badge-%1-%2").arg(int(status)).arg(int(style)));
            // The centre of the 28 x 28 badge must have the exact status colour in both styles;
            // grab() renders the badge without it being shown.
            EXPECT_EQ(image.pixelColor(14, 14), StatusBadge::color(status));
        }
    }
    // A shown badge changes its look when its model does.
    StatusBadgeModel model(StatusBadge::Status::busy, StatusBadge::Style::stroke);
    StatusBadge badge(model);
    badge.resize(28, 28);
    const QColor ringBefore = shoot(&badge, "badge-before").pixelColor(14, 8);
    // The same badge is kept and just its model changes, so the second picture is right only if
    // the badge follows the model.
    model.style = StatusBadge::Style::shadow;
    model.status = StatusBadge::Status::online;
    const QImage after = shoot(&badge, "badge-after");
    EXPECT_EQ(after.pixelColor(14, 14), StatusBadge::color(StatusBadge::Status::online));
    EXPECT_NE(after.pixelColor(14, 8), ringBefore);

    const QColor accent(171, 75, 227);
    struct Case {
        ProgressIndicatorMode mode;
        double progress;
        const char* name;
    };
    for (const Case& c : { Case { ProgressIndicatorMode::expanded(), 0.25, "progress-expanded-quarter" },
             Case { ProgressIndicatorMode::veyra(VeyraDevice::Version::v1), 0.25, "progress-veyra-quarter" },
             Case { ProgressIndicatorMode::compact(), 0, "progress-compact-empty" } }) {
        ProgressIndicatorView::Model model(c.mode, c.progress, std::nullopt);
        ProgressIndicatorView view(model);
        view.resize(200, 200);
        const QImage image = shoot(&view, c.name);
        const GaugeStyle style = gaugeStyle(c.mode);
        // Insetting by the padding gives the circle along the middle of the stroke: the Veyra
        // gauge has a line width of 20 and a padding of 10.
        const QRectF ring = view.gaugeRect().adjusted(style.padding, style.padding, -style.padding, -style.padding);
        const double r = ring.width() / 2;
        // Degrees run anticlockwise from 3 o'clock. The sine is subtracted because y grows
        // downwards in a widget, so 45 is top right and 225 bottom left.
        auto at = [&](double degrees) {
            const double radians = degrees * M_PI / 180;
            return QPoint(
                int(ring.center().x() + r * std::cos(radians)), int(ring.center().y() - r * std::sin(radians)));
        };
        // Patches of 3 x 3 points soften rounding: a share above 0.5 needs five of the nine
        // samples.
        const QRect topRight(at(45) - QPoint(1, 1), QSize(3, 3));
        const QRect bottomLeft(at(225) - QPoint(1, 1), QSize(3, 3));
        if (c.progress > 0) {
            // The quarter from 12 to 3 o'clock only.
            EXPECT_GT(share(image, topRight, accent, 60), 0.5) << c.name;
            EXPECT_EQ(share(image, bottomLeft, accent, 60), 0) << c.name;
        } else {
            // Only the faint ring: purple at 30% over the dimmed area.
            const QColor faint = image.pixelColor(at(225));
            // Grey has equal blue and green. The accent at 30% puts blue about 0.3 x (227 - 75) =
            // 46 ahead, so a lead above 10 shows the ring is drawn.
            EXPECT_GT(faint.blue(), faint.green() + 10) << c.name;
            EXPECT_EQ(share(image, topRight, accent, 60), 0) << c.name;
        }
    }
}
