#pragma once

#include <QString>
#include <QUrl>

#include <functional>

class QWidget;

namespace kalvo {

// What the digital-twin web window takes from the program: the page and the handling of the
// application's deep links clicked in it.
struct DigitalTwinWebHost {
    QUrl pageURL;
    // Carries the link out; `done` (main thread) tells whether the window should close.
    std::function<void(const QString& url, std::function<void(bool close)> done)> handleDeepLink;
};

// The web window itself. The program shows it in a process of its own (DigitalTwinPageProcess),
// which loads the module beside the executable that holds the window: the web engine and its
// helper processes live and end with that process, never in the program. Tests may link the
// window in and register it instead.
struct DigitalTwinWebWindowProvider {
    // Brings the open window to the front, or opens a new one on a fresh page load; false when
    // it cannot be shown.
    std::function<bool(const DigitalTwinWebHost& host)> show;
    // The open window when it lives in this process, else null.
    std::function<QWidget*()> window;
    // Whether a window is open (in this process or in its own).
    std::function<bool()> isOpen;
    // Closes the open window, if any, and forgets the page's cookies and site data.
    std::function<void()> close;
};

void registerDigitalTwinWebWindowProvider(DigitalTwinWebWindowProvider provider);
// The registered provider, else the one that shows the window in its own process.
const DigitalTwinWebWindowProvider& digitalTwinWebWindowProvider();
// Loads the module at `path` and registers its window (the page's own process; tests).
bool loadDigitalTwinWebWindowModule(const QString& path);

// Opens the window on the account web application's page, with deep links handed to the
// companions facade. False when the web window cannot be shown.
bool showDigitalTwinWebWindow();
// Closes it and forgets what its page kept (at sign-out).
void closeDigitalTwinWebWindow();

// The module's file name and its one entry point.
inline constexpr const char* digitalTwinWebModuleName = "KalvoDigitalTwinWeb";
inline constexpr const char* digitalTwinWebModuleEntry = "kalvo_digital_twin_web_window";
using DigitalTwinWebModuleEntry = const DigitalTwinWebWindowProvider* (*)();

} // namespace kalvo
