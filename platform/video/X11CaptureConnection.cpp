/*
 * Turns an X server's screen, single windows and window list into frames and plain descriptions
 * over one xcb connection. `open` probes the extensions once and stores the result in State, and
 * the grabs pick their path from those flags. A shared-memory grab claims a ring segment, lets the
 * server fill it and wraps it as a frame whose release frees the segment; the other path copies
 * the socket reply into a frame of its own. List queries send their requests in a batch before
 * reading the replies, to save round trips. Windows can vanish between two requests, so a missing
 * reply is an ordinary case throughout.
 */
#include "X11CaptureConnection.h"

#include "XcbReply.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/composite.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

namespace platform {

// Works on edges, not sizes: {0,0,100,100} with {80,90,50,50} gives left 80, top 90, right 100,
// bottom 100, hence {80,90,20,10}. Rectangles that merely touch share no pixel and give the
// default rectangle, for which `isEmpty` is true.
X11Rect X11Rect::intersected(const X11Rect& other) const
{
    const int left = std::max(x, other.x), top = std::max(y, other.y);
    const int right = std::min(x + width, other.x + other.width), bottom = std::min(y + height, other.y + other.height);
    if (right <= left || bottom <= top)
        return {};
    return { left, top, right - left, bottom - top };
}

namespace {

// Depth 24 leaves the fourth byte of each pixel undefined: the frames are opaque.
void makeOpaque(std::uint8_t* pixels, std::size_t count)
{
    // `count` is in pixels, not bytes. On a little-endian host the top byte of the word is the
    // fourth byte in memory, the alpha of BGRA.
    auto* words = reinterpret_cast<std::uint32_t*>(pixels);
    for (std::size_t i = 0; i < count; ++i)
        words[i] |= 0xff000000u;
}

// A System V segment the server writes into and a frame wraps; free again when its frame goes.
struct Segment {
    // Set by `acquire` on the capturing thread and cleared by the frame's release callback, which
    // may run on another thread; hence atomic.
    std::atomic<bool> inUse { false };
    std::uint8_t* memory = nullptr;
    // The byte count last asked of `attach`; zero while nothing is mapped, so a comparison with
    // the needed size also detects an unmapped segment.
    std::size_t size = 0;
    // The server's name for the segment, meaningful only while `memory` is set.
    xcb_shm_seg_t id = 0;
    // Undoes this process's mapping alone. The server's side needs the connection, which may
    // already be gone when a late frame drops the last reference, so State and `attach` detach
    // there.
    ~Segment()
    {
        if (memory)
            shmdt(memory);
    }
};

} // namespace

struct X11CaptureConnection::State {
    xcb_connection_t* connection = nullptr;
    xcb_screen_t* screen = nullptr;
    bool sharedMemory = false;
    bool composite = false;
    bool randr = false;
    // Extension events are numbered from a base the server assigns; `screenLayoutChanged` adds the
    // RandR offsets to it.
    std::uint8_t randrFirstEvent = 0;
    bool layoutChanged = false;
    xcb_atom_t pidAtom = XCB_NONE, opacityAtom = XCB_NONE, nameAtom = XCB_NONE, utf8Atom = XCB_NONE,
               rootPixmapAtom = XCB_NONE;
    // Shared ownership: the release callback of a frame holds its segment too, so the pixels
    // outlast this State if the frame does.
    std::vector<std::shared_ptr<Segment>> ring;
    std::atomic<std::uint64_t> dropped { 0 };

    // The detach requests need a live connection, so they come before the disconnect. Segments
    // still held by frames keep their local mapping until those frames go.
    ~State()
    {
        if (connection) {
            for (const auto& segment : ring)
                if (segment->memory)
                    xcb_shm_detach(connection, segment->id);
            xcb_disconnect(connection);
        }
    }

    // Waits for the server's answer. The 0 asks the server to create the name if it is unknown, so
    // XCB_NONE means the request itself failed.
    xcb_atom_t atom(const char* name)
    {
        XcbReply reply(xcb_intern_atom_reply(
            connection, xcb_intern_atom(connection, 0, std::uint16_t(std::strlen(name)), name), nullptr));
        return reply ? reply->atom : XCB_NONE;
    }

