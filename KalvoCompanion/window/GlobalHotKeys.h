#pragma once

#include "platform/core/Logger.h"

#include <QAbstractNativeEventFilter>
#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <vector>

struct xcb_connection_t;

namespace kalvo {

class KeysAndGesturesController;

// System-wide hot keys on X11: each key is grabbed on the root window (with every NumLock and
// CapsLock state, which X11 treats as modifiers), its presses run the action on the main thread,
// and the grabs go with this object. A key another client has grabbed already is reported, not
// taken over. Grabs are by key code: when the keyboard layout changes while the program runs,
// the keys are grabbed again where the layout now puts them.
class GlobalHotKeys : public QObject, public QAbstractNativeEventFilter {
    Q_OBJECT
public:
    struct HotKey {
        QString name;
        Qt::Key key;
        // Control, Alt (option) and Meta (the Super key, command); Shift when asked.
        Qt::KeyboardModifiers modifiers;
        std::function<void()> action;
    };

    enum class Problem {
        noDisplay, // not running on X11
        unknownKey, // the keyboard has no key for it
        taken, // another client grabbed it first
    };
    struct Failure {
        QString name;
        QString keys; // as the user types them, e.g. "Ctrl+Alt+Super+Space"
        Problem problem;
        QString description() const;
    };

    // `connection` is the application's X11 connection when none is given.
    explicit GlobalHotKeys(QObject* parent = nullptr, xcb_connection_t* connection = nullptr);
    ~GlobalHotKeys() override;

    // Grabs the keys (releasing earlier ones); answers the keys that could not be grabbed, each
    // also written to the log. The others work.
    std::vector<Failure> registerHotKeys(std::vector<HotKey> hotKeys);
    // Releases every grab.
    void unregisterAll();
    // The keys grabbed now, by name.
    QStringList registeredNames() const;

    static QString keysText(Qt::Key key, Qt::KeyboardModifiers modifiers);

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

signals:
    // The keys were grabbed again after a change of the keyboard mapping.
    void regrabbed();

private:
    struct Grab {
        HotKey hotKey;
        uint8_t keycode = 0;
        uint16_t modifiers = 0;
    };
    struct ModifierMasks {
        uint16_t alt = 0, super = 0, numLock = 0;
    };
    ModifierMasks modifierMasks() const;
    std::vector<uint8_t> keycodesFor(uint32_t keysym) const;
    std::vector<uint16_t> lockVariants() const;
    void ungrab(const Grab& grab);
    // Grabs every requested key; answers those that could not be grabbed.
    std::vector<Failure> grabAll();
    void keyboardMappingDidChange();

    xcb_connection_t* m_connection = nullptr;
    uint32_t m_root = 0;
    ModifierMasks m_masks;
    std::vector<HotKey> m_requested;
    std::vector<Grab> m_grabs;
    // The first event number of the keyboard extension, which tells its clients (Qt among them)
    // of mapping changes in place of the core MappingNotify; 0 without the extension.
    uint8_t m_xkbFirstEvent = 0;
    bool m_regrabPending = false;
    bool m_filtering = false;
    platform::Logger m_logger { "GlobalHotKeys" };
};

// The companion window's hot keys as the registrar takes them, each holding the window's keys
// controller weakly; `afterCompanionStep` runs after the previous and next companion keys (the island
// postpones its close).
std::vector<GlobalHotKeys::HotKey> companionWindowHotKeys(
    KeysAndGesturesController& controller, std::function<void()> afterCompanionStep = {});

} // namespace kalvo
