// Prints the X server's window events that time a start-up, one line each as it arrives, stamped
// with CLOCK_MONOTONIC seconds (Python's time.monotonic()):
//   <seconds> map <window> <parent> <title>     a window shown (parent: the root, or a tray)
//   <seconds> title <window> <parent> <title>   a window's title set or changed
// It blocks on the connection (no polling) and runs until it is ended or the server goes.
// "ready <root window>" is printed once it listens: a start timed after it is seen from its first
// window on.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <xcb/xcb.h>

namespace {

double now()
{
    timespec time {};
    clock_gettime(CLOCK_MONOTONIC, &time);
    return double(time.tv_sec) + double(time.tv_nsec) / 1e9;
}

xcb_atom_t atom(xcb_connection_t* connection, const char* name)
{
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&free)> reply(
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, uint16_t(strlen(name)), name), nullptr),
        &free);
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

std::string textProperty(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t property, xcb_atom_t type)
{
    std::unique_ptr<xcb_get_property_reply_t, decltype(&free)> reply(
        xcb_get_property_reply(connection, xcb_get_property(connection, 0, window, property, type, 0, 256), nullptr),
        &free);
    if (!reply || reply->format != 8)
        return {};
    return std::string(static_cast<const char*>(xcb_get_property_value(reply.get())),
        size_t(xcb_get_property_value_length(reply.get())));
}

} // namespace

int main()
{
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection)) {
        std::fprintf(stderr, "x11_window_events: cannot connect to the X server\n");
        return 2;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    const xcb_atom_t netWmName = atom(connection, "_NET_WM_NAME");
    const xcb_atom_t utf8 = atom(connection, "UTF8_STRING");
    const uint32_t rootMask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(connection, root, XCB_CW_EVENT_MASK, &rootMask);
    // A round trip: the selection holds before "ready".
    free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    std::printf("ready 0x%x\n", root);
    std::fflush(stdout);

    std::map<xcb_window_t, xcb_window_t> parents;
    std::set<xcb_window_t> mapped;
    auto title = [&](xcb_window_t window) {
        std::string text = textProperty(connection, window, netWmName, utf8);
        return text.empty() ? textProperty(connection, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING) : text;
    };
    auto print = [&](double at, const char* what, xcb_window_t window) {
        std::printf("%.6f %s 0x%x 0x%x %s\n", at, what, window, parents.count(window) ? parents[window] : root,
            title(window).c_str());
        std::fflush(stdout);
    };
    while (xcb_generic_event_t* event = xcb_wait_for_event(connection)) {
        const double at = now();
        switch (event->response_type & 0x7f) {
        case XCB_CREATE_NOTIFY: {
            // Each new window's own map and title changes, wherever it is moved to later.
            const auto* created = reinterpret_cast<xcb_create_notify_event_t*>(event);
            parents[created->window] = created->parent;
            const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
            xcb_change_window_attributes(connection, created->window, XCB_CW_EVENT_MASK, &mask);
            xcb_flush(connection);
            break;
        }
        case XCB_REPARENT_NOTIFY: {
            const auto* moved = reinterpret_cast<xcb_reparent_notify_event_t*>(event);
            parents[moved->window] = moved->parent;
            break;
        }
        case XCB_MAP_NOTIFY: {
            // Seen by the window itself and, while it is the root's child, by the root: once.
            const xcb_window_t window = reinterpret_cast<xcb_map_notify_event_t*>(event)->window;
            if (mapped.insert(window).second)
                print(at, "map", window);
            break;
        }
        case XCB_UNMAP_NOTIFY:
            mapped.erase(reinterpret_cast<xcb_unmap_notify_event_t*>(event)->window);
            break;
        case XCB_PROPERTY_NOTIFY: {
            const auto* changed = reinterpret_cast<xcb_property_notify_event_t*>(event);
            if (changed->atom == netWmName || changed->atom == XCB_ATOM_WM_NAME)
                print(at, "title", changed->window);
            break;
        }
        case XCB_DESTROY_NOTIFY: {
            const xcb_window_t window = reinterpret_cast<xcb_destroy_notify_event_t*>(event)->window;
            parents.erase(window);
            mapped.erase(window);
            break;
        }
        default:
            break;
        }
        free(event);
    }
    return 0;
}