    // A free segment of at least `size` bytes, attached to the server; null when all are held.
    std::shared_ptr<Segment> acquire(std::size_t size)
    {
        // Takes the first free segment that is large enough, otherwise remembers the first free
        // one to be regrown. With A held, B free at 400 bytes and C free at 2000, a request for
        // 1500 skips A, remembers B and settles on C, leaving B as it was.
        std::shared_ptr<Segment> candidate;
        for (const auto& segment : ring) {
            if (segment->inUse.load())
                continue;
            if (segment->size >= size) {
                candidate = segment;
                break;
            }
            if (!candidate)
                candidate = segment;
        }
        // No segment is free, so the ring grows by one until it holds `kRingSize`. The new one has
        // size 0, which sends it through `attach` below.
        if (!candidate) {
            if (ring.size() >= std::size_t(kRingSize))
                return nullptr;
            candidate = std::make_shared<Segment>();
            ring.push_back(candidate);
        }
        // A failed `attach` also gives null; the entry stays in the ring without memory and a
        // later call can try it again.
        if (candidate->size < size && !attach(*candidate, size))
            return nullptr;
        candidate->inUse = true;
        return candidate;
    }

    // Gives a segment new memory of `size` bytes. It must not be in use, since the old mapping is
    // dropped first. The fields are filled in at the very end, so after a failure `memory` is null
    // and `size` 0, and the destructors have nothing to detach.
    bool attach(Segment& segment, std::size_t size)
    {
        if (segment.memory) {
            xcb_shm_detach(connection, segment.id);
            shmdt(segment.memory);
            segment.memory = nullptr;
            segment.size = 0;
        }
        const int shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (shmid < 0)
            return false;
        void* memory = shmat(shmid, nullptr, 0);
        if (memory == reinterpret_cast<void*>(-1)) {
            shmctl(shmid, IPC_RMID, nullptr);
            return false;
        }
        const xcb_shm_seg_t id = xcb_generate_id(connection);
        // The checked request waits for the server's verdict. That matters for the next step: the
        // segment is marked for removal once both sides have attached or the server has refused.
        xcb_generic_error_t* error
            = xcb_request_check(connection, xcb_shm_attach_checked(connection, id, std::uint32_t(shmid), 0));
        shmctl(shmid, IPC_RMID, nullptr); // gone with the last detach, even after a crash
        if (error) {
            std::free(error);
            shmdt(memory);
            return false;
        }
        segment.memory = static_cast<std::uint8_t*>(memory);
        segment.size = size;
        segment.id = id;
        return true;
    }

