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

// The web window itself. It lives in a module beside the executable, loaded the first time the
// window opens, so the web engine stays out of the program until then; tests link it in and
// register it instead.
struct DigitalTwinWebWindowProvider {
    // Brings the open window to the front, or opens a new one on a fresh page load.
    std::function<void(const DigitalTwinWebHost& host)> show;
    // The open window, or null.
    std::function<QWidget*()> window;
};

void registerDigitalTwinWebWindowProvider(DigitalTwinWebWindowProvider provider);
// The registered provider, else the one of the module beside the executable (loaded now); a
// provider with empty members when neither is there.
const DigitalTwinWebWindowProvider& digitalTwinWebWindowProvider();
// Loads the module at `path` (tests; the program uses the one beside its executable).
bool loadDigitalTwinWebWindowModule(const QString& path);

// Opens the window on the account web application's page, with deep links handed to the
// companions facade. False when the web window cannot be loaded.
bool showDigitalTwinWebWindow();

// The module's file name and its one entry point.
inline constexpr const char* digitalTwinWebModuleName = "KalvoDigitalTwinWeb";
inline constexpr const char* digitalTwinWebModuleEntry = "kalvo_digital_twin_web_window";
using DigitalTwinWebModuleEntry = const DigitalTwinWebWindowProvider* (*)();

} // namespace kalvo
