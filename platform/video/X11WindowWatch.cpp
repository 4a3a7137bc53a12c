/*
 * Follows one X window from a thread with its own connection. open() selects the events, takes a
 * first snapshot and starts the thread, whose loop sleeps in poll, takes the queued events,
 * queries the window again and calls the handler with what differs from the stored state. Events
 * serve mainly as a signal to look again: the new values come from the queries, not from the
 * events. The stored state is the one thing the thread and state() share under the lock.
 */
#include "X11WindowWatch.h"

#include "XcbReply.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

namespace platform {

namespace {

// Longer titles are cut: 4 KiB of text.
constexpr std::uint32_t kTitleLongs = 1024;
// A deeper chain of parents is no window manager's.
constexpr int kMaximumAncestors = 32;

bool operator==(const X11Rect& a, const X11Rect& b)
{
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

} // namespace

// Held by both the watch and its thread, so it outlives a watch destroyed from within its handler.
// The lock guards `state` alone: the loop reads the other fields without it, as open() fills them
// before the thread starts and `stopping` is atomic.
struct X11WindowWatch::Shared {
    xcb_connection_t* connection = nullptr;
    xcb_window_t root = XCB_NONE;
    xcb_window_t window = XCB_NONE;
    xcb_atom_t netNameAtom = XCB_NONE, utf8Atom = XCB_NONE, pidAtom = XCB_NONE;
    bool randr = false;
    // The server assigns extension event numbers at run time, so RandR's events are recognised by
    // their offset from this base.
    std::uint8_t randrFirstEvent = 0;
    // An eventfd the destructor writes to, to get the loop out of a poll that has no timeout.
    int wakeFd = -1;
    std::atomic<bool> stopping { false };
    Handler handler;
    std::thread thread;

    mutable std::mutex lock;
    X11WindowState state;

    ~Shared()
    {
        if (wakeFd >= 0)
            close(wakeFd);
        if (connection)
            xcb_disconnect(connection);
    }

    xcb_atom_t atom(const char* name)
    {
        // The 0 creates the atom if nobody has used the name yet, so a property set under it later
        // is still found.
        XcbReply reply(xcb_intern_atom_reply(
            connection, xcb_intern_atom(connection, 0, std::uint16_t(std::strlen(name)), name), nullptr));
        return reply ? reply->atom : XCB_NONE;
    }

    // Structure events of the window's parents too: a frame that moves moves the window.
    void watchAncestors()
    {
        // With a client in a frame on the root, the first step selects the frame's events and the
        // second finds the root and stops. A window directly on the root selects nothing. Event
        // masks are kept per client, so this leaves the window manager's own selection alone.
        xcb_window_t current = window;
        for (int depth = 0; depth < kMaximumAncestors; ++depth) {
            XcbReply tree(xcb_query_tree_reply(connection, xcb_query_tree(connection, current), nullptr));
            if (!tree || tree->parent == XCB_NONE || tree->parent == root)
                break;
            current = tree->parent;
            const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
            xcb_change_window_attributes(connection, current, XCB_CW_EVENT_MASK, &mask);
        }
        // These requests have no reply to wait for; unflushed, they could sit in the output buffer
        // while the loop sleeps.
        xcb_flush(connection);
    }

    X11Rect queryFirstScreen()
    {
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
        X11Rect whole { 0, 0, screen->width_in_pixels, screen->height_in_pixels };
        if (!randr)
            return whole;
        // The final 1 asks for active monitors only.
        XcbReply monitors(
            xcb_randr_get_monitors_reply(connection, xcb_randr_get_monitors(connection, root, 1), nullptr));
        if (!monitors)
            return whole;
        std::optional<X11Rect> first;
        // The primary monitor need not come first, so the loop goes on after noting the first one.
        // With A at 0,0 and B at 1920,0 marked primary the result is B; with neither marked it is
        // A.
        for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.value); it.rem;
             xcb_randr_monitor_info_next(&it)) {
            const X11Rect bounds { it.data->x, it.data->y, it.data->width, it.data->height };
            if (it.data->primary)
                return bounds;
            if (!first)
                first = bounds;
        }
        return first.value_or(whole);
    }

