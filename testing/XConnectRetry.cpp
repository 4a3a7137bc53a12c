// Opening an X display, again a few times when the server drops the new connection.
//
// Xvfb closes a client's connection as it opens (the setup request meets a closed socket) when
// it comes hard on the heels of another client's leaving: a quarter of them on a loaded machine,
// where test programs and the tools they run (xdotool, xprop, trayer...) come and go on one
// display all the time. libX11 opens its displays through these two entry points too, so a
// definition here wins over libxcb's for the whole process: linked into the tests' own
// executables (exported from them), and preloaded into the programs they start.
#include <ctime>

#include <dlfcn.h>
#include <xcb/xcb.h>

namespace {

constexpr int attempts = 10;
constexpr long pauseNanoseconds = 20'000'000;

template <class Function> Function next(const char* name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// libxcb's own xcb_connect may come back through the other entry point: only the outer call tries
// again.
thread_local bool opening = false;

template <class Open> xcb_connection_t* openWithRetries(Open open)
{
    if (opening)
        return open();
    opening = true;
    static const auto hasError = next<int (*)(xcb_connection_t*)>("xcb_connection_has_error");
    static const auto disconnect = next<void (*)(xcb_connection_t*)>("xcb_disconnect");
    xcb_connection_t* connection = nullptr;
    for (int attempt = 1;; ++attempt) {
        connection = open();
        // Only a broken stream is tried again (which a refusal by the server is too): a display
        // name that does not parse fails at once.
        if (!connection || !hasError || !disconnect || hasError(connection) != XCB_CONN_ERROR || attempt == attempts)
            break;
        disconnect(connection);
        const timespec pause { 0, pauseNanoseconds };
        nanosleep(&pause, nullptr);
    }
    opening = false;
    return connection;
}

} // namespace

extern "C" __attribute__((visibility("default"))) xcb_connection_t* xcb_connect(const char* display, int* screen)
{
    static const auto connect = next<xcb_connection_t* (*)(const char*, int*)>("xcb_connect");
    return openWithRetries([&] { return connect ? connect(display, screen) : nullptr; });
}

extern "C" __attribute__((visibility("default"))) xcb_connection_t* xcb_connect_to_display_with_auth_info(
    const char* display, xcb_auth_info_t* authentication, int* screen)
{
    static const auto connect
        = next<xcb_connection_t* (*)(const char*, xcb_auth_info_t*, int*)>("xcb_connect_to_display_with_auth_info");
    return openWithRetries([&] { return connect ? connect(display, authentication, screen) : nullptr; });
}
