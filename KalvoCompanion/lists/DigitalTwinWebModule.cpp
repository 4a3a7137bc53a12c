// The digital-twin web window as a module the program loads on first use (see DigitalTwinWebWindow.h).
#include "DigitalTwinWebWindowController.h"

namespace QtWebEngineCore {
// Sets up the OpenGL context the web engine shares with the application. Linked in, the web
// engine does this as the application starts; loaded later, it must be asked.
Q_DECL_IMPORT void initialize();
} // namespace QtWebEngineCore

extern "C" Q_DECL_EXPORT const kalvo::DigitalTwinWebWindowProvider* kalvo_digital_twin_web_window()
{
    static const kalvo::DigitalTwinWebWindowProvider provider = [] {
        QtWebEngineCore::initialize();
        return kalvo::DigitalTwinWebWindowController::provider();
    }();
    return &provider;
}