    // `rect` of a drawable (its own coordinates) as a frame over a ring segment.
    PixelBufferRef grabShared(xcb_drawable_t drawable, const X11Rect& rect, bool opaque)
    {
        // Widened before multiplying, so the product is not computed in int: 1920 x 1080 x 4 is
        // 8294400 bytes. `rect` must not be empty; the grabs return before calling with one that
        // is.
        const std::size_t bytes = std::size_t(rect.width) * std::size_t(rect.height) * 4;
        auto segment = acquire(bytes);
        if (!segment) {
            ++dropped;
            return nullptr;
        }
        // The reply arrives after the server has written the pixels, so waiting for it is what
        // allows the memory to be read below.
        XcbReply reply(xcb_shm_get_image_reply(connection,
            xcb_shm_get_image(connection, drawable, std::int16_t(rect.x), std::int16_t(rect.y),
                std::uint16_t(rect.width), std::uint16_t(rect.height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, segment->id, 0),
            nullptr));
        // No frame will exist to release the segment, so it is given back here; otherwise the ring
        // would lose a slot for good.
        if (!reply) {
            segment->inUse = false;
            return nullptr;
        }
        if (opaque)
            makeOpaque(segment->memory, std::size_t(rect.width) * std::size_t(rect.height));
        // No copy: the frame points into the segment, with rows packed at width x 4 bytes. The
        // captured shared pointer keeps the mapping alive, and the callback touches nothing of
        // State, so it can run after the connection has closed.
        auto frame = PixelBuffer::wrap(rect.width, rect.height, PixelFormat::bgra32, segment->memory, rect.width * 4,
            [segment] { segment->inUse = false; });
        if (!frame)
            segment->inUse = false;
        return frame;
    }

    // Copies `rect` of a drawable into `frame` at (dx, dy) over the socket (the composing path).
    bool paint(xcb_drawable_t drawable, const X11Rect& rect, PixelBuffer& frame, int dx, int dy, bool opaque)
    {
        XcbReply reply(xcb_get_image_reply(connection,
            xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, std::int16_t(rect.x), std::int16_t(rect.y),
                std::uint16_t(rect.width), std::uint16_t(rect.height), ~0u),
            nullptr));
        // A drawable with fewer than 4 bytes per pixel answers with less data; refusing it keeps
        // the copy below from reading past the reply.
        if (!reply
            || std::size_t(xcb_get_image_data_length(reply.value))
                < std::size_t(rect.width) * std::size_t(rect.height) * 4)
            return false;
        const std::uint8_t* source = xcb_get_image_data(reply.value);
        // Row by row because the reply is packed while the frame's rows may be wider. Nothing is
        // clipped here: the caller must see that `rect` fits into the frame at (dx, dy).
        for (int row = 0; row < rect.height; ++row) {
            std::uint8_t* target
                = frame.baseAddress() + std::size_t(dy + row) * std::size_t(frame.bytesPerRow()) + std::size_t(dx) * 4;
            std::memcpy(target, source + std::size_t(row) * std::size_t(rect.width) * 4, std::size_t(rect.width) * 4);
            if (opaque)
                makeOpaque(target, std::size_t(rect.width));
        }
        return true;
    }

    // Two rectangles per window: composing a desktop needs `outer`, while the window list reports
    // `inner`.
    struct TopLevel {
        xcb_window_t window;
        X11Rect outer; // the border included: the composite pixmap's extent
        X11Rect inner;
        bool viewable;
        std::uint8_t depth;
    };

    // The _NET_WM_PID of a client window inside `window`, `depth` levels down at most: under a
    // reparenting window manager the root's child is the manager's frame, without one.
    std::int64_t clientPid(xcb_window_t window, int depth)
    {
        // Looks at the children, not at `window` itself. With `depth` 2 it reads the children
        // first and then the grandchildren; -1 means that none carries a pid.
        XcbReply tree(xcb_query_tree_reply(connection, xcb_query_tree(connection, window), nullptr));
        if (!tree)
            return -1;
        const xcb_window_t* children = xcb_query_tree_children(tree.value);
        const int count = xcb_query_tree_children_length(tree.value);
        std::vector<xcb_get_property_cookie_t> pids;
        for (int i = 0; i < count; ++i)
            pids.push_back(xcb_get_property(connection, 0, children[i], pidAtom, XCB_ATOM_CARDINAL, 0, 1));
        // The first child with a pid wins, but the loop still collects the remaining replies,
        // which would otherwise stay queued in the connection.
        std::int64_t found = -1;
        for (int i = 0; i < count; ++i) {
            XcbReply pid(xcb_get_property_reply(connection, pids[std::size_t(i)], nullptr));
            // The length is in bytes and is 0 for an absent property, so 4 means one whole 32-bit
            // value is there to read.
            if (found < 0 && pid && xcb_get_property_value_length(pid.value) >= 4)
                found = *static_cast<const std::uint32_t*>(xcb_get_property_value(pid.value));
        }
        // Goes deeper only when this level gave nothing, so a pid nearer the top takes precedence.
        for (int i = 0; found < 0 && depth > 1 && i < count; ++i)
            found = clientPid(children[i], depth - 1);
        return found;
    }

