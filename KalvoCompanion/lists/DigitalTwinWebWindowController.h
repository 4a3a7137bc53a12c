#pragma once

#include "KalvoCompanion/lists/DigitalTwinWebWindow.h"

#include <QPointer>
#include <QWidget>

class QWebEngineView;

namespace kalvo {

// The account web application's digital-twin page in a window of its own: the application's
// deep links go back to the application, links asking for a new window go to the browser, and
// the page's upload controls pick PNG or JPEG files. At most one window exists.
class DigitalTwinWebWindowController : public QObject {
public:
    // Brings the open window to the front, or opens a new one on a fresh load of the host's page.
    static void show(const DigitalTwinWebHost& host);
    // The open controller, if any.
    static DigitalTwinWebWindowController* shared();
    // show() and the open window, for the program's loader.
    static DigitalTwinWebWindowProvider provider();

    QWidget* window() const { return m_window; }
    QWebEngineView* webView() const { return m_webView; }

private:
    explicit DigitalTwinWebWindowController(const DigitalTwinWebHost& host);
    ~DigitalTwinWebWindowController() override;

    QPointer<QWidget> m_window;
    QWebEngineView* m_webView = nullptr;
};

} // namespace kalvo
