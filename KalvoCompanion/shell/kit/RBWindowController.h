#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>

class QScreen;

namespace kalvo {

// Base of the window controllers that host one content view: owns its window, lets a closure
// veto the user's close, and places the window on the main screen each time it is shown.
// Subclasses expose their content view controller with its own type.
class RBWindowController : public QObject {
    Q_OBJECT
public:
    using ShouldCloseHandler = std::function<bool(RBWindowController& controller)>;

    explicit RBWindowController(QWidget* window = nullptr, QObject* parent = nullptr);
    ~RBWindowController() override;

    QWidget* window() const { return m_window; }
    // Takes ownership of the window; a previous one is deleted.
    void setWindow(QWidget* window);

    // Asked when the user is about to close the window; absent means it may close.
    ShouldCloseHandler onShouldClose;

    // True keeps the window on the screen it is on when it is shown.
    virtual bool prefersCurrentScreen() const { return false; }
    // Centres the window on the given screen, else the window's screen, else the main screen.
    virtual void centerWindow(QScreen* screen = nullptr);
    // Asked before any close but close()'s (the title bar's button, the window system, another
    // part of the program closing the widget); answers onShouldClose, or true without it.
    virtual bool windowShouldClose(QWidget* window);

    // Places the window, then shows it, brings it to the front and makes it the active window.
    virtual void showWindow(QObject* sender = nullptr);
    // Places the window, then brings it to the front without activating it.
    void show(QObject* sender = nullptr);
    // Takes the window off the screen without closing it.
    void hide(QObject* sender = nullptr);
    // Closes the window as the program: no veto is asked, the will-close notice is posted.
    void close();

protected:
    // Moves the window to the screen it should be shown on (centred) when it is not there yet.
    void placeOnPreferredScreen();

private:
    QPointer<QWidget> m_window;
    bool m_closingByProgram = false;
};

} // namespace kalvo
