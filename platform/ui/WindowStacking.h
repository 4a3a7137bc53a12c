#pragma once

#include <QObject>
#include <QPointer>
#include <QWindow>

#include <memory>
#include <vector>

class QWidget;

namespace platform {

// Keeps what a program opens above its floating windows (those with the stay-on-top hint). An
// X11 window manager stacks a floating window over every window without the hint, unless that
// window is transient for it: a file dialog, an alert or a settings window opened from a
// floating window would open underneath it, and a modal one would leave the user stuck.
//
// Once installed, each top-level window about to be shown while a floating window is up goes
// above it:
// - a dialog (Qt::Dialog, Qt::Sheet, Qt::Tool) whose owner is not shown belongs to the first
//   shown window up its chain of owners, or to the floating window when there is none;
// - any other window, and a dialog of a window that does not float, gets the stay-on-top hint
//   as well; it gives the hint back once none of the program's own floating windows is shown.
// Windows that choose their level themselves are left alone (setManagesOwnLevel). A process
// that shows windows for another process of the program is told that process's floating window
// (setForeignFloatingWindow), and its windows go above that one alike.
// Main thread only.
class WindowStacking : public QObject {
    Q_OBJECT

public:
    // Installs the guard on the application; later calls do nothing.
    static void install();

    // Marks a window that floats or not by its own choice: it is never raised.
    static void setManagesOwnLevel(QWidget* window);

    // The shown floating window a new window goes above, other than `except`: the active window
    // when it floats, else a floating window that takes focus, else any; null when none floats.
    static QWidget* floatingWindow(const QWidget* except = nullptr);
    // The native id of floatingWindow(), for another process of the program; 0 when none floats.
    static WId floatingWindowId();

    // The floating window of another process of the program (its native id) that this process's
    // windows go above while none of its own floats; 0 when that process has none. Windows
    // already shown follow at once. Needs install() first.
    static void setForeignFloatingWindow(WId window);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    explicit WindowStacking(QObject* parent);

    // Puts a window about to be shown above the floating window, if one is shown.
    void stack(QWidget* window);
    void raise(QWidget* window);
    void lower(QWidget* window);
    // Gives raised windows their own level back once none of the program's floating windows is shown.
    void releaseIfNothingFloats();

    std::vector<QPointer<QWidget>> m_raised;
    std::unique_ptr<QWindow> m_foreignFloating;
    bool m_isReleasePending = false;
};

} // namespace platform