    // Children of the root, bottom to top.
    std::vector<TopLevel> topLevels()
    {
        std::vector<TopLevel> result;
        XcbReply tree(xcb_query_tree_reply(connection, xcb_query_tree(connection, screen->root), nullptr));
        if (!tree)
            return result;
        const xcb_window_t* children = xcb_query_tree_children(tree.value);
        const int count = xcb_query_tree_children_length(tree.value);
        std::vector<xcb_get_window_attributes_cookie_t> attributes(static_cast<std::size_t>(count));
        std::vector<xcb_get_geometry_cookie_t> geometries(static_cast<std::size_t>(count));
        // Both requests for each window go out before the first reply is awaited, so the cost is
        // about one round trip and not two per window.
        for (int i = 0; i < count; ++i) {
            attributes[std::size_t(i)] = xcb_get_window_attributes(connection, children[i]);
            geometries[std::size_t(i)] = xcb_get_geometry(connection, children[i]);
        }
        for (int i = 0; i < count; ++i) {
            XcbReply attribute(xcb_get_window_attributes_reply(connection, attributes[std::size_t(i)], nullptr));
            XcbReply geometry(xcb_get_geometry_reply(connection, geometries[std::size_t(i)], nullptr));
            // A window destroyed since the tree was read has no reply, and an input-only window
            // has no pixels; both are left out.
            if (!attribute || !geometry || attribute->_class == XCB_WINDOW_CLASS_INPUT_ONLY)
                continue;
            // X gives the position of the border's outer corner but the size without the border.
            // Position (10, 20), size 300 x 200 and border 2 give outer {10,20,304,204} and inner
            // {12,22,300,200}.
            const int border = geometry->border_width;
            const int x = geometry->x, y = geometry->y, width = geometry->width, height = geometry->height;
            TopLevel level;
            level.window = children[i];
            level.outer = { x, y, width + 2 * border, height + 2 * border };
            level.inner = { x + border, y + border, width, height };
            level.viewable = attribute->map_state == XCB_MAP_STATE_VIEWABLE;
            level.depth = geometry->depth;
            result.push_back(level);
        }
        return result;
    }
};

X11CaptureConnection::X11CaptureConnection(std::unique_ptr<State> state)
    : m_state(std::move(state))
{
}

// Defined here because State is incomplete in the header, and destroying the unique_ptr needs the
// full type.
X11CaptureConnection::~X11CaptureConnection() = default;

// Connects, picks the screen, then probes each extension; one that is absent or too old just
// leaves its flag false. The early returns rely on State's destructor to close the connection.
std::unique_ptr<X11CaptureConnection> X11CaptureConnection::open(const std::string& display)
{
    auto state = std::make_unique<State>();
    int screenNumber = 0;
    // Xvfb refuses connections for a moment after a burst of them: try a little longer.
    for (int attempt = 0; attempt < 20; ++attempt) {
        // `xcb_connect` hands back an object even when it fails, and that has to be released
        // before the next try. Twenty tries with 50 ms after each failure sleep for one second at
        // most.
        if (state->connection)
            xcb_disconnect(state->connection);
        state->connection = xcb_connect(display.empty() ? nullptr : display.c_str(), &screenNumber);
        if (!xcb_connection_has_error(state->connection))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (xcb_connection_has_error(state->connection))
        return nullptr;
    // `screenNumber` comes from the display string: ":0.1" gives 1, so the iterator advances once.
    // `rem` reaches 0 if there is no such screen.
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(state->connection));
    for (int i = 0; i < screenNumber && it.rem; ++i)
        xcb_screen_next(&it);
    // The rest of the code counts on 4 bytes per pixel, which other root depths need not have.
    if (!it.rem || (it.data->root_depth != 24 && it.data->root_depth != 32))
        return nullptr;
    state->screen = it.data;
    xcb_connection_t* c = state->connection;
    if (const auto* shm = xcb_get_extension_data(c, &xcb_shm_id); shm && shm->present) {
        XcbReply version(xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
        state->sharedMemory = bool(version);
    }
    if (const auto* composite = xcb_get_extension_data(c, &xcb_composite_id); composite && composite->present) {
        XcbReply version(xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 4), nullptr));
        // Version 0.2 brought the naming of window pixmaps, which both composing and `grabWindow`
        // depend on.
        if (version && (version->major_version > 0 || version->minor_version >= 2)) {
            // Automatic redirection keeps the screen as it is and gives every window a pixmap of its own.
            xcb_composite_redirect_subwindows(c, state->screen->root, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
            state->composite = true;
        }
    }
    if (const auto* randr = xcb_get_extension_data(c, &xcb_randr_id); randr && randr->present) {
        XcbReply version(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
        // Monitors came with RandR 1.5; without them `displays` reports the whole screen as one.
        if (version && (version->major_version > 1 || version->minor_version >= 5)) {
            state->randr = true;
            state->randrFirstEvent = randr->first_event;
            xcb_randr_select_input(c, state->screen->root,
                XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE
                    | XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
        }
    }
    // Monitors a client sets or deletes (xrandr --setmonitor) come with no RandR event, only with
    // the root's ConfigureNotify.
    const std::uint32_t rootEvents = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, state->screen->root, XCB_CW_EVENT_MASK, &rootEvents);
    state->pidAtom = state->atom("_NET_WM_PID");
    state->opacityAtom = state->atom("_NET_WM_WINDOW_OPACITY");
    state->nameAtom = state->atom("_NET_WM_NAME");
    state->utf8Atom = state->atom("UTF8_STRING");
    state->rootPixmapAtom = state->atom("_XROOTPMAP_ID");
    xcb_flush(c);
    return std::unique_ptr<X11CaptureConnection>(new X11CaptureConnection(std::move(state)));
}

X11Rect X11CaptureConnection::screenBounds() const
{
    return { 0, 0, m_state->screen->width_in_pixels, m_state->screen->height_in_pixels };
}

bool X11CaptureConnection::usesSharedMemory() const
{
    return m_state->sharedMemory;
}

bool X11CaptureConnection::hasComposite() const
{
    return m_state->composite;
}

bool X11CaptureConnection::isBroken() const
{
    return xcb_connection_has_error(m_state->connection) != 0;
}

std::uint64_t X11CaptureConnection::droppedFramesCount() const
{
    return m_state->dropped.load();
}

// Lists the active monitors. An id is the monitor's first output, or its name atom when it has no
// output. The fallback at the end means the result is never empty.
std::vector<X11Display> X11CaptureConnection::displays()
{
    State& s = *m_state;
    std::vector<X11Display> result;
    if (s.randr) {
        XcbReply monitors(xcb_randr_get_monitors_reply(
            s.connection, xcb_randr_get_monitors(s.connection, s.screen->root, 1), nullptr));
        if (monitors) {
            std::vector<xcb_get_atom_name_cookie_t> names;
            for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.value); it.rem;
                 xcb_randr_monitor_info_next(&it)) {
                const xcb_randr_monitor_info_t* monitor = it.data;
                const xcb_randr_output_t* outputs = xcb_randr_monitor_info_outputs(monitor);
                const std::uint32_t id
                    = xcb_randr_monitor_info_outputs_length(monitor) > 0 ? outputs[0] : monitor->name;
                result.push_back(
                    { id, { monitor->x, monitor->y, monitor->width, monitor->height }, bool(monitor->primary), {} });
                // Pushed in step with `result`, so index i means the same monitor in both loops. A
                // failed reply leaves that name empty.
                names.push_back(xcb_get_atom_name(s.connection, monitor->name));
            }
            for (std::size_t i = 0; i < names.size(); ++i) {
                if (XcbReply name(xcb_get_atom_name_reply(s.connection, names[i], nullptr)); name)
                    result[i].name.assign(
                        xcb_get_atom_name_name(name.value), std::size_t(xcb_get_atom_name_name_length(name.value)));
            }
        }
    }
    if (result.empty())
        result.push_back({ 1, screenBounds(), true, {} });
    return result;
}

