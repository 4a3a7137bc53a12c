#include "WindowStacking.h"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <cstdlib>

#include <xcb/xcb.h>

namespace platform {

namespace {

const char* const floatingLeadProperty = "platformFloatingLead";
// Owner chains are short; a longer one is a cycle.
constexpr int maximumOwners = 32;

// The flags the window system has: the guard sets its hint on the native window only.
Qt::WindowFlags currentFlags(const QWidget* window)
{
    const QWindow* handle = window->windowHandle();
    return handle ? handle->flags() : window->windowFlags();
}

// Windows the window manager stacks: not menus, tool tips or windows it never sees.
bool isStacked(const QWidget* window)
{
    switch (window->windowType()) {
    case Qt::Popup:
    case Qt::ToolTip:
    case Qt::Desktop:
    case Qt::SplashScreen:
        return false;
    default:
        return !(currentFlags(window) & Qt::BypassWindowManagerHint);
    }
}

bool floats(const QWidget* window)
{
    return window && window->isWindow() && window->isVisible() && isStacked(window)
        && (currentFlags(window) & Qt::WindowStaysOnTopHint);
}

bool isLead(const QWidget* window)
{
    return window && window->property(floatingLeadProperty).toBool();
}

bool leadFloats(const QWidget* window)
{
    return isLead(window) && floats(window);
}

// Qt names an owner to the window manager (WM_TRANSIENT_FOR) for these types only.
bool isDialog(const QWidget* window)
{
    switch (window->windowType()) {
    case Qt::Dialog:
    case Qt::Sheet:
    case Qt::Tool:
    case Qt::Drawer:
        return true;
    default:
        return false;
    }
}

QWidget* widgetOf(const QWindow* window)
{
    if (!window)
        return nullptr;
    const QWidgetList windows = QApplication::topLevelWidgets();
    const auto found = std::find_if(
        windows.begin(), windows.end(), [window](QWidget* widget) { return widget->windowHandle() == window; });
    return found == windows.end() ? nullptr : *found;
}

// The window a window belongs to: its parent's window, else the window it was made transient for.
QWidget* ownerOf(const QWidget* window)
{
    if (QWidget* parent = window->parentWidget())
        return parent->window();
    const QWindow* handle = window->windowHandle();
    return handle ? widgetOf(handle->transientParent()) : nullptr;
}

bool belongsTo(const QWidget* window, const QWidget* owner)
{
    const QWidget* next = window;
    for (int step = 0; next && step < maximumOwners; ++step) {
        if (next == owner)
            return true;
        next = ownerOf(next);
    }
    return false;
}

// Whether the window floats, or belongs to a window that does (the window manager then stacks
// it with that window).
bool floatsWithOwners(const QWidget* window)
{
    const QWidget* next = window;
    for (int step = 0; next && step < maximumOwners; ++step) {
        if (floats(next))
            return true;
        next = ownerOf(next);
    }
    return false;
}

template <typename List> bool holds(const List& list, const QWidget* window)
{
    return std::find(list.begin(), list.end(), window) != list.end();
}

template <typename List> void forget(List& list, const QWidget* window)
{
    list.erase(std::remove(list.begin(), list.end(), window), list.end());
}

// The program's shown windows, topmost first, as the window manager stacks them
// (_NET_CLIENT_LIST_STACKING, bottom first); empty where none says.
std::vector<QWidget*> shownWindowsFromTheTop()
{
    std::vector<QWidget*> shown;
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    if (!connection)
        return shown;
    static constexpr char name[] = "_NET_CLIENT_LIST_STACKING";
    const auto atomCookie = xcb_intern_atom(connection, 1, uint16_t(sizeof name - 1), name);
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(connection, atomCookie, nullptr);
    if (!atom)
        return shown;
    const xcb_atom_t stacking = atom->atom;
    free(atom);
    if (stacking == XCB_ATOM_NONE)
        return shown;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    if (!screen)
        return shown;
    // A desktop stacks a few hundred windows at most.
    const auto cookie = xcb_get_property(connection, 0, screen->root, stacking, XCB_ATOM_WINDOW, 0, 4096);
    xcb_get_property_reply_t* reply = xcb_get_property_reply(connection, cookie, nullptr);
    if (!reply)
        return shown;
    if (reply->format == 32) {
        const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(reply));
        const int count = xcb_get_property_value_length(reply) / 4;
        const QWidgetList windows = QApplication::topLevelWidgets();
        for (int index = count - 1; index >= 0; --index) {
            const auto found = std::find_if(windows.begin(), windows.end(), [id = ids[index]](QWidget* window) {
                return window->isVisible() && window->windowHandle() && window->windowHandle()->winId() == id;
            });
            if (found != windows.end())
                shown.push_back(*found);
        }
    }
    free(reply);
    return shown;
}

} // namespace

