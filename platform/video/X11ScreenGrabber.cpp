/*
 * Copies a rectangle of the X root window into a newly created BGRA buffer. open() connects, picks
 * the screen and finds out whether the server answers for the shared memory extension; grab() then
 * asks for the pixels through a shared segment and turns to a plain image request when no reply
 * comes that way. State owns the connection and at most one segment, which stays between grabs and
 * is replaced only when a larger region needs more room.
 */
#include "X11ScreenGrabber.h"

#include <cstdlib>
#include <cstring>

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

namespace platform {

namespace {

// Code 1 is used for what goes wrong in open(), 2 for a failed grab().
Error grabError(int code, const QString& message)
{
    return { QStringLiteral("X11ScreenGrabber"), code, message };
}

} // namespace

struct X11ScreenGrabber::State {
    xcb_connection_t* connection = nullptr;
    xcb_screen_t* screen = nullptr;
    // Only says that the server answered the version query. Attaching a segment can still fail,
    // and grab() then takes the plain path.
    bool sharedMemory = false;
    xcb_shm_seg_t segment = 0;
    // Non-null exactly while a segment is attached; `segment` means nothing otherwise.
    uint8_t* memory = nullptr;
    size_t memorySize = 0;

    ~State()
    {
        // Must come before the disconnect, because detaching sends a request on the connection.
        releaseSegment();
        if (connection)
            xcb_disconnect(connection);
    }
    void releaseSegment()
    {
        if (memory) {
            xcb_shm_detach(connection, segment);
            shmdt(memory);
            memory = nullptr;
            memorySize = 0;
        }
    }
    // A segment of at least `size` bytes, readable by this user only.
    bool ensureSegment(size_t size)
    {
        // Segments grow but never shrink: after a grab of 1920x1080 (8294400 bytes), one of
        // 640x480 (1228800 bytes) reuses the same memory.
        if (memory && memorySize >= size)
            return true;
        releaseSegment();
        const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (id < 0)
            return false;
        void* attached = shmat(id, nullptr, 0);
        if (attached == reinterpret_cast<void*>(-1)) {
            shmctl(id, IPC_RMID, nullptr);
            return false;
        }
        segment = xcb_generate_id(connection);
        xcb_void_cookie_t cookie = xcb_shm_attach_checked(connection, segment, uint32_t(id), 1);
        // Waits for the server's answer, so the server has dealt with the id before it is marked
        // for removal.
        xcb_generic_error_t* error = xcb_request_check(connection, cookie);
        // Marked for removal now: it goes away with the last detach, even after a crash.
        shmctl(id, IPC_RMID, nullptr);
        // The mapping here is then the last one, so shmdt also frees the segment. `memory` stays
        // null and the next grab tries again.
        if (error) {
            std::free(error);
            shmdt(attached);
            return false;
        }
        memory = static_cast<uint8_t*>(attached);
        memorySize = size;
        return true;
    }
};

X11ScreenGrabber::X11ScreenGrabber(std::unique_ptr<State> state)
    : m_state(std::move(state))
{
}

X11ScreenGrabber::~X11ScreenGrabber() = default;

Result<std::unique_ptr<X11ScreenGrabber>> X11ScreenGrabber::open(const QString& display)
{
    // Owns the connection from here on, so every early return below closes it.
    auto state = std::make_unique<State>();
    int screenNumber = 0;
    const QByteArray name = display.toUtf8();
    state->connection = xcb_connect(display.isEmpty() ? nullptr : name.constData(), &screenNumber);
    if (!state->connection || xcb_connection_has_error(state->connection))
        return grabError(1,
            QStringLiteral("The X display %1 does not open")
                .arg(display.isEmpty() ? qEnvironmentVariable("DISPLAY") : display));
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(state->connection));
    // For ":0.1" the screen number is 1. With a single screen, one step brings `rem` to 0 and the
    // check below reports it.
    for (int i = 0; i < screenNumber && it.rem; ++i)
        xcb_screen_next(&it);
    if (!it.rem)
        return grabError(1, QStringLiteral("The X display has no screen %1").arg(screenNumber));
    state->screen = it.data;
    // grab() counts four bytes per pixel; a depth of 16, for example, packs a pixel into two.
    if (state->screen->root_depth != 24 && state->screen->root_depth != 32)
        return grabError(1, QStringLiteral("Screens of depth %1 are not supported").arg(state->screen->root_depth));
    // Asked first because xcb shuts the connection down when a request belongs to an extension the
    // server lacks.
    if (const xcb_query_extension_reply_t* shm = xcb_get_extension_data(state->connection, &xcb_shm_id);
        shm && shm->present) {
        xcb_shm_query_version_reply_t* version
            = xcb_shm_query_version_reply(state->connection, xcb_shm_query_version(state->connection), nullptr);
        state->sharedMemory = version != nullptr;
        std::free(version);
    }
    return std::unique_ptr<X11ScreenGrabber>(new X11ScreenGrabber(std::move(state)));
}