    std::string queryTitle()
    {
        // The newer property must be UTF-8; WM_NAME is taken in whatever type it has, and its
        // bytes are returned unconverted.
        for (const auto& [property, type] :
            { std::pair { netNameAtom, utf8Atom }, { XCB_ATOM_WM_NAME, XCB_ATOM_ANY } }) {
            if (property == XCB_NONE)
                continue;
            // A property that is missing or has another type comes back without a value, which
            // moves the loop on to the next candidate.
            XcbReply reply(xcb_get_property_reply(
                connection, xcb_get_property(connection, 0, window, property, type, 0, kTitleLongs), nullptr));
            // The value has no terminating zero, so the string is built from its length.
            if (reply && reply->format == 8 && xcb_get_property_value_length(reply.value) > 0)
                return std::string(static_cast<const char*>(xcb_get_property_value(reply.value)),
                    std::size_t(xcb_get_property_value_length(reply.value)));
        }
        return {};
    }

    std::int64_t queryOwner()
    {
        XcbReply reply(xcb_get_property_reply(
            connection, xcb_get_property(connection, 0, window, pidAtom, XCB_ATOM_CARDINAL, 0, 1), nullptr));
        // An unsigned 32-bit value widened to 64 bits, so no stored number can be mistaken for the
        // -1 below.
        if (reply && reply->format == 32 && xcb_get_property_value_length(reply.value) >= 4)
            return *static_cast<const std::uint32_t*>(xcb_get_property_value(reply.value));
        return -1;
    }

    // The window's state now; `screens` asks the monitors again, else they are kept.
    X11WindowState query(const X11WindowState& previous, bool screens)
    {
        X11WindowState next = previous;
        if (screens)
            next.firstScreen = queryFirstScreen();
        // All three requests go out before the first reply is read, so they cost about one round
        // trip instead of three.
        const auto geometryCookie = xcb_get_geometry(connection, window);
        const auto attributesCookie = xcb_get_window_attributes(connection, window);
        const auto originCookie = xcb_translate_coordinates(connection, window, root, 0, 0);
        XcbReply geometry(xcb_get_geometry_reply(connection, geometryCookie, nullptr));
        XcbReply attributes(xcb_get_window_attributes_reply(connection, attributesCookie, nullptr));
        XcbReply origin(xcb_translate_coordinates_reply(connection, originCookie, nullptr));
        // The window is gone. Bounds, title and owner keep their previous values, so they are not
        // reported as changes: a visible window that disappears gives visibilityChanged |
        // destroyed, 16 + 32 = 48.
        if (!geometry || !attributes || !origin) {
            next.exists = false;
            next.viewable = false;
            return next;
        }
        next.exists = true;
        next.viewable = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        // The geometry's own x and y are relative to the parent, hence the translated origin. A
        // borderless client at 4,24 in a borderless frame whose corner is at 100,200 is at
        // 104,224.
        next.bounds = { origin->dst_x, origin->dst_y, geometry->width, geometry->height };
        next.title = queryTitle();
        next.ownerPid = queryOwner();
        return next;
    }

    static unsigned differences(const X11WindowState& a, const X11WindowState& b)
    {
        // A bit set: a window both moved and renamed gives 1 | 2 = 3. Zero means the handler is
        // not called.
        unsigned changes = 0;
        if (!(a.bounds == b.bounds))
            changes |= frameChanged;
        if (!(a.firstScreen == b.firstScreen))
            changes |= screenChanged;
        if (a.title != b.title)
            changes |= titleChanged;
        if (a.ownerPid != b.ownerPid)
            changes |= ownerChanged;
        if (a.viewable != b.viewable)
            changes |= visibilityChanged;
        if (a.exists && !b.exists)
            changes |= destroyed;
        return changes;
    }

    void run()
    {
        const int xcbFd = xcb_get_file_descriptor(connection);
        while (!stopping.load()) {
            pollfd fds[2] = { { xcbFd, POLLIN, 0 }, { wakeFd, POLLIN, 0 } };
            // A signal may interrupt the wait; the code below then simply finds nothing to do.
            if (poll(fds, 2, -1) < 0 && errno != EINTR)
                return;
            if (stopping.load())
                return;
            // Gathered over the whole batch, so a burst of events leads to one query and at most
            // one handler call.
            bool relevant = false, screens = false, reparented = false, gone = false;
            while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
                // The top bit marks events sent by another client, such as a window manager's
                // synthetic ConfigureNotify. Without it they are treated like the server's own. A
                // destroy event counts as `gone` only for the watched window, because ancestors
                // report theirs too.
                const std::uint8_t type = event->response_type & 0x7f;
                if (type == XCB_REPARENT_NOTIFY)
                    reparented = true;
                else if (type == XCB_DESTROY_NOTIFY
                    && reinterpret_cast<xcb_destroy_notify_event_t*>(event)->window == window)
                    gone = true;
                else if (randr && type == randrFirstEvent + XCB_RANDR_SCREEN_CHANGE_NOTIFY)
                    screens = true;
                relevant = true;
                std::free(event);
            }
            // A broken connection would make poll return at once every time, so the loop ends
            // here.
            if (xcb_connection_has_error(connection))
                return;
            if (!relevant)
                continue;
            // The window may have new parents, whose events are not selected yet.
            if (reparented)
                watchAncestors();
            X11WindowState previous;
            {
                std::lock_guard guard(lock);
                previous = state;
            }
            // Gone is final: the server may give the id to another window, which must not be taken
            // for this one.
            if (!previous.exists)
                continue;
            X11WindowState next = query(previous, screens);
            // The event outweighs the query, which could already have met a new window with the
            // same id.
            if (gone) {
                next.exists = false;
                next.viewable = false;
            }
            const unsigned changes = differences(previous, next);
            {
                // Stored before the handler runs, so state() called from there agrees with its
                // argument. The lock is released first, since state() takes it too.
                std::lock_guard guard(lock);
                state = next;
            }
            if (changes && !stopping.load())
                handler(changes, next);
        }
    }
};

