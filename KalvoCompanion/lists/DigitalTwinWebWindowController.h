#pragma once

#include <QPointer>
#include <QWidget>

class QWebEngineView;

namespace kalvo {

// The account web application's digital-twin page in a window of its own: the application's
// deep links go back to the application, links asking for a new window go to the browser, and
// the page's upload controls pick PNG or JPEG files. At most one window exists.
class DigitalTwinWebWindowController : public QObject {
public:
    // Brings the open window to the front, or opens a new one on a fresh page load.
    static void show();
    // The open controller, if any.
    static DigitalTwinWebWindowController* shared();
    // Makes the companion menu's "Digital Twin" row open this window.
    static void registerWithMenu();

    QWidget* window() const { return m_window; }
    QWebEngineView* webView() const { return m_webView; }

private:
    DigitalTwinWebWindowController();
    ~DigitalTwinWebWindowController() override;

    QPointer<QWidget> m_window;
    QWebEngineView* m_webView = nullptr;
};

} // namespace kalvo
