/*
 * Shows the island in a frameless window as large as its screen and cuts the window's shape down
 * to the part in use. A status change in the model starts an animation in the view; its steps
 * update size, radius and glow, move the panel and emit shapeChanged, which the controller turns
 * into new window regions. Screen geometry travels the other way: updateFrame writes it into the
 * model, and the view reacts to the notch area. The view holds a reference to the model, so the
 * window must be destroyed first.
 */
#include "DynamicIslandWindowController.h"

#include "CompanionPanelView.h"
#include "WindowGeometry.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QVBoxLayout>

#include <xcb/shape.h>
#include <xcb/xcb.h>

namespace kalvo {

namespace ig = islandgeometry;

namespace {

// The island outline: bottom corners rounded by r, square top, and concave corners that let it
// flow into the top edge of the screen.
QPainterPath islandPath(const QRectF& island, qreal r)
{
    QPainterPath body;
    body.setFillRule(Qt::WindingFill);
    body.moveTo(island.left(), island.top());
    body.lineTo(island.right(), island.top());
    body.lineTo(island.right(), island.bottom() - r);
    body.quadTo(island.right(), island.bottom(), island.right() - r, island.bottom());
    body.lineTo(island.left() + r, island.bottom());
    body.quadTo(island.left(), island.bottom(), island.left(), island.bottom() - r);
    body.closeSubpath();
    QPainterPath corners;
    // Each r by r square beside the island loses a quarter circle centred on its outer bottom
    // corner, leaving a wedge against the island's top. The outline is thus 2r wider at the top:
    // 220 for an island of 200 with r 10.
    corners.addRect(QRectF(island.left() - r, island.top(), r, r));
    corners.addRect(QRectF(island.right(), island.top(), r, r));
    QPainterPath cutaway;
    cutaway.addEllipse(QPointF(island.left() - r, island.top() + r), r, r);
    cutaway.addEllipse(QPointF(island.right() + r, island.top() + r), r, r);
    return body.united(corners.subtracted(cutaway));
}

qreal mix(qreal from, qreal to, qreal t)
{
    // t is not clamped, so a value past 1 extrapolates: from 100 to 200 at 1.1 gives 210. Callers
    // bound the result where it matters.
    return from + (to - from) * t;
}

} // namespace

DynamicIslandView::DynamicIslandView(DynamicIslandViewModel& vm, QWidget* parent)
    : QWidget(parent)
    , m_vm(vm)
{
    setAttribute(Qt::WA_TranslucentBackground);
    m_islandSize = ig::drawnIslandSize(ig::IslandStatus::closed, vm.deviceNotchRect());
    m_panel = new CompanionPanelView(vm.buttonsController(), vm.navigationController(), this);
    m_panel->setFixedSize(340, 120);
    m_panel->hide();
    // The settling time is in seconds and the duration in milliseconds, so 0.85 becomes 850.
    m_animation.setDuration(int(std::lround(m_animation.spring().settlingTime(0.005) * 1000)));
    m_animation.setStartValue(0.0);
    m_animation.setEndValue(1.0);
    using platform::Delivery;
    // Subscribed after the panel and the animation are set up, because statusDidChange uses both.
    m_subscriptions.push_back(
        vm.status.subscribe([this](const DynamicIslandViewModel::Status& status) { statusDidChange(status); },
            Delivery::immediate, platform::Dedupe::yes));
    m_subscriptions.push_back(vm.deviceNotchRect.subscribe(
        [this](const QRectF&) {
            // Resizes directly only when closed and at rest. A running animation reads the notch
            // area itself at each step, and writing the size here would make it jump.
            if (m_animation.state() != QAbstractAnimation::Running
                && m_vm.status() == DynamicIslandViewModel::Status::closed)
                m_islandSize = ig::drawnIslandSize(ig::IslandStatus::closed, m_vm.deviceNotchRect());
            update();
            emit shapeChanged();
        },
        Delivery::immediate));
    m_subscriptions.push_back(vm.currentMentor.subscribe(
        [this](const MentorInfoRef& mentor) {
            // Trimming removes the joining space when either name is empty.
            setAccessibleName(mentor
                    ? (mentor->details.firstName + QLatin1Char(' ') + mentor->details.lastName).trimmed()
                    : QString());
        },
        Delivery::immediate));
}

DynamicIslandView::~DynamicIslandView() = default;

qreal DynamicIslandView::scale() const
{
    return ig::scale(m_vm.screen);
}

void DynamicIslandView::statusDidChange(DynamicIslandViewModel::Status status)
{
    const bool opening = status == DynamicIslandViewModel::Status::opened;
    // Starts from what is drawn now, not from the nominal closed or opened size, so a change of
    // direction halfway continues without a jump.
    const QSizeF fromSize = m_islandSize;
    const qreal fromRadius = m_radius;
    const qreal fromShadow = m_shadowOpacity;
    const auto target = opening ? ig::IslandStatus::opened : ig::IslandStatus::closed;
    m_animation.stop();
    // Without this each status change would add another handler, and old ones would keep writing
    // their own targets into the same fields.
    disconnect(&m_animation, &QVariantAnimation::valueChanged, this, nullptr);
    connect(&m_animation, &QVariantAnimation::valueChanged, this, [=, this](const QVariant& value) {
        const qreal t = value.toReal();
        // The target follows the notch area, which may be placed while the island animates.
        const QSizeF toSize = ig::drawnIslandSize(target, m_vm.deviceNotchRect());
        m_islandSize = QSizeF(std::max<qreal>(0, mix(fromSize.width(), toSize.width(), t)),
            std::max<qreal>(0, mix(fromSize.height(), toSize.height(), t)));
        m_radius = std::max<qreal>(0, mix(fromRadius, ig::cornerRadius(target), t));
        // Kept within 0 to 1 because paintEvent turns it into a colour's alpha.
        m_shadowOpacity = std::clamp<qreal>(mix(fromShadow, opening ? 1 : 0, t), 0, 1);
        placePanel();
        update();
        emit shapeChanged();
    });
    // The panel shows once the island has started to open and goes with it.
    m_buttonsVisible = opening;
    m_panel->setVisible(opening);
    m_animation.start();
}

QRectF DynamicIslandView::currentShapeRect() const
{
    const qreal s = scale();
    // Adds one radius per side for the flared top corners. An island of 200 with radius 10 at
    // scale 1 is 220 wide, and starts at x 390 in a view 1000 wide.
    const qreal width = (m_islandSize.width() + 2 * m_radius) * s;
    return { (this->width() - width) / 2, 0, width, m_islandSize.height() * s };
}

void DynamicIslandView::placePanel()
{
    // Inside the island: padding top 22, sides and bottom 8, at most 140 high.
    const qreal s = scale();
    const QRectF island(
        (width() - m_islandSize.width() * s) / 2, 0, m_islandSize.width() * s, m_islandSize.height() * s);
    // Centred by the panel's own width: in a view 1920 wide, a panel of 340 starts at x 790.
    m_panel->move(int(island.center().x() - m_panel->width() / 2.0), int(22 * s));
}

void DynamicIslandView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    placePanel();
    emit shapeChanged();
}

