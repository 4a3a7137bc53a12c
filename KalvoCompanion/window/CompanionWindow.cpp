#include "CompanionWindow.h"

#include "KalvoCompanion/shell/Alert.h"
#include "KalvoCompanion/shell/UserDefaultsHandler.h"
#include "KalvoCompanion/window/views/WindowGeometry.h"
#include "platform/ui/WindowStacking.h"

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QGuiApplication>
#include <QLayout>
#include <QMouseEvent>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <utility>

#include <xcb/xcb.h>

namespace kalvo {

CompanionWindow::CompanionWindow(QWidget* parent)
    : MentorWindow(parent, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint)
{
    // The round avatar's corners show what lies behind the window (where a compositor runs).
    setAttribute(Qt::WA_TranslucentBackground);
    // Compact she floats, expanded she is a window like any other: never raised over the rest,
    // and what the program opens goes over her only while she floats.
    platform::WindowStacking::setFloatingLead(this);
    applyWindowAttributes(WindowMode::compact);
}

CompanionWindow::~CompanionWindow()
{
    setIgnoresEvents(false);
    // Where the user left the window is where it opens next time.
    storeLastPosition(QPointF(pos()));
}

namespace {

std::optional<windowgeometry::MainScreen> mainScreen()
{
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen)
        return std::nullopt;
    return windowgeometry::MainScreen { QRectF(screen->geometry()), QRectF(screen->availableGeometry()) };
}

// Interned once: the frame is looked for every 50 ms while the window manager frames the window.
xcb_atom_t frameExtentsAtom(xcb_connection_t* connection)
{
    static xcb_connection_t* internedOn = nullptr;
    static xcb_atom_t atom = XCB_ATOM_NONE;
    if (internedOn == connection && atom != XCB_ATOM_NONE)
        return atom;
    static constexpr char name[] = "_NET_FRAME_EXTENTS";
    const auto cookie = xcb_intern_atom(connection, 0, uint16_t(sizeof name - 1), name);
    if (xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr)) {
        atom = reply->atom;
        internedOn = connection;
        free(reply);
    }
    return atom;
}

} // namespace

std::optional<QPointF> CompanionWindow::lastPosition()
{
    return windowgeometry::lastPositionFromStored(
        UserDefaultsHandler::shared().circularWindowLastPosition.wrappedValue());
}

void CompanionWindow::storeLastPosition(const QPointF& origin)
{
    UserDefaultsHandler::shared().circularWindowLastPosition.setWrappedValue(
        windowgeometry::storedLastPosition(origin));
}

void CompanionWindow::placeAtStart()
{
    const QSizeF size(compactSide, compactSide);
    // Screen rectangles here are Qt's (y down); centring and clamping read the same either way.
    const QPointF origin = windowgeometry::placementOrigin(lastPosition(), size, mainScreen());
    setGeometry(QRect(origin.toPoint(), size.toSize()));
}

void CompanionWindow::applyWindowAttributes(WindowMode mode)
{
    const auto attributes = windowgeometry::windowAttributes(mode);
    if (!attributes)
        return;
    Qt::WindowFlags flags = Qt::Window;
    if (attributes->titled)
        flags
            |= Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint;
    else
        flags |= Qt::FramelessWindowHint;
    if (attributes->floating)
        flags |= Qt::WindowStaysOnTopHint;
    const std::optional<QRect> frameForMode = std::exchange(m_frameForNextMode, std::nullopt);
    if (flags != windowFlags()) {
        // New flags take the window off the screen: it comes back with the frame the new mode
        // asked for, or where it was. A frameless window that gains a decoration keeps its frame
        // there, title bar included. Its limits are the new mode's before it is placed.
        const bool wasVisible = isVisible();
        const bool wasDecorated = isDecorated();
        const QRect frame = frameForMode.value_or(geometry());
        setWindowFlags(flags);
        setMinimumSize(attributes->contentMinSize.toSize());
        m_contentAspectRatio = attributes->contentAspectRatio;
        if (isDecorated() && (!wasDecorated || frameForMode)) {
            m_frameToKeep = frame;
            placeFrame();
        } else {
            setGeometry(frame);
        }
        if (wasVisible)
            show();
    }
    // The program's menu bar joins the window while it is decorated; the frameless window
    // draws all of itself, and a bar left in it would push the companion down.
    if (QLayout* layout = this->layout(); layout && layout->menuBar())
        layout->menuBar()->setVisible(attributes->titled);
    setMinimumSize(attributes->contentMinSize.toSize());
    m_contentAspectRatio = attributes->contentAspectRatio;
    writeAspectHint();
}