X11WindowWatch::X11WindowWatch(std::uint32_t window, std::shared_ptr<Shared> shared)
    : m_window(window)
    , m_shared(std::move(shared))
{
}

std::unique_ptr<X11WindowWatch> X11WindowWatch::open(std::uint32_t window, Handler handler, const std::string& display)
{
    auto shared = std::make_shared<Shared>();
    int screenNumber = 0;
    // Xvfb refuses connections for a moment after a burst of them: try a little longer.
    for (int attempt = 0; attempt < 20; ++attempt) {
        // xcb_connect returns an object even when it fails, and that has to be released before the
        // next try.
        if (shared->connection)
            xcb_disconnect(shared->connection);
        shared->connection = xcb_connect(display.empty() ? nullptr : display.c_str(), &screenNumber);
        if (!xcb_connection_has_error(shared->connection))
            break;
        // Twenty tries make about a second of waiting before open() gives up on a display.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    xcb_connection_t* c = shared->connection;
    if (xcb_connection_has_error(c))
        return nullptr;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screenNumber && it.rem; ++i)
        xcb_screen_next(&it);
    if (!it.rem)
        return nullptr;
    shared->root = it.data->root;
    shared->window = window;
    const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
    // Checked, so it doubles as the test that the window exists.
    if (xcb_generic_error_t* error
        = xcb_request_check(c, xcb_change_window_attributes_checked(c, window, XCB_CW_EVENT_MASK, &mask))) {
        std::free(error); // no such window
        return nullptr;
    }
    if (const auto* randr = xcb_get_extension_data(c, &xcb_randr_id); randr && randr->present) {
        XcbReply version(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
        // GetMonitors came with RandR 1.5: 1.4 is turned down, 1.5 and 2.0 pass.
        if (version && (version->major_version > 1 || version->minor_version >= 5)) {
            shared->randr = true;
            shared->randrFirstEvent = randr->first_event;
            xcb_randr_select_input(c, shared->root, XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE);
        }
    }
    shared->netNameAtom = shared->atom("_NET_WM_NAME");
    shared->utf8Atom = shared->atom("UTF8_STRING");
    shared->pidAtom = shared->atom("_NET_WM_PID");
    // Events are selected before the first query; the other way round, a change between the two
    // would raise none.
    shared->watchAncestors();
    shared->state = shared->query({}, true);
    if (!shared->state.exists)
        return nullptr;
    shared->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (shared->wakeFd < 0)
        return nullptr;
    shared->handler = std::move(handler);
    // The lambda's copy of the pointer keeps the connection and the handler alive until run()
    // returns.
    shared->thread = std::thread([shared] { shared->run(); });
    return std::unique_ptr<X11WindowWatch>(new X11WindowWatch(window, shared));
}

X11WindowWatch::~X11WindowWatch()
{
    // Set before the write, so the loop finds it as soon as it wakes.
    m_shared->stopping.store(true);
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = write(m_shared->wakeFd, &one, sizeof one);
    // A thread cannot join itself. Once detached, it drops the last reference to Shared after the
    // handler returns, and the connection closes there.
    if (m_shared->thread.get_id() == std::this_thread::get_id())
        m_shared->thread.detach(); // called from the handler: the loop ends when it returns
    else if (m_shared->thread.joinable())
        m_shared->thread.join();
}

X11WindowState X11WindowWatch::state() const
{
    std::lock_guard guard(m_shared->lock);
    return m_shared->state;
}

} // namespace platform