// Empties the connection's event queue, so several notices since the last call merge into one
// true. Errors of unchecked requests arrive in the same queue and are discarded here as well.
bool X11CaptureConnection::screenLayoutChanged()
{
    State& s = *m_state;
    while (xcb_generic_event_t* event = xcb_poll_for_event(s.connection)) {
        // The top bit marks events sent by another client; masking it leaves the plain type. With
        // a RandR base of 89, types 89 and 90 count as layout changes.
        const std::uint8_t type = event->response_type & 0x7f;
        if ((s.randr
                && (type == s.randrFirstEvent + XCB_RANDR_SCREEN_CHANGE_NOTIFY
                    || type == s.randrFirstEvent + XCB_RANDR_NOTIFY))
            || type == XCB_CONFIGURE_NOTIFY)
            s.layoutChanged = true;
        std::free(event);
    }
    const bool changed = s.layoutChanged;
    s.layoutChanged = false;
    return changed;
}

// Sends three property requests per window, then reads them back by the same index. Replies are
// read for windows that `onScreenOnly` filters out too, so none stays behind.
std::vector<X11WindowDescription> X11CaptureConnection::windowList(bool onScreenOnly)
{
    State& s = *m_state;
    const auto levels = s.topLevels();
    std::vector<X11WindowDescription> result;
    std::vector<xcb_get_property_cookie_t> pids, opacities, names;
    for (const auto& level : levels) {
        pids.push_back(xcb_get_property(s.connection, 0, level.window, s.pidAtom, XCB_ATOM_CARDINAL, 0, 1));
        opacities.push_back(xcb_get_property(s.connection, 0, level.window, s.opacityAtom, XCB_ATOM_CARDINAL, 0, 1));
        // The length is in 4-byte units, so at most 1024 bytes of a name arrive. A property of
        // another type than UTF8_STRING comes back without a value, leaving the name empty.
        names.push_back(xcb_get_property(s.connection, 0, level.window, s.nameAtom, s.utf8Atom, 0, 256));
    }
    for (std::size_t i = 0; i < levels.size(); ++i) {
        X11WindowDescription description;
        description.windowID = levels[i].window;
        description.bounds = levels[i].inner;
        description.onScreen = levels[i].viewable;
        // The window's own pid is preferred. Searching its children costs further round trips, so
        // it is done just for viewable windows.
        if (XcbReply pid(xcb_get_property_reply(s.connection, pids[i], nullptr));
            pid && xcb_get_property_value_length(pid.value) >= 4)
            description.ownerPid = *static_cast<const std::uint32_t*>(xcb_get_property_value(pid.value));
        else if (levels[i].viewable)
            description.ownerPid = s.clientPid(levels[i].window, 2);
        // The property spans the 32-bit range: 0xffffffff gives 1.0 and 0x7fffffff about 0.5.
        // Without it the default of 1 stands.
        if (XcbReply opacity(xcb_get_property_reply(s.connection, opacities[i], nullptr));
            opacity && xcb_get_property_value_length(opacity.value) >= 4)
            description.alpha
                = *static_cast<const std::uint32_t*>(xcb_get_property_value(opacity.value)) / 4294967295.0;
        if (XcbReply name(xcb_get_property_reply(s.connection, names[i], nullptr)); name)
            description.name.assign(static_cast<const char*>(xcb_get_property_value(name.value)),
                std::size_t(xcb_get_property_value_length(name.value)));
        if (!onScreenOnly || description.onScreen)
            result.push_back(std::move(description));
    }
    std::reverse(result.begin(), result.end());
    return result;
}

