#include "WindowStacking.h"

#include <QApplication>
#include <QEvent>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <algorithm>

namespace platform {

namespace {

const char* const managesOwnLevelProperty = "platformManagesOwnLevel";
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

} // namespace

WindowStacking::WindowStacking(QObject* parent)
    : QObject(parent)
{
}

void WindowStacking::install()
{
    auto* application = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (!application || application->findChild<WindowStacking*>(QString(), Qt::FindDirectChildrenOnly))
        return;
    application->installEventFilter(new WindowStacking(application));
}

void WindowStacking::setManagesOwnLevel(QWidget* window)
{
    if (window)
        window->setProperty(managesOwnLevelProperty, true);
}

WId WindowStacking::floatingWindowId()
{
    QWidget* floating = floatingWindow();
    return floating && floating->windowHandle() ? floating->windowHandle()->winId() : 0;
}

void WindowStacking::setForeignFloatingWindow(WId window)
{
    auto* application = QCoreApplication::instance();
    auto* self = application ? application->findChild<WindowStacking*>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
    if (!self)
        return;
    if (window == (self->m_foreignFloating ? self->m_foreignFloating->winId() : 0))
        return;
    self->m_foreignFloating.reset(window ? QWindow::fromWinId(window) : nullptr);
    if (!self->m_foreignFloating) {
        self->releaseIfNothingFloats();
        return;
    }
    // The flags of a shown window reach the window manager at once; its owner only when shown.
    for (QWidget* shown : QApplication::topLevelWidgets()) {
        if (shown->isVisible())
            self->stack(shown);
    }
}

QWidget* WindowStacking::floatingWindow(const QWidget* except)
{
    // Never a window that belongs to `except`: the two would each be the other's owner.
    auto candidate
        = [except](const QWidget* window) { return floats(window) && !(except && belongsTo(window, except)); };
    if (QWidget* active = QApplication::activeWindow(); candidate(active))
        return active;
    QWidget* any = nullptr;
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (!candidate(window))
            continue;
        if (window->windowType() == Qt::Window && !(currentFlags(window) & Qt::WindowDoesNotAcceptFocus))
            return window;
        if (!any)
            any = window;
    }
    return any;
}

bool WindowStacking::eventFilter(QObject* watched, QEvent* event)
{
    const QEvent::Type type = event->type();
    if (type != QEvent::Show && type != QEvent::Hide)
        return false;
    auto* widget = qobject_cast<QWidget*>(watched);
    if (!widget || !widget->isWindow())
        return false;
    // The program's own show comes before the window is mapped: what the window manager learns
    // then is how it stacks the window. A spontaneous one comes after.
    if (type == QEvent::Show && !event->spontaneous())
        stack(widget);
    else if (type == QEvent::Hide && !m_raised.empty() && !m_isReleasePending) {
        // A window changing its flags hides and shows again at once: look once that is over.
        m_isReleasePending = true;
        QTimer::singleShot(0, this, [this] {
            m_isReleasePending = false;
            releaseIfNothingFloats();
        });
    }
    return false;
}

void WindowStacking::stack(QWidget* window)
{
    QWindow* handle = window->windowHandle();
    if (!handle || !isStacked(window) || window->property(managesOwnLevelProperty).toBool())
        return;
    const bool wasRaised = std::find(m_raised.begin(), m_raised.end(), window) != m_raised.end();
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
    if (std::find(m_raised.begin(), m_raised.end(), window) == m_raised.end())
        m_raised.emplace_back(window);
}

void WindowStacking::lower(QWidget* window)
{
    if (QWindow* handle = window->windowHandle())
        handle->setFlags(handle->flags() & ~Qt::WindowStaysOnTopHint);
    m_raised.erase(std::remove(m_raised.begin(), m_raised.end(), window), m_raised.end());
}

void WindowStacking::releaseIfNothingFloats()
{
    m_raised.erase(std::remove(m_raised.begin(), m_raised.end(), nullptr), m_raised.end());
    const QWidgetList windows = QApplication::topLevelWidgets();
    const bool somethingFloats = std::any_of(windows.begin(), windows.end(), [this](QWidget* window) {
        return floats(window) && std::find(m_raised.begin(), m_raised.end(), window) == m_raised.end();
    });
    if (somethingFloats || m_foreignFloating)
        return;
    for (const QPointer<QWidget>& window : std::vector(m_raised))
        lower(window);
}

} // namespace platform