void CompanionWindow::setFrameForNextMode(const QRect& frame)
{
    m_frameForNextMode = frame;
}

void CompanionWindow::resizeTo(const QSizeF& size)
{
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen || !findChild<MentorContentView*>())
        return;
    const QRectF frame = windowgeometry::resizedFrame(
        size, windowgeometry::MainScreen { QRectF(screen->geometry()), QRectF(screen->availableGeometry()) });
    // The size is the whole window's, the window manager's decoration included.
    m_frameToKeep = frame.toRect();
    placeFrame();
    writeAspectHint();
}

bool CompanionWindow::isDecorated() const
{
    return !(windowFlags() & Qt::FramelessWindowHint);
}

void CompanionWindow::placeFrame()
{
    if (!m_frameToKeep)
        return;
    // A decorated window learns its decoration from the window manager once it is managed: until
    // then it is placed with the decoration it had last time (none the first time), and again when
    // the decoration is known, so that its title bar lies on the screen's visible part too.
    const QMargins known = windowManagerFrame();
    if (!known.isNull())
        m_lastDecoration = known;
    const QMargins decoration = isDecorated() ? m_lastDecoration : QMargins();
    m_placedDecoration = decoration;
    QRect content = m_frameToKeep->marginsRemoved(decoration);
    // A window manager that holds the content to its aspect (openbox) would stretch it past the
    // frame, decoration and all: the content keeps the aspect within what the decoration leaves.
    if (!decoration.isNull() && m_contentAspectRatio)
        content = windowgeometry::fittedToAspect(content, *m_contentAspectRatio);
    setGeometry(content);
    if (!isDecorated() || !known.isNull()) {
        m_frameToKeep.reset();
        return;
    }
    // The window manager says nothing to the window when it frames it in place: look now and then,
    // and stop after a while (a window manager may decorate nothing).
    const int placement = ++m_placements;
    for (int waited = decorationCheckMs; waited <= decorationWaitMs; waited += decorationCheckMs) {
        QTimer::singleShot(waited, this, [this, placement, last = waited == decorationWaitMs] {
            if (placement != m_placements || !m_frameToKeep)
                return;
            const QMargins known = windowManagerFrame();
            if (!known.isNull() && known != m_placedDecoration)
                placeFrame();
            else if (!known.isNull() || last)
                m_frameToKeep.reset();
        });
    }
}