QRect X11ScreenGrabber::screenRect() const
{
    // These sizes were sent when the connection was set up; xcb does not update them later.
    return QRect(0, 0, m_state->screen->width_in_pixels, m_state->screen->height_in_pixels);
}

bool X11ScreenGrabber::usesSharedMemory() const
{
    return m_state->sharedMemory;
}

Result<PixelBufferRef> X11ScreenGrabber::grab(const QRect& region)
{
    State& s = *m_state;
    // Also keeps x and y from being negative and the width and height within the 16 bits the
    // requests have for them.
    if (region.isEmpty() || !screenRect().contains(region))
        return grabError(2, QStringLiteral("The region lies outside the screen"));
    auto buffer = PixelBuffer::create(region.width(), region.height(), PixelFormat::bgra32);
    if (!buffer)
        return grabError(2, QStringLiteral("Out of memory for the screen"));
    const size_t rowBytes = size_t(region.width()) * 4;
    const uint8_t* source = nullptr;
    xcb_get_image_reply_t* plain = nullptr;
    if (s.sharedMemory && s.ensureSegment(rowBytes * size_t(region.height()))) {
        xcb_shm_get_image_reply_t* reply = xcb_shm_get_image_reply(s.connection,
            xcb_shm_get_image(s.connection, s.screen->root, int16_t(region.x()), int16_t(region.y()),
                uint16_t(region.width()), uint16_t(region.height()), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, s.segment, 0),
            nullptr);
        // The reply itself carries no pixels, so it can go at once. Without one, `source` stays
        // null and the plain request below runs.
        if (reply) {
            source = s.memory;
            std::free(reply);
        }
    }
    if (!source) {
        plain = xcb_get_image_reply(s.connection,
            xcb_get_image(s.connection, XCB_IMAGE_FORMAT_Z_PIXMAP, s.screen->root, int16_t(region.x()),
                int16_t(region.y()), uint16_t(region.width()), uint16_t(region.height()), ~0u),
            nullptr);
        // A short image would make the row copies read past its end. free() accepts the null of a
        // failed request.
        if (!plain || size_t(xcb_get_image_data_length(plain)) < rowBytes * size_t(region.height())) {
            std::free(plain);
            return grabError(2, QStringLiteral("The X server refused the screen copy"));
        }
        source = xcb_get_image_data(plain);
    }
    // Row by row, since the buffer's rows may be longer than the source's, which follow each other
    // without padding.
    for (int y = 0; y < region.height(); ++y) {
        uint8_t* row = buffer->data() + size_t(y) * buffer->bytesPerRow();
        std::memcpy(row, source + size_t(y) * rowBytes, rowBytes);
        for (int x = 0; x < region.width(); ++x)
            row[x * 4 + 3] = 255; // depth 24 leaves the fourth byte undefined
    }
    // `source` may point into this reply, so it is freed only after the copy; it is null when the
    // plain request was not made.
    std::free(plain);
    return buffer;
}

} // namespace platform
