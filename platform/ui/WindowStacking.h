#pragma once

#include <QObject>
#include <QPointer>
#include <QWindow>

#include <memory>
#include <vector>

class QWidget;

namespace platform {

// Keeps what a program opens above its floating window. An X11 window manager stacks a floating
// window (one with the stay-on-top hint) over every window without the hint, unless that window
// is transient for it: a file dialog, an alert or a settings window opened while the program's
// main window floats would open underneath it, and a modal one would leave the user stuck.
//
// One kind of window leads (setFloatingLead): the window whose level the program's others follow.
// While a lead floats, each top-level window the program shows goes above it:
// - a dialog (Qt::Dialog, Qt::Sheet, Qt::Tool) whose owner is not shown belongs to the first
//   shown window up its chain of owners or, when there is none, to the topmost window of the
//   program that floats (the lead where the window manager does not say its order); a dialog of
//   a window that floats stays with that window;
// - any other window, and a dialog of a window that does not float, gets the stay-on-top hint
//   as well; it gives the hint back once no lead floats.
// What is already open when a lead starts floating is treated alike, and goes over it. Windows
// that float by their own flags keep their level and lift nothing. A process that shows windows
// for another process of the program is told that process's floating lead
// (setForeignFloatingWindow), and its windows go above that one alike.
//
// Native dialogs (the desktop's file chooser) are not Qt windows the guard could move: they must
// be made with the window they serve as their parent.
// Main thread only.
class WindowStacking : public QObject {
    Q_OBJECT

public:
    // Installs the guard on the application; later calls do nothing.
    static void install();
    // The installed guard, or null.
    static WindowStacking* instance();

    // Marks the window the others follow: it floats or not by its own choice and is never raised.
    static void setFloatingLead(QWidget* window);

    // The shown floating lead a new window goes above, other than one belonging to `except`;
    // null when no lead floats.
    static QWidget* floatingWindow(const QWidget* except = nullptr);
    // The native id of floatingWindow(), for another process of the program; 0 when none floats.
    static WId floatingWindowId();

    // The floating lead of another process of the program (its native id) that this process's
    // windows go above while none of its own floats; 0 when that process has none. Windows
    // already shown follow at once. Needs install() first.
    static void setForeignFloatingWindow(WId window);

signals:
    // floatingWindowId() changed: a lead started or stopped floating, was mapped anew or closed.
    void floatingWindowChanged(WId window);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    explicit WindowStacking(QObject* parent);

    // Puts a window about to be shown above the floating lead, if one is shown.
    void stack(QWidget* window);
    void raise(QWidget* window);
    void lower(QWidget* window);
    // Puts what is shown above the lead that has just started floating (or the foreign one).
    void followLead();
    // Looks again once the current hide/show/flag change is over.
    void scheduleCheck();
    // Gives raised windows their own level back once no lead floats; announces the lead.
    void check();

    std::vector<QPointer<QWidget>> m_raised;
    // Leads shown while floating that have not been mapped since.
    std::vector<QPointer<QWidget>> m_leadsToFollow;
    std::unique_ptr<QWindow> m_foreignFloating;
    WId m_announced = 0;
    bool m_isCheckPending = false;
};

} // namespace platform
