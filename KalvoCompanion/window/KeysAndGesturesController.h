#pragma once

#include "KalvoCompanion/interfaces/MentorViewController.h"
#include "KeysAndGesturesEnvironment.h"

#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace kalvo {

// The companion window's hot keys and the gestures on its view: a drag moves the window (which
// remembers where it was left), a double click switches between the compact and the expanded
// window; neither starts on the panel's buttons. Main thread.
class KeysAndGesturesController : public QObject {
public:
    // What the keys do in the window.
    struct Actions {
        std::function<void()> toggleMicrophoneMute;
        std::function<void()> showNextCompanion;
        std::function<void()> showPreviousCompanion;
        // The n-th cached companion, from 0.
        std::function<void(int index)> selectMentor;
        std::function<void()> toggleRemoteAudioAvatarMode;
    };

    // Hot keys: the key codes are those of the ANSI keyboard; `key` and `qtModifiers()` are the
    // same keys for a registrar working with Qt key names (command is the Super key).
    enum ShortcutModifier { control = 1, option = 2, command = 4 };
    struct GlobalShortcut {
        const char* name;
        int keyCode;
        int modifiers; // ShortcutModifier flags
        Qt::Key key;
        std::function<void(const Actions&)> action;
        Qt::KeyboardModifiers qtModifiers() const;
    };
    static const std::vector<GlobalShortcut>& globalShortcuts();

    KeysAndGesturesController(std::shared_ptr<KeysAndGesturesEnvironment> environment, MentorViewController& window,
        Actions actions, QObject* parent = nullptr);
    ~KeysAndGesturesController() override;

    const Actions& actions() const { return m_actions; }
    // Runs the action of the shortcut with the key code and modifiers; false when none matches.
    bool performShortcut(int keyCode, int modifiers);

    // The window's view takes the gestures from now on (its mouse events go through these).
    void watch(QWidget* view);
    enum class GesturePhase { began, changed, ended, cancelled };
    void handlePanGesture(GesturePhase phase, const QPointF& locationInWindow);
    void handleDoubleClickGesture();
    bool gestureRecognizerShouldBegin(const QPoint& locationInView) const;
    const std::optional<QPointF>& initialMouseLocation() const { return m_initialMouseLocation; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool isOnTheDisplay() const;

    std::shared_ptr<KeysAndGesturesEnvironment> m_environment;
    MentorViewController& m_window;
    Actions m_actions;
    QPointer<QWidget> m_view;
    std::optional<QPointF> m_initialMouseLocation;
    bool m_isPanning = false;
};

} // namespace kalvo