PixelBufferRef X11CaptureConnection::grabScreen(
    const X11Rect& region, const std::vector<std::uint32_t>& excludedWindows)
{
    State& s = *m_state;
    const X11Rect rect = region.intersected(screenBounds());
    if (rect.isEmpty())
        return nullptr;
    const bool opaque = s.screen->root_depth == 24;
    // The root's image already shows the windows as they are stacked, so a single read is enough
    // here.
    if (excludedWindows.empty() || !s.composite) {
        if (s.sharedMemory)
            return s.grabShared(s.screen->root, rect, opaque);
        auto frame = PixelBuffer::create(rect.width, rect.height, PixelFormat::bgra32);
        return frame && s.paint(s.screen->root, rect, *frame, 0, 0, opaque) ? frame : nullptr;
    }
    // Composed: the root's background, then every other window from the bottom up, each from
    // its own pixmap, so what lies under a left-out window shows.
    auto frame = PixelBuffer::create(rect.width, rect.height, PixelFormat::bgra32);
    if (!frame)
        return nullptr;
    // Opaque black as the base: it remains wherever neither the background nor a window is
    // painted.
    for (int y = 0; y < rect.height; ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(
            frame->baseAddress() + std::size_t(y) * std::size_t(frame->bytesPerRow()));
        std::fill(row, row + rect.width, 0xff000000u);
    }
    if (s.rootPixmapAtom != XCB_NONE) {
        XcbReply background(xcb_get_property_reply(s.connection,
            xcb_get_property(s.connection, 0, s.screen->root, s.rootPixmapAtom, XCB_ATOM_PIXMAP, 0, 1), nullptr));
        // The server refuses a read reaching beyond the pixmap, so a background smaller than
        // `rect` paints nothing and the black stays.
        if (background && xcb_get_property_value_length(background.value) >= 4)
            s.paint(*static_cast<const xcb_pixmap_t*>(xcb_get_property_value(background.value)), rect, *frame, 0, 0,
                opaque);
    }
    // Later windows overwrite earlier ones, so the bottom-to-top order of `topLevels` is what
    // makes the stacking right. Excluded ids are compared with top-level windows, the ids
    // `windowList` reports.
    for (const auto& level : s.topLevels()) {
        if (!level.viewable
            || std::find(excludedWindows.begin(), excludedWindows.end(), level.window) != excludedWindows.end())
            continue;
        // With outer {100,50,304,204} and rect {200,0,800,600}, visible is {200,50,204,204}. It is
        // read from (100, 0) in the window's pixmap and painted at (0, 50) in the frame.
        const X11Rect visible = level.outer.intersected(rect);
        if (visible.isEmpty())
            continue;
        const xcb_pixmap_t pixmap = xcb_generate_id(s.connection);
        // Unchecked to save a round trip: if the window has just gone, `paint` gets no reply and
        // the frame is made without it.
        xcb_composite_name_window_pixmap(s.connection, level.window, pixmap);
        s.paint(pixmap, { visible.x - level.outer.x, visible.y - level.outer.y, visible.width, visible.height }, *frame,
            visible.x - rect.x, visible.y - rect.y, level.depth == 24);
        // Frees the name just given to the pixmap; the window keeps its contents. Without this,
        // each composed frame would leave one more pixmap reference per window on the server.
        xcb_free_pixmap(s.connection, pixmap);
    }
    return frame;
}

