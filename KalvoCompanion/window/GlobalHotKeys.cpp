/*
 * Turns wanted key combinations into X11 key grabs and runs their actions when the grabbed keys
 * are pressed. registerHotKeys() stores the request, grabAll() resolves each key to a key code and
 * modifier mask, and nativeEventFilter() compares incoming presses with the stored grabs. A
 * keyboard mapping change takes a second path: the filter queues keyboardMappingDidChange(), which
 * drops the old grabs and resolves the stored request afresh. The modifier masks are shared by
 * grabbing, releasing and matching, so they may change only while no grab is held. Without an X11
 * connection each request is answered with a failure and nothing is grabbed.
 */
#include "GlobalHotKeys.h"

#include "KeysAndGesturesController.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QKeySequence>
#include <QPointer>

#include <cstdlib>
#include <memory>

#include <xcb/xcb.h>

namespace kalvo {

namespace {

// Replies from xcb are allocated with malloc and belong to the caller, so they are released with
// free and not delete.
template <class T> using Reply = std::unique_ptr<T, decltype(&std::free)>;

// A null reply is fine here: unique_ptr does not call its deleter for null, and callers test the
// result before reading it.
template <class T> Reply<T> reply(T* value)
{
    return Reply<T>(value, &std::free);
}

// The keysym of a Qt key: Latin-1 keys by their (lower-case) character, a few named keys.
uint32_t keysymFor(Qt::Key key)
{
    // Letters are tested before the printable range below, which contains them too. Key_C becomes
    // 'c' (0x63), the symbol the key gives without Shift; the range below would give 'C' (0x43),
    // which sits in the Shift column.
    if (key >= Qt::Key_A && key <= Qt::Key_Z)
        return uint32_t(key - Qt::Key_A + 'a');
    if (key >= Qt::Key_Space && key <= Qt::Key_AsciiTilde)
        return uint32_t(key);
    // The function keysyms are consecutive, so F5 becomes 0xffbe + 4 = 0xffc2.
    if (key >= Qt::Key_F1 && key <= Qt::Key_F35)
        return 0xffbe + uint32_t(key - Qt::Key_F1);
    switch (key) {
    case Qt::Key_Left:
        return 0xff51;
    case Qt::Key_Up:
        return 0xff52;
    case Qt::Key_Right:
        return 0xff53;
    case Qt::Key_Down:
        return 0xff54;
    case Qt::Key_Escape:
        return 0xff1b;
    case Qt::Key_Return:
        return 0xff0d;
    case Qt::Key_Tab:
        return 0xff09;
    // 0 means no keysym; keycodesFor() answers it with an empty list, which grabAll() reports as
    // unknownKey.
    default:
        return 0;
    }
}

constexpr uint32_t keysymNumLock = 0xff7f;
constexpr uint32_t keysymAltL = 0xffe9, keysymAltR = 0xffea;
constexpr uint32_t keysymSuperL = 0xffeb, keysymSuperR = 0xffec;
// Modifier bits of a key event's state (buttons left out).
constexpr uint16_t modifierBits = XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_LOCK | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1
    | XCB_MOD_MASK_2 | XCB_MOD_MASK_3 | XCB_MOD_MASK_4 | XCB_MOD_MASK_5;

// Null when there is no QGuiApplication or when Qt runs on another platform such as Wayland. The
// connection belongs to Qt and is not closed here.
xcb_connection_t* applicationConnection()
{
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

} // namespace

QString GlobalHotKeys::Failure::description() const
{
    switch (problem) {
    case Problem::noDisplay:
        return QStringLiteral("Hot key %1 is not available: global hot keys need an X11 display").arg(keys);
    case Problem::unknownKey:
        return QStringLiteral("Hot key %1 is not available: the keyboard has no such key").arg(keys);
    case Problem::taken:
        return QStringLiteral("Hot key %1 is already used by another application").arg(keys);
    }
    return {};
}

// The order is fixed as Ctrl, Alt, Super, Shift, whatever order the flags were combined in.
// Control, Alt and Meta with Key_C give "Ctrl+Alt+Super+C". The text is for messages; matching
// uses key codes and masks.
QString GlobalHotKeys::keysText(Qt::Key key, Qt::KeyboardModifiers modifiers)
{
    QStringList parts;
    if (modifiers & Qt::ControlModifier)
        parts << QStringLiteral("Ctrl");
    if (modifiers & Qt::AltModifier)
        parts << QStringLiteral("Alt");
    if (modifiers & Qt::MetaModifier)
        parts << QStringLiteral("Super");
    if (modifiers & Qt::ShiftModifier)
        parts << QStringLiteral("Shift");
    switch (key) {
    case Qt::Key_Space:
        parts << QStringLiteral("Space");
        break;
    case Qt::Key_Left:
        parts << QStringLiteral("Left");
        break;
    case Qt::Key_Right:
        parts << QStringLiteral("Right");
        break;
    default:
        parts << QKeySequence(key).toString(QKeySequence::PortableText);
    }
    return parts.join(QLatin1Char('+'));
}

GlobalHotKeys::GlobalHotKeys(QObject* parent, xcb_connection_t* connection)
    : QObject(parent)
    , m_connection(connection ? connection : applicationConnection())
{
    // A connection in the error state is treated like none. The null pointer is what the other
    // methods test, so the object stays usable and reports noDisplay.
    if (!m_connection || xcb_connection_has_error(m_connection)) {
        m_connection = nullptr;
        return;
    }
    const xcb_setup_t* setup = xcb_get_setup(m_connection);
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
    // Grabs go to the root window of the first screen in the setup data.
    if (screens.rem > 0)
        m_root = screens.data->root;
    // Needs m_connection to be set already, since it asks the server for both the modifier and the
    // keyboard mapping.
    m_masks = modifierMasks();
    static const char xkbName[] = "XKEYBOARD";
    auto xkb = reply(xcb_query_extension_reply(
        m_connection, xcb_query_extension(m_connection, uint16_t(sizeof xkbName - 1), xkbName), nullptr));
    // Extension event numbers are assigned by the server at run time, so the number is asked for
    // and not a constant.
    if (xkb && xkb->present)
        m_xkbFirstEvent = xkb->first_event;
}

GlobalHotKeys::~GlobalHotKeys()
{
    unregisterAll();
}

// Searches the server's keyboard mapping for the keys that produce a keysym. An empty result
// covers no connection, keysym 0, a failed request and a symbol absent from the layout. Each call
// is a round trip to the server, so the result follows the layout of that moment.
std::vector<uint8_t> GlobalHotKeys::keycodesFor(uint32_t keysym) const
{
    std::vector<uint8_t> keycodes;
    if (!m_connection || !keysym)
        return keycodes;
    const xcb_setup_t* setup = xcb_get_setup(m_connection);
    const uint8_t first = setup->min_keycode;
    const uint8_t count = uint8_t(setup->max_keycode - setup->min_keycode + 1);
    auto mapping = reply(
        xcb_get_keyboard_mapping_reply(m_connection, xcb_get_keyboard_mapping(m_connection, first, count), nullptr));
    if (!mapping)
        return keycodes;
    // The symbols form one flat table with perCode entries for each key code. With a first code of
    // 8 and 7 symbols per code, column 0 of key code 65 is at (65 - 8) * 7 + 0 = 399. The column
    // loop ends after the first column with a match, but that column is scanned to its end, so
    // several keys can be returned.
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(mapping.get());
    const int perCode = mapping->keysyms_per_keycode;
    // Keys that give the symbol without Shift come first.
    for (int column = 0; column < perCode && keycodes.empty(); ++column)
        for (int code = 0; code < count; ++code)
            if (syms[code * perCode + column] == keysym)
                keycodes.push_back(uint8_t(first + code));
    return keycodes;
}

GlobalHotKeys::ModifierMasks GlobalHotKeys::modifierMasks() const
{
    // Where NumLock, Alt and Super sit among Mod1...Mod5 depends on the keymap.
    ModifierMasks masks;
    auto modifiers
        = reply(xcb_get_modifier_mapping_reply(m_connection, xcb_get_modifier_mapping(m_connection), nullptr));
    if (modifiers) {
        // The reply holds eight rows of perModifier key codes: Shift, Lock, Control, then Mod1 to
        // Mod5. The search starts at row 3 to skip the first three, and the row number is also the
        // bit number: a key found in row 6 gives 1 << 6 = 64, which is XCB_MOD_MASK_4.
        const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(modifiers.get());
        const int perModifier = modifiers->keycodes_per_modifier;
        auto maskOf = [&](std::initializer_list<uint32_t> keysyms) -> uint16_t {
            for (uint32_t keysym : keysyms)
                for (uint8_t keycode : keycodesFor(keysym))
                    for (int modifier = 3; modifier < 8; ++modifier)
                        for (int i = 0; i < perModifier; ++i)
                            if (codes[modifier * perModifier + i] == keycode)
                                return uint16_t(1u << modifier);
            return 0;
        };
        masks.numLock = maskOf({ keysymNumLock });
        masks.alt = maskOf({ keysymAltL, keysymAltR });
        masks.super = maskOf({ keysymSuperL, keysymSuperR });
    }
    // The usual places are taken when the mapping cannot be read or has no such key. A zero mask
    // would drop the modifier from the grab, so Alt+Super+Right would be grabbed as plain Right.
    if (!masks.numLock)
        masks.numLock = XCB_MOD_MASK_2;
    if (!masks.alt)
        masks.alt = XCB_MOD_MASK_1;
    if (!masks.super)
        masks.super = XCB_MOD_MASK_4;
    return masks;
}

// X11 matches a grab's modifiers exactly, so a key grabbed without the lock bits would go
// unnoticed while CapsLock or NumLock is on. ungrab() walks the same list and must see the same
// m_masks as the grab did.
std::vector<uint16_t> GlobalHotKeys::lockVariants() const
{
    return { 0, XCB_MOD_MASK_LOCK, m_masks.numLock, uint16_t(XCB_MOD_MASK_LOCK | m_masks.numLock) };
}

std::vector<GlobalHotKeys::Failure> GlobalHotKeys::registerHotKeys(std::vector<HotKey> hotKeys)
{
    // Clears the earlier request as well as its grabs, so a new call replaces the old set and does
    // not add to it.
    unregisterAll();
    m_requested = std::move(hotKeys);
    // Failed keys stay in m_requested, so a later mapping change tries them again.
    const std::vector<Failure> failures = grabAll();
    for (const Failure& failure : failures)
        m_logger.logError(failure.description());
    // Watched while keys are wanted: a later layout may give a missing key.
    if (m_connection && !m_requested.empty() && !m_filtering && QCoreApplication::instance()) {
        QCoreApplication::instance()->installNativeEventFilter(this);
        m_filtering = true;
    }
    return failures;
}

std::vector<GlobalHotKeys::Failure> GlobalHotKeys::grabAll()
{
    std::vector<Failure> failures;
    for (const HotKey& hotKey : m_requested) {
        Failure failure { hotKey.name, keysText(hotKey.key, hotKey.modifiers), Problem::noDisplay };
        if (!m_connection) {
            failures.push_back(failure);
            continue;
        }
        const std::vector<uint8_t> keycodes = keycodesFor(keysymFor(hotKey.key));
        if (keycodes.empty()) {
            failure.problem = Problem::unknownKey;
            failures.push_back(failure);
            continue;
        }
        uint16_t modifiers = 0;
        if (hotKey.modifiers & Qt::ControlModifier)
            modifiers |= XCB_MOD_MASK_CONTROL;
        if (hotKey.modifiers & Qt::ShiftModifier)
            modifiers |= XCB_MOD_MASK_SHIFT;
        if (hotKey.modifiers & Qt::AltModifier)
            modifiers |= m_masks.alt;
        if (hotKey.modifiers & Qt::MetaModifier)
            modifiers |= m_masks.super;
        // One key is enough when several give the symbol; the front one is the lowest key code in
        // the first matching column.
        const uint8_t keycode = keycodes.front();
        // Every lock state is its own grab; all of them or none.
        std::vector<xcb_void_cookie_t> cookies;
        for (uint16_t variant : lockVariants())
            // Not owner events: the press comes to the root window even when one of our own
            // windows has the focus.
            cookies.push_back(xcb_grab_key_checked(m_connection, 0, m_root, uint16_t(modifiers | variant), keycode,
                XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        // All four requests are sent before the first check waits for the server, which saves a
        // round trip for each variant. The loop does not stop at the first error, so every cookie
        // is checked.
        bool taken = false;
        for (xcb_void_cookie_t cookie : cookies)
            if (auto error = reply(xcb_request_check(m_connection, cookie)))
                taken = true;
        Grab grab { hotKey, keycode, modifiers };
        if (taken) {
            // Some variants may have succeeded before another was refused. Releasing all four
            // keeps the key from working only in certain lock states; releasing one that was not
            // grabbed does no harm.
            ungrab(grab);
            failure.problem = Problem::taken;
            failures.push_back(failure);
            continue;
        }
        m_grabs.push_back(std::move(grab));
    }
    // Ungrab requests are not checked and may still sit in the output buffer, so they are sent out
    // now.
    if (m_connection)
        xcb_flush(m_connection);
    return failures;
}

void GlobalHotKeys::keyboardMappingDidChange()
{
    // Reset before the keys are looked up, so a mapping notification that arrives later queues
    // another run.
    m_regrabPending = false;
    if (!m_connection || m_requested.empty())
        return;
    // The old key codes go first (with the lock masks they were grabbed with), then the keys
    // are looked up in the new mapping.
    for (const Grab& grab : m_grabs)
        ungrab(grab);
    m_grabs.clear();
    // Only after the releases above: ungrab() builds its variants from m_masks, and a new NumLock
    // bit would leave the old grabs in place.
    m_masks = modifierMasks();
    for (const Failure& failure : grabAll())
        m_logger.logError(failure.description());
    // Emitted even when some keys failed; registeredNames() tells which ones are held now.
    emit regrabbed();
}

void GlobalHotKeys::ungrab(const Grab& grab)
{
    for (uint16_t variant : lockVariants())
        xcb_ungrab_key(m_connection, grab.keycode, m_root, uint16_t(grab.modifiers | variant));
}

void GlobalHotKeys::unregisterAll()
{
    if (m_filtering && QCoreApplication::instance())
        QCoreApplication::instance()->removeNativeEventFilter(this);
    // The filter and the request are dropped before the early return below, so they go even when
    // no key was grabbed.
    m_filtering = false;
    m_requested.clear();
    if (!m_connection || m_grabs.empty())
        return;
    for (const Grab& grab : m_grabs)
        ungrab(grab);
    m_grabs.clear();
    xcb_flush(m_connection);
}

QStringList GlobalHotKeys::registeredNames() const
{
    QStringList names;
    for (const Grab& grab : m_grabs)
        names << grab.hotKey.name;
    return names;
}

// Sees the application's native events before Qt does. True consumes an event, which happens only
// for a press that matches a grab; everything else goes on to Qt.
bool GlobalHotKeys::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*)
{
    if (eventType != "xcb_generic_event_t" || !message)
        return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    // The top bit marks events sent by another client with SendEvent; it is masked off to leave
    // the event number.
    const uint8_t type = event->response_type & 0x7f;
    // A new layout: a core MappingNotify of the keyboard or its modifiers, or for clients of the
    // keyboard extension its new-keyboard (0) and map (1) notifications. Several arrive for one
    // change; the keys are grabbed again once, after them. Qt still handles them too.
    const bool coreMapping = type == XCB_MAPPING_NOTIFY
        && static_cast<const xcb_mapping_notify_event_t*>(message)->request != XCB_MAPPING_POINTER;
    // All events of the keyboard extension share one event number and carry their own kind in the
    // second byte, which the generic event struct names pad0.
    const bool xkbMapping = m_xkbFirstEvent && type == m_xkbFirstEvent && event->pad0 <= 1;
    if (coreMapping || xkbMapping) {
        if (!m_regrabPending) {
            m_regrabPending = true;
            QMetaObject::invokeMethod(this, &GlobalHotKeys::keyboardMappingDidChange, Qt::QueuedConnection);
        }
        return false;
    }
    if (type != XCB_KEY_PRESS)
        return false;
    const auto* press = static_cast<const xcb_key_press_event_t*>(message);
    // Grabbed presses are reported on the root window; ordinary typing in our own windows carries
    // another window and is left alone.
    if (press->event != m_root)
        return false;
    // The lock bits go, to match the modifiers stored without them. With Alt on Mod1, NumLock on
    // Mod2 and Super on Mod4, Ctrl+Alt+Super with NumLock on arrives as 4 + 8 + 64 + 16 = 92 and
    // becomes 76, the value in the grab.
    const uint16_t state = uint16_t(press->state & modifierBits & ~(XCB_MOD_MASK_LOCK | m_masks.numLock));
    for (const Grab& grab : m_grabs) {
        if (grab.keycode != press->detail || grab.modifiers != state)
            continue;
        // Run after the event has been handled, never inside the event dispatch.
        if (grab.hotKey.action)
            QMetaObject::invokeMethod(this, grab.hotKey.action, Qt::QueuedConnection);
        // Consumed even when the hot key has no action, and the first matching grab wins.
        return true;
    }
    return false;
}

// Turns the controller's shortcut table into hot keys. Each action holds the controller through a
// QPointer, because a press is queued and may run after the controller has gone; it then does
// nothing.
std::vector<GlobalHotKeys::HotKey> companionWindowHotKeys(
    KeysAndGesturesController& controller, std::function<void()> afterCompanionStep)
{
    std::vector<GlobalHotKeys::HotKey> hotKeys;
    QPointer<KeysAndGesturesController> weak(&controller);
    for (const auto& shortcut : KeysAndGesturesController::globalShortcuts()) {
        const QString name = QString::fromLatin1(shortcut.name);
        const bool isStep
            = name == QLatin1String("showNextCompanion") || name == QLatin1String("showPreviousCompanion");
        auto action = shortcut.action;
        hotKeys.push_back({ name, shortcut.key, shortcut.qtModifiers(), [weak, action, isStep, afterCompanionStep] {
                               if (!weak)
                                   return;
                               // The actions are read from the controller at the time of the
                               // press. The step callback comes second, so it runs once the
                               // companion has been asked to change.
                               action(weak->actions());
                               if (isStep && afterCompanionStep)
                                   afterCompanionStep();
                           } });
    }
    return hotKeys;
}

} // namespace kalvo