WindowStacking::WindowStacking(QObject* parent)
    : QObject(parent)
{
}

void WindowStacking::install()
{
    auto* application = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (!application || instance())
        return;
    application->installEventFilter(new WindowStacking(application));
}

WindowStacking* WindowStacking::instance()
{
    auto* application = QCoreApplication::instance();
    return application ? application->findChild<WindowStacking*>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
}

void WindowStacking::setFloatingLead(QWidget* window)
{
    if (!window)
        return;
    window->setProperty(floatingLeadProperty, true);
    // A lead that goes without hiding first still ends what followed it.
    if (WindowStacking* self = instance())
        connect(window, &QObject::destroyed, self, &WindowStacking::scheduleCheck);
}

WId WindowStacking::floatingWindowId()
{
    QWidget* floating = floatingWindow();
    return floating && floating->windowHandle() ? floating->windowHandle()->winId() : 0;
}

void WindowStacking::setForeignFloatingWindow(WId window)
{
    WindowStacking* self = instance();
    if (!self)
        return;
    if (window == (self->m_foreignFloating ? self->m_foreignFloating->winId() : 0))
        return;
    self->m_foreignFloating.reset(window ? QWindow::fromWinId(window) : nullptr);
    if (self->m_foreignFloating)
        self->followLead();
    else
        self->check();
}

QWidget* WindowStacking::floatingWindow(const QWidget* except)
{
    // Never a window that belongs to `except`: the two would each be the other's owner.
    auto candidate
        = [except](const QWidget* window) { return leadFloats(window) && !(except && belongsTo(window, except)); };
    if (QWidget* active = QApplication::activeWindow(); candidate(active))
        return active;
    const QWidgetList windows = QApplication::topLevelWidgets();
    const auto found = std::find_if(windows.begin(), windows.end(), candidate);
    return found == windows.end() ? nullptr : *found;
}

bool WindowStacking::eventFilter(QObject* watched, QEvent* event)
{
    const QEvent::Type type = event->type();
    if (type == QEvent::Expose) {
        // A lead shown floating is on the screen: what is open goes over it now, not before the
        // window manager has put it on top of its level.
        if (m_leadsToFollow.empty())
            return false;
        auto* window = qobject_cast<QWindow*>(watched);
        QWidget* lead = window && window->isExposed() ? widgetOf(window) : nullptr;
        if (!lead || !holds(m_leadsToFollow, lead))
            return false;
        forget(m_leadsToFollow, lead);
        if (leadFloats(lead))
            followLead();
        scheduleCheck();
        return false;
    }
    if (type != QEvent::Show && type != QEvent::Hide)
        return false;
    auto* widget = qobject_cast<QWidget*>(watched);
    if (!widget || !widget->isWindow())
        return false;
    if (isLead(widget)) {
        if (type == QEvent::Show && floats(widget) && !holds(m_leadsToFollow, widget))
            m_leadsToFollow.emplace_back(widget);
        if (type == QEvent::Hide)
            forget(m_leadsToFollow, widget);
        scheduleCheck();
        return false;
    }
    // The program's own show comes before the window is mapped: what the window manager learns
    // then is how it stacks the window. A spontaneous one comes after.
    if (type == QEvent::Show && !event->spontaneous())
        stack(widget);
    else if (type == QEvent::Hide && !m_raised.empty())
        scheduleCheck();
    return false;
}