PixelBufferRef X11CaptureConnection::grabWindow(std::uint32_t window, const X11Rect& region)
{
    State& s = *m_state;
    if (!s.composite)
        return nullptr;
    XcbReply geometry(xcb_get_geometry_reply(s.connection, xcb_get_geometry(s.connection, window), nullptr));
    XcbReply attributes(
        xcb_get_window_attributes_reply(s.connection, xcb_get_window_attributes(s.connection, window), nullptr));
    // A window that is not viewable has no pixmap to name.
    if (!geometry || !attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE)
        return nullptr;
    const X11Rect rect = region.intersected({ 0, 0, geometry->width, geometry->height });
    if (rect.isEmpty())
        return nullptr;
    const int border = geometry->border_width;
    // `region` counts from inside the border, while the pixmap starts at the border's outer
    // corner: with border 2, {0,0,50,50} becomes {2,2,50,50}.
    const X11Rect inPixmap { rect.x + border, rect.y + border, rect.width, rect.height };
    const xcb_pixmap_t pixmap = xcb_generate_id(s.connection);
    // Checked, unlike in `grabScreen`, so a window that vanished ends the grab before a ring
    // segment is claimed. After an error the id names nothing and needs no freeing.
    xcb_generic_error_t* error
        = xcb_request_check(s.connection, xcb_composite_name_window_pixmap_checked(s.connection, window, pixmap));
    if (error) {
        std::free(error);
        return nullptr;
    }
    PixelBufferRef frame;
    if (s.sharedMemory) {
        frame = s.grabShared(pixmap, inPixmap, geometry->depth == 24);
    } else if ((frame = PixelBuffer::create(rect.width, rect.height, PixelFormat::bgra32))) {
        if (!s.paint(pixmap, inPixmap, *frame, 0, 0, geometry->depth == 24))
            frame = nullptr;
    }
    // Reached whether or not the read succeeded. The pixels are already in the frame's memory, so
    // the frame does not depend on the pixmap.
    xcb_free_pixmap(s.connection, pixmap);
    return frame;
}

} // namespace platform