QMargins CompanionWindow::windowManagerFrame() const
{
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    QWindow* native = windowHandle();
    if (!x11 || !native || !isDecorated() || !testAttribute(Qt::WA_WState_Created))
        return {};
    xcb_connection_t* connection = x11->connection();
    const auto window = xcb_window_t(native->winId());
    // What the window manager says its frame takes: left, right, top, bottom.
    if (const xcb_atom_t extents = frameExtentsAtom(connection); extents != XCB_ATOM_NONE) {
        const auto cookie = xcb_get_property(connection, 0, window, extents, XCB_ATOM_CARDINAL, 0, 4);
        if (xcb_get_property_reply_t* reply = xcb_get_property_reply(connection, cookie, nullptr)) {
            const bool valid = reply->format == 32 && xcb_get_property_value_length(reply) == 16;
            std::array<uint32_t, 4> extents {};
            if (valid)
                std::copy_n(static_cast<const uint32_t*>(xcb_get_property_value(reply)), 4, extents.begin());
            free(reply);
            if (valid)
                return QMargins(int(extents[0]), int(extents[2]), int(extents[1]), int(extents[3]));
        }
    }
    // A manager that says nothing (weston's for XWayland) has still put the window into a frame
    // window of its own, the root's child: how far that reaches past the window.
    xcb_window_t frame = window;
    for (int depth = 0; depth < 8; ++depth) {
        xcb_query_tree_reply_t* tree = xcb_query_tree_reply(connection, xcb_query_tree(connection, frame), nullptr);
        if (!tree)
            return {};
        const xcb_window_t parent = tree->parent;
        const bool atRoot = parent == tree->root || parent == XCB_WINDOW_NONE;
        free(tree);
        if (atRoot)
            break;
        frame = parent;
    }
    if (frame == window)
        return {};
    const auto offsetCookie = xcb_translate_coordinates(connection, window, frame, 0, 0);
    const auto frameCookie = xcb_get_geometry(connection, frame);
    const auto windowCookie = xcb_get_geometry(connection, window);
    xcb_translate_coordinates_reply_t* offset = xcb_translate_coordinates_reply(connection, offsetCookie, nullptr);
    xcb_get_geometry_reply_t* frameGeometry = xcb_get_geometry_reply(connection, frameCookie, nullptr);
    xcb_get_geometry_reply_t* windowGeometry = xcb_get_geometry_reply(connection, windowCookie, nullptr);
    QMargins margins;
    if (offset && frameGeometry && windowGeometry) {
        margins = QMargins(offset->dst_x, offset->dst_y, frameGeometry->width - windowGeometry->width - offset->dst_x,
            frameGeometry->height - windowGeometry->height - offset->dst_y);
    }
    free(offset);
    free(frameGeometry);
    free(windowGeometry);
    return margins;
}

bool CompanionWindow::hasCompositor()
{
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11)
        return true;
    xcb_connection_t* connection = x11->connection();
    // The compositing manager owns the selection _NET_WM_CM_S<screen>.
    // The X screen is the number after the dot of the display name (":0.1"), 0 without one.
    const QByteArray display = qgetenv("DISPLAY");
    const int dot = display.lastIndexOf('.');
    const int colon = display.lastIndexOf(':');
    const QByteArray screen = dot > colon ? display.mid(dot + 1) : QByteArray("0");
    const QByteArray name = "_NET_WM_CM_S" + screen;
    const auto atomCookie = xcb_intern_atom(connection, 0, uint16_t(name.size()), name.constData());
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(connection, atomCookie, nullptr);
    if (!atom)
        return false;
    const auto ownerCookie = xcb_get_selection_owner(connection, atom->atom);
    free(atom);
    xcb_get_selection_owner_reply_t* owner = xcb_get_selection_owner_reply(connection, ownerCookie, nullptr);
    const bool owned = owner && owner->owner != XCB_NONE;
    free(owner);
    return owned;
}

void CompanionWindow::setDrawnShape(const std::optional<QRegion>& shape)
{
    m_drawnShape = shape;
    applyDrawnShape();
}

void CompanionWindow::applyDrawnShape()
{
    const std::optional<QRegion>& shape = m_drawnShape;
    // With a compositor the transparent corners blend by themselves; without one the window is
    // cut to what it draws (an X shape), so the corners show what lies behind all the same.
    if (shape && !m_hasCompositor)
        setMask(*shape);
    else if (!mask().isEmpty())
        clearMask();
}

void CompanionWindow::writeAspectHint()
{
    // Qt writes its own hints when it shows or moves the window: ours follow once it is done.
    if (m_isAspectHintPending)
        return;
    m_isAspectHintPending = true;
    QTimer::singleShot(0, this, [this] {
        m_isAspectHintPending = false;
        flushAspectHint();
    });
}

