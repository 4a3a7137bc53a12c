// Opening an X display, again a few times when the server drops the new connection.
//
// Xvfb closes a client's connection as it opens (the setup request meets a closed socket) when
// it comes hard on the heels of another client's leaving: a quarter of them on a loaded machine,
// where test programs and the tools they run (xdotool, xprop, trayer...) come and go on one
// display all the time. libX11 opens its displays through these two entry points too, so a
// definition here wins over libxcb's for the whole process: linked into the tests' own
// executables (exported from them). The programs they start open their displays as they ship.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <dlfcn.h>
#include <sys/stat.h>
#include <xcb/xcb.h>

namespace {

// A loaded machine can keep the server resetting for some hundreds of milliseconds, and clients
// that keep coming and going start a new reset each time: the pauses grow, about 3 s in all. A
// display whose server is not there fails at once, as it would without this.
constexpr int attempts = 16;
constexpr long firstPauseNanoseconds = 20'000'000;
constexpr long longestPauseNanoseconds = 250'000'000;

template <class Function> Function next(const char* name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// Whether a server listens for the display (a local one on its socket; any other is assumed to):
// only a server that is there can have dropped the connection.
bool serverListens(const char* display)
{
    const char* name = display && *display ? display : std::getenv("DISPLAY");
    if (!name || !*name)
        return false;
    const char* colon = std::strrchr(name, ':');
    if (name[0] == '/' || !colon)
        return true;
    const std::string host(name, size_t(colon - name));
    if (!host.empty() && host != "unix")
        return true;
    const char* digits = colon + 1;
    const size_t count = std::strspn(digits, "0123456789");
    if (count == 0)
        return false;
    const std::string socket = "/tmp/.X11-unix/X" + std::string(digits, count);
    struct stat status { };
    return stat(socket.c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
}

// libxcb's own xcb_connect may come back through the other entry point: only the outer call tries
// again.
thread_local bool opening = false;

template <class Open> xcb_connection_t* openWithRetries(const char* display, Open open)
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
        if (!connection || !hasError || !disconnect || hasError(connection) != XCB_CONN_ERROR || attempt == attempts
            || !serverListens(display))
            break;
        disconnect(connection);
        const timespec wait { 0, std::min(firstPauseNanoseconds << std::min(attempt - 1, 8), longestPauseNanoseconds) };
        nanosleep(&wait, nullptr);
    }
    opening = false;
    return connection;
}

} // namespace

extern "C" __attribute__((visibility("default"))) xcb_connection_t* xcb_connect(const char* display, int* screen)
{
    static const auto connect = next<xcb_connection_t* (*)(const char*, int*)>("xcb_connect");
    return openWithRetries(display, [&] { return connect ? connect(display, screen) : nullptr; });
}

extern "C" __attribute__((visibility("default"))) xcb_connection_t* xcb_connect_to_display_with_auth_info(
    const char* display, xcb_auth_info_t* authentication, int* screen)
{
    static const auto connect
        = next<xcb_connection_t* (*)(const char*, xcb_auth_info_t*, int*)>("xcb_connect_to_display_with_auth_info");
    return openWithRetries(display, [&] { return connect ? connect(display, authentication, screen) : nullptr; });
}
