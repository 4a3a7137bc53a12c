#include "OrbiskCorvex/core/utilities/X11Window.h"

#include "platform/video/X11WindowWatch.h"

std::shared_ptr<X11Window> X11Window::windowWithNumber(std::uint32_t windowNumber, const std::string& display)
{
    auto window = std::make_shared<X11Window>(Private {});
    window->m_windowNumber = windowNumber;
    X11Window* raw = window.get();
    auto watch = platform::X11WindowWatch::open(
        windowNumber, [raw](unsigned changes, const platform::X11WindowState& state) { raw->apply(changes, state); },
        display);
    if (!watch)
        return nullptr;
    {
        // The watch's state is the newest: a notice that came already carried no later one.
        std::lock_guard lock(window->m_lock);
        *window->m_state = watch->state();
    }
    window->m_watch = std::move(watch);
    return window;
}

X11Window::X11Window(Private)
    : m_state(std::make_unique<platform::X11WindowState>())
{
}

X11Window::~X11Window()
{
    m_watch.reset();
}

void X11Window::apply(unsigned changes, const platform::X11WindowState& state)
{
    using Watch = platform::X11WindowWatch;
    // The frame is measured from the first screen: it moves when the screens change too.
    const bool frame = changes & (Watch::frameChanged | Watch::screenChanged);
    const bool title = changes & Watch::titleChanged;
    if (frame)
        willChangeValueForKey("frame");
    if (title)
        willChangeValueForKey("title");
    {
        std::lock_guard lock(m_lock);
        *m_state = state;
    }
    if (title)
        didChangeValueForKey("title");
    if (frame)
        didChangeValueForKey("frame");
}

platform::Rect X11Window::frame() const
{
    std::lock_guard lock(m_lock);
    const platform::X11Rect& bounds = m_state->bounds;
    const platform::X11Rect& first = m_state->firstScreen;
    // Root coordinates run down from the top left of the whole screen; the frame's run up from
    // the bottom left of the first one.
    return platform::Rect(
        bounds.x - first.x, (first.y + first.height) - (bounds.y + bounds.height), bounds.width, bounds.height);
}

platform::Rect X11Window::firstScreenFrame() const
{
    std::lock_guard lock(m_lock);
    return platform::Rect(0, 0, m_state->firstScreen.width, m_state->firstScreen.height);
}

std::string X11Window::title() const
{
    std::lock_guard lock(m_lock);
    return m_state->title;
}

std::int64_t X11Window::ownerProcessIdentifier() const
{
    std::lock_guard lock(m_lock);
    return m_state->ownerPid;
}

bool X11Window::isOnScreen() const
{
    std::lock_guard lock(m_lock);
    return m_state->viewable;
}

bool X11Window::isClosed() const
{
    std::lock_guard lock(m_lock);
    return !m_state->exists;
}