void DynamicIslandView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Scaled about the top centre.
    painter.translate(width() / 2.0, 0);
    // Scaling after the move to the top centre keeps the island centred and attached to the top
    // edge at any scale.
    painter.scale(scale(), scale());
    const QRectF island(-m_islandSize.width() / 2, 0, m_islandSize.width(), m_islandSize.height());
    const QPainterPath path = islandPath(island, m_radius);
    if (m_shadowOpacity > 0) {
        // The opened island glows: a soft black shadow of radius 16 around it.
        for (int i = 16; i > 0; i -= 2) {
            // Eight strokes, from 32 down to 4 wide, overlap most near the outline, so the glow
            // fades outwards. At full opacity each has alpha 15 (255 * 0.06, cut to an int).
            QColor glow(0, 0, 0, int(m_shadowOpacity * 255 * 0.06));
            // A pen is centred on the path, so a width of 2i reaches i beyond it: 16 for the
            // widest.
            painter.setPen(QPen(glow, i * 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            painter.setBrush(Qt::NoBrush);
            painter.drawPath(path);
        }
    }
    // The black body is painted last and covers the inner halves of the glow strokes.
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::black);
    painter.drawPath(path);
}

DynamicIslandWindow::DynamicIslandWindow()
    : QWidget(nullptr, Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool | Qt::BypassWindowManagerHint)
{
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_NoSystemBackground);
    // Keeps the keyboard focus with the window the user is working in.
    setAttribute(Qt::WA_ShowWithoutActivating);
    setWindowTitle(QStringLiteral("Dynamic Island"));
}

void DynamicIslandWindow::setIslandShape(const QRect& inputRect, const QRect& visibleRect)
{
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->connection()) {
        // Without X11 (offscreen rendering) only the visible part is kept.
        setMask(QRegion(visibleRect));
        return;
    }
    xcb_connection_t* connection = x11->connection();
    // winId() creates the native window if there is none yet, so the shape can be set before the
    // first show.
    const auto window = xcb_window_t(winId());
    // Negative sizes are raised to 0 first, since -1 cast to uint16_t would become 65535.
    auto toXcb = [](const QRect& rect) {
        return xcb_rectangle_t { int16_t(rect.x()), int16_t(rect.y()), uint16_t(std::max(0, rect.width())),
            uint16_t(std::max(0, rect.height())) };
    };
    // Bounding: what is drawn at all (the rest of the screen stays untouched without a
    // compositor); input: where the pointer goes to the island instead of the window below.
    const xcb_rectangle_t visible = toXcb(visibleRect);
    // XCB_SHAPE_SO_SET replaces the former region, so each call has to pass the whole current
    // shape.
    xcb_shape_rectangles(
        connection, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, XCB_CLIP_ORDERING_UNSORTED, window, 0, 0, 1, &visible);
    const xcb_rectangle_t input = toXcb(inputRect);
    xcb_shape_rectangles(
        connection, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED, window, 0, 0, 1, &input);
    // xcb buffers requests; without the flush the new shape could lag behind the drawing.
    xcb_flush(connection);
}

