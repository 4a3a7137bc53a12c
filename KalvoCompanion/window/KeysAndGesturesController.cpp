/*
 * Maps shortcuts to window actions and turns mouse events on a watched view into window moves and
 * mode switches. The shortcut table is static and knows no controller; performShortcut() or a hot
 * key registrar passes in the Actions to run. Mouse events arrive through eventFilter(), which
 * tracks whether a drag is under way and calls the gesture handlers in the order began, changed,
 * ended. The filter observes without consuming, so the view still receives its mouse events.
 */
#include "KeysAndGesturesController.h"

#include "KalvoCompanion/interfaces/MentorContentView.h"
#include "MentorWindow.h"

#include <QMouseEvent>

namespace kalvo {

// Translates the table's own flags bit by bit: option | command is 2 + 4 = 6 and gives Alt and
// Meta. There is no flag for Shift, so it is not part of the result.
Qt::KeyboardModifiers KeysAndGesturesController::GlobalShortcut::qtModifiers() const
{
    Qt::KeyboardModifiers result;
    if (modifiers & control)
        result |= Qt::ControlModifier;
    if (modifiers & option)
        result |= Qt::AltModifier;
    if (modifiers & command)
        result |= Qt::MetaModifier;
    return result;
}

// Built once on the first call and kept for the rest of the program, so references to it stay
// valid. Each entry receives the Actions when it is called, which lets one table serve any
// controller.
const std::vector<KeysAndGesturesController::GlobalShortcut>& KeysAndGesturesController::globalShortcuts()
{
    static const std::vector<GlobalShortcut> table = [] {
        std::vector<GlobalShortcut> shortcuts {
            { "toggleMicrophoneMute", 49, control | option | command, Qt::Key_Space,
                [](const Actions& actions) { actions.toggleMicrophoneMute(); } },
            { "showNextCompanion", 124, option | command, Qt::Key_Right,
                [](const Actions& actions) { actions.showNextCompanion(); } },
            { "showPreviousCompanion", 123, option | command, Qt::Key_Left,
                [](const Actions& actions) { actions.showPreviousCompanion(); } },
        };
        // The digit keys' codes do not follow their order on the ANSI keyboard.
        static const int digitKeyCodes[] = { 18, 19, 20, 21, 23, 22, 26, 28, 25 };
        static const char* const digitNames[] = { "selectMentor0", "selectMentor1", "selectMentor2", "selectMentor3",
            "selectMentor4", "selectMentor5", "selectMentor6", "selectMentor7", "selectMentor8" };
        // The three lists run in step: index 4 is "selectMentor4", key code 23, Key_5 and
        // selectMentor(4). The digit shown on the key is thus one more than the index.
        for (int index = 0; index < 9; ++index)
            shortcuts.push_back({ digitNames[index], digitKeyCodes[index], option | command, Qt::Key(Qt::Key_1 + index),
                [index](const Actions& actions) { actions.selectMentor(index); } });
        shortcuts.push_back({ "toggleRemoteAudioAvatarMode", 8, control | option | command, Qt::Key_C,
            [](const Actions& actions) { actions.toggleRemoteAudioAvatarMode(); } });
        return shortcuts;
    }();
    return table;
}

// The window is kept as a reference and must outlive this object; the environment is shared.
KeysAndGesturesController::KeysAndGesturesController(std::shared_ptr<KeysAndGesturesEnvironment> environment,
    MentorViewController& window, Actions actions, QObject* parent)
    : QObject(parent)
    , m_environment(std::move(environment))
    , m_window(window)
    , m_actions(std::move(actions))
{
}

KeysAndGesturesController::~KeysAndGesturesController()
{
    // m_view is a QPointer, so a view deleted earlier reads as null here.
    if (m_view)
        m_view->removeEventFilter(this);
}

// The modifiers must match exactly: key code 49 with 7 (control, option and command) toggles the
// microphone, while 49 with 6 answers false.
bool KeysAndGesturesController::performShortcut(int keyCode, int modifiers)
{
    for (const auto& shortcut : globalShortcuts()) {
        if (shortcut.keyCode == keyCode && shortcut.modifiers == modifiers) {
            shortcut.action(m_actions);
            return true;
        }
    }
    return false;
}

// One view is watched at a time. The filter leaves the old view first, and null just stops the
// watching.
void KeysAndGesturesController::watch(QWidget* view)
{
    if (m_view)
        m_view->removeEventFilter(this);
    m_view = view;
    if (m_view)
        m_view->installEventFilter(this);
}

bool KeysAndGesturesController::isOnTheDisplay() const
{
    // Without a content view the window counts as not being on the display, so it can be dragged.
    const MentorContentView* content = m_window.contentView();
    return content && content->windowDisplayMode() == WindowMode::external;
}

void KeysAndGesturesController::handlePanGesture(GesturePhase phase, const QPointF& locationInWindow)
{
    QWidget* view = m_window.view();
    QWidget* window = view ? view->window() : nullptr;
    // In the 3D display the window stays where the display puts it.
    if (!window || isOnTheDisplay())
        return;
    switch (phase) {
    case GesturePhase::began:
        m_initialMouseLocation = locationInWindow;
        break;
    case GesturePhase::changed:
        // The start is in window coordinates and stays fixed during the drag. Pressed at (20, 30)
        // with the pointer now at (25, 32), the window moves by (5, 2), which puts the pointer
        // back at (20, 30) in it. Each step therefore adds only the movement since the last one.
        if (m_initialMouseLocation) {
            const QPointF delta = locationInWindow - *m_initialMouseLocation;
            window->move(window->pos() + delta.toPoint());
            window->update();
        }
        break;
    case GesturePhase::ended:
    case GesturePhase::cancelled:
        // Only a MentorWindow's position is remembered; a view hosted in another kind of window
        // can be dragged without storing anything.
        if (dynamic_cast<MentorWindow*>(window))
            m_environment->storeWindowPosition(window->pos());
        break;
    }
}

void KeysAndGesturesController::handleDoubleClickGesture()
{
    m_environment->toggleWindowMode();
}

bool KeysAndGesturesController::gestureRecognizerShouldBegin(const QPoint& locationInView) const
{
    return !m_environment->isPanelInteractive(locationInView);
}

bool KeysAndGesturesController::eventFilter(QObject* watched, QEvent* event)
{
    if (!m_view || watched != m_view.data())
        return QObject::eventFilter(watched, event);
    auto* mouse = dynamic_cast<QMouseEvent*>(event);
    if (!mouse)
        return false;
    const QPointF inWindow = m_view->mapTo(m_view->window(), mouse->position().toPoint());
    switch (event->type()) {
    case QEvent::MouseButtonPress:
        if (mouse->button() == Qt::LeftButton && gestureRecognizerShouldBegin(mouse->position().toPoint())) {
            m_isPanning = true;
            handlePanGesture(GesturePhase::began, inWindow);
        }
        break;
    case QEvent::MouseMove:
        // The window moves under the pointer: measure in screen coordinates minus the window's
        // origin, which is where the pointer is in the window before this move.
        if (m_isPanning && (mouse->buttons() & Qt::LeftButton))
            handlePanGesture(GesturePhase::changed, mouse->globalPosition() - QPointF(m_view->window()->pos()));
        break;
    case QEvent::MouseButtonRelease:
        if (m_isPanning && mouse->button() == Qt::LeftButton) {
            m_isPanning = false;
            handlePanGesture(GesturePhase::ended, inWindow);
        }
        break;
    // Qt sends this in place of the second press, so m_isPanning stays false and the release that
    // follows stores no position.
    case QEvent::MouseButtonDblClick:
        if (mouse->button() == Qt::LeftButton && gestureRecognizerShouldBegin(mouse->position().toPoint()))
            handleDoubleClickGesture();
        break;
    default:
        break;
    }
    return false;
}

} // namespace kalvo
