#pragma once

#include "KalvoCompanion/lists/DigitalTwinWebWindow.h"

#include <QPointer>
#include <QWidget>

class QWebEngineProfile;
class QWebEngineView;

namespace kalvo {

// The account web application's digital-twin page in a window of its own: the application's
// deep links go back to the application, links asking for a new window go to the browser, and
// the page's upload controls pick PNG or JPEG files. At most one window exists.
class DigitalTwinWebWindowController : public QObject {
public:
    // Brings the open window to the front, or opens a new one, centred on the screen, on a fresh
    // load of the host's page.
    static void show(const DigitalTwinWebHost& host);
    // Closes the open window at once, after its page's cookies and cache are dropped.
    static void close();
    // The open controller, if any.
    static DigitalTwinWebWindowController* shared();
    // show(), the open window and close(), for the program's loader.
    static DigitalTwinWebWindowProvider provider();

    QWidget* window() const { return m_window; }
    QWebEngineView* webView() const { return m_webView; }

private:
    explicit DigitalTwinWebWindowController(const DigitalTwinWebHost& host);
    ~DigitalTwinWebWindowController() override;

    QPointer<QWidget> m_window;
    QWebEngineView* m_webView = nullptr;
    QWebEngineProfile* m_profile = nullptr;
};

} // namespace kalvo