void WindowStacking::stack(QWidget* window)
{
    QWindow* handle = window->windowHandle();
    if (!handle || !isStacked(window) || isLead(window))
        return;
    const bool wasRaised = holds(m_raised, window);
    if ((handle->flags() & Qt::WindowStaysOnTopHint) && !wasRaised)
        return;
    QWidget* floating = floatingWindow(window);
    QWindow* floatingHandle = floating ? floating->windowHandle() : m_foreignFloating.get();
    if (!floatingHandle) {
        if (wasRaised)
            lower(window);
        return;
    }
    if (isDialog(window)) {
        // An owner that is not shown (a window that only anchors its dialogs) means nothing to
        // the window manager: the dialog goes with the first shown window up the chain.
        QWidget* owner = ownerOf(window);
        for (int step = 0; owner && !owner->isVisible() && step < maximumOwners; ++step)
            owner = ownerOf(owner);
        if (owner && !owner->isVisible())
            owner = nullptr;
        if (!owner) {
            // The window the user looks at, the topmost of those that float: a dialog of the
            // lead's would lift the lead, and her over what the user opened after her.
            for (QWidget* shown : shownWindowsFromTheTop()) {
                if (shown != window && !belongsTo(shown, window) && isStacked(shown)
                    && (floatsWithOwners(shown) || holds(m_raised, shown))) {
                    handle->setTransientParent(shown->windowHandle());
                    return;
                }
            }
            handle->setTransientParent(floatingHandle);
            return;
        }
        if (floatsWithOwners(owner)) {
            if (handle->transientParent() != owner->windowHandle())
                handle->setTransientParent(owner->windowHandle());
            return;
        }
    }
    raise(window);
}

void WindowStacking::raise(QWidget* window)
{
    QWindow* handle = window->windowHandle();
    handle->setFlags(handle->flags() | Qt::WindowStaysOnTopHint);
    if (!holds(m_raised, window))
        m_raised.emplace_back(window);
}

void WindowStacking::lower(QWidget* window)
{
    if (QWindow* handle = window->windowHandle())
        handle->setFlags(handle->flags() & ~Qt::WindowStaysOnTopHint);
    forget(m_raised, window);
}

void WindowStacking::followLead()
{
    // The hint alone moves a mapped window to the floating level, not necessarily over the lead.
    for (QWidget* shown : QApplication::topLevelWidgets()) {
        if (!shown->isVisible() || isLead(shown) || !isStacked(shown))
            continue;
        const bool wasAbove = (currentFlags(shown) & Qt::WindowStaysOnTopHint) && !holds(m_raised, shown);
        stack(shown);
        if (!wasAbove)
            shown->raise();
    }
}

void WindowStacking::scheduleCheck()
{
    if (m_isCheckPending)
        return;
    // A window changing its flags hides and shows again at once: look once that is over.
    m_isCheckPending = true;
    QTimer::singleShot(0, this, [this] {
        m_isCheckPending = false;
        check();
    });
}

void WindowStacking::check()
{
    m_raised.erase(std::remove(m_raised.begin(), m_raised.end(), nullptr), m_raised.end());
    m_leadsToFollow.erase(std::remove(m_leadsToFollow.begin(), m_leadsToFollow.end(), nullptr), m_leadsToFollow.end());
    const QWidgetList windows = QApplication::topLevelWidgets();
    const bool leadFloatsNow = std::any_of(windows.begin(), windows.end(), leadFloats);
    if (!leadFloatsNow && !m_foreignFloating) {
        for (const QPointer<QWidget>& window : std::vector(m_raised))
            lower(window);
    }
    // Another process hears of a lead once it is on the screen.
    const bool leadPending = std::any_of(
        m_leadsToFollow.begin(), m_leadsToFollow.end(), [](const QPointer<QWidget>& lead) { return leadFloats(lead); });
    const WId announced = floatingWindowId();
    if (leadPending || announced == m_announced)
        return;
    m_announced = announced;
    emit floatingWindowChanged(announced);
}

} // namespace platform