void CompanionWindow::flushAspectHint()
{
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    // The native window changes with the window's flags: ask the current one.
    QWindow* native = windowHandle();
    if (!x11 || !m_contentAspectRatio || !native || !testAttribute(Qt::WA_WState_Created))
        return;
    xcb_connection_t* connection = x11->connection();
    const auto window = xcb_window_t(native->winId());
    // WM_NORMAL_HINTS: 18 words; min and max aspect are words 11 to 14, announced by bit 7.
    constexpr uint32_t aspectFlag = 1u << 7;
    std::array<uint32_t, 18> hints {};
    const auto cookie
        = xcb_get_property(connection, 0, window, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 0, 18);
    if (xcb_get_property_reply_t* reply = xcb_get_property_reply(connection, cookie, nullptr)) {
        const int words = std::min<int>(18, xcb_get_property_value_length(reply) / 4);
        std::copy_n(static_cast<const uint32_t*>(xcb_get_property_value(reply)), words, hints.begin());
        free(reply);
    }
    hints[0] |= aspectFlag;
    hints[11] = hints[13] = uint32_t(m_contentAspectRatio->width());
    hints[12] = hints[14] = uint32_t(m_contentAspectRatio->height());
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32,
        uint32_t(hints.size()), hints.data());
    xcb_flush(connection);
}

void CompanionWindow::showEvent(QShowEvent* event)
{
    // Asked once a showing: a compositor rarely comes or goes while the window is up.
    m_hasCompositor = hasCompositor();
    applyDrawnShape();
    MentorWindow::showEvent(event);
    writeAspectHint();
}

void CompanionWindow::moveEvent(QMoveEvent* event)
{
    MentorWindow::moveEvent(event);
    // The alert window always has the companion window's frame.
    if (m_alertWindow)
        m_alertWindow->setGeometry(geometry());
}

void CompanionWindow::resizeEvent(QResizeEvent* event)
{
    MentorWindow::resizeEvent(event);
    if (m_alertWindow)
        m_alertWindow->setGeometry(geometry());
    writeAspectHint();
}

QWidget* CompanionWindow::alertWindow()
{
    if (!m_alertWindow) {
        // Invisible itself: it only anchors the sheet to the companion window.
        auto* host = new QWidget(this, Qt::Tool | Qt::FramelessWindowHint);
        host->setAttribute(Qt::WA_TranslucentBackground);
        host->setAttribute(Qt::WA_TransparentForMouseEvents);
        host->setWindowOpacity(0.0);
        m_alertWindow = host;
    }
    m_alertWindow->setGeometry(geometry());
    return m_alertWindow;
}

void CompanionWindow::setIgnoresEvents(bool ignoresEvents)
{
    if (ignoresEvents == m_ignoresEvents)
        return;
    m_ignoresEvents = ignoresEvents;
    if (ignoresEvents)
        qApp->installEventFilter(this);
    else
        qApp->removeEventFilter(this);
}

bool CompanionWindow::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::MouseButtonRelease: {
        // A click on the window reaches the pending alert, never the companion.
        auto* widget = qobject_cast<QWidget*>(watched);
        if (widget && widget->window() == this) {
            if (static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton)
                raisePendingSheet();
            return true;
        }
        break;
    }
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride: {
        auto* widget = qobject_cast<QWidget*>(watched);
        if (widget && widget->window() == this)
            return true;
        break;
    }
    default:
        break;
    }
    return MentorWindow::eventFilter(watched, event);
}

void CompanionWindow::raisePendingSheet()
{
    if (!m_alertWindow)
        return;
    for (auto* sheet : m_alertWindow->findChildren<QDialog*>(Qt::FindDirectChildrenOnly)) {
        if (sheet->isVisible()) {
            sheet->raise();
            sheet->activateWindow();
            return;
        }
    }
}

void CompanionWindow::installAlertHosting(AlertHosting hosting)
{
    Alert::setSheetHostResolver([hosting = std::move(hosting)](QWidget* window) -> Alert::SheetHost {
        if (hosting.isVeyraModeActive && hosting.isVeyraModeActive()) {
            QWidget* panel = hosting.notchPanelWindow ? hosting.notchPanelWindow() : nullptr;
            return { panel ? panel : window, {} };
        }
        auto* companion = dynamic_cast<MentorWindow*>(window);
        if (!companion)
            return { window, {} };
        QPointer<MentorWindow> guarded = companion;
        companion->setIgnoresEvents(true);
        return { companion->alertWindow(), [guarded] {
                    if (guarded)
                        guarded->setIgnoresEvents(false);
                } };
    });
}

} // namespace kalvo