DynamicIslandWindowController::DynamicIslandWindowController(QScreen* screen,
    CompanionNavigationController& navigationController, CompanionButtonsController& buttonsController,
    DynamicIslandTiming timing, DynamicIslandViewModel::CompanionChanges companionChanges, MentorInfoRef currentMentor)
{
    const QScreen* primary = QGuiApplication::primaryScreen();
    const qreal primaryHeight = primary ? primary->geometry().height() : 0;
    std::optional<QRectF> frame;
    if (screen)
        frame = windowgeometry::fromWidgetRect(screen->geometry(), primaryHeight);
    m_window = new DynamicIslandWindow;
    m_vm = std::make_unique<DynamicIslandViewModel>(frame, buttonsController, navigationController, ig::hoverInset,
        std::move(currentMentor), buttonsController.isMuteSelected(), timing);
    m_vm->setUpSubscriptions(std::move(companionChanges));
    m_view = new DynamicIslandView(*m_vm, m_window);
    auto* layout = new QVBoxLayout(m_window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_view);
    connect(m_view, &DynamicIslandView::shapeChanged, this, &DynamicIslandWindowController::updateShape);
    // Places the window and fills in the notch area before the island opens or shows. With a null
    // screen it returns at once and both keep their defaults.
    updateFrame(screen);
    // A changed desktop shape places the island again (window and hover areas).
    if (screen) {
        QPointer<QScreen> weakScreen(screen);
        connect(screen, &QScreen::geometryChanged, this, [this, weakScreen] {
            if (weakScreen)
                updateFrame(weakScreen);
        });
    }
    // The boot opening runs from a timer, so it happens after this constructor has returned to the
    // event loop.
    m_vm->open(DynamicIslandViewModel::OpenReason::boot, true);
    m_window->show();
    m_window->raise();
    // Sets the shape once explicitly, so the shown window does not depend on an earlier
    // shapeChanged.
    updateShape();
}

void DynamicIslandWindowController::cancelSubscriptions()
{
    if (m_vm)
        m_vm->cancelSubscriptions();
}

DynamicIslandWindowController::~DynamicIslandWindowController()
{
    // Subscriptions end first so that no event reaches a half-destroyed island. The window and its
    // view go next, while the model they refer to still exists; the model is released after this
    // body.
    if (m_vm)
        m_vm->cancelSubscriptions();
    delete m_window.data();
}

QSizeF DynamicIslandWindowController::islandSize(QScreen* screen)
{
    ig::ScreenShape shape;
    if (screen)
        shape.frame = screen->geometry();
    return ig::islandSize(shape);
}

void DynamicIslandWindowController::updateFrame(QScreen* screen)
{
    if (!screen)
        return;
    const QScreen* primary = QGuiApplication::primaryScreen();
    const qreal primaryHeight = primary ? primary->geometry().height() : 0;
    // Global model space: y-up, origin at the bottom left of the primary screen.
    const QRectF frame = windowgeometry::fromWidgetRect(screen->geometry(), primaryHeight);
    // Set before deviceNotchRect, whose subscriber in the view recomputes the shape using the
    // scale derived from screen.
    m_vm->screen = frame;
    m_vm->deviceNotchRect = ig::deviceNotchRect(frame, islandSize(screen));
    m_vm->screenRect = frame;
    // The window takes Qt's own y-down geometry, not the y-up frame given to the model.
    m_window->setGeometry(screen->geometry());
}

void DynamicIslandWindowController::updateShape()
{
    if (!m_window || !m_view)
        return;
    // Rounds outwards to whole pixels, so no partly covered edge is cut off.
    const QRect input = m_view->currentShapeRect().toAlignedRect();
    // The opened island's glow reaches 16 points beyond it.
    const QRect visible = input.adjusted(-16, 0, 16, 16);
    // Only the island takes the pointer; the glow is visible but lets clicks through. An input of
    // 220x40 at x 390 gives a visible area of 252x56 at x 374, with no margin on top, where the
    // screen ends.
    m_window->setIslandShape(input, visible);
}

} // namespace kalvo
