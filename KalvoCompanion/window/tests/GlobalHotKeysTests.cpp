// Global hot keys under the test X server: real key presses through XTEST (xdotool), a second
// X client that holds a key first.
#include "KalvoCompanion/window/GlobalHotKeys.h"
#include "WindowTestSupport.h"
#include "testing/WaitChecks.h"

#include <QGuiApplication>
#include <QProcess>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include <xcb/xcb.h>

namespace {

using namespace kalvo;
using namespace kalvo::testing;

bool onX11()
{
    return QGuiApplication::platformName() == QLatin1String("xcb");
}

void press(const QString& keys)
{
    QProcess::execute(QStringLiteral("xdotool"), { QStringLiteral("key"), keys });
}

// Presses `keys`, then a key of its own, and waits for that one's action: X delivers the presses
// in order and their actions run in order, so whatever `keys` was going to run has run then.
void pressThenSettle(const QStringList& keys)
{
    int marks = 0;
    GlobalHotKeys marker;
    ASSERT_TRUE(marker
                    .registerHotKeys({ { QStringLiteral("marker"), Qt::Key_M,
                        Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier, [&] { ++marks; } } })
                    .empty());
    for (const QString& key : keys)
        press(key);
    press(QStringLiteral("ctrl+alt+super+m"));
    ASSERT_EQ_SOON(marks, 1);
}

// Another X client of the same display.
class OtherClient {
public:
    OtherClient()
        : m_connection(xcb_connect(nullptr, nullptr))
    {
        m_root = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;
    }
    ~OtherClient() { xcb_disconnect(m_connection); }

    // Grabs the key of `keysym` with the modifier mask; false when another client holds it.
    bool grab(uint32_t keysym, uint16_t modifiers)
    {
        const xcb_setup_t* setup = xcb_get_setup(m_connection);
        const int count = setup->max_keycode - setup->min_keycode + 1;
        xcb_get_keyboard_mapping_reply_t* mapping = xcb_get_keyboard_mapping_reply(
            m_connection, xcb_get_keyboard_mapping(m_connection, setup->min_keycode, uint8_t(count)), nullptr);
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(mapping);
        uint8_t keycode = 0;
        for (int code = 0; code < count && !keycode; ++code)
            if (syms[code * mapping->keysyms_per_keycode] == keysym)
                keycode = uint8_t(setup->min_keycode + code);
        std::free(mapping);
        xcb_generic_error_t* error = xcb_request_check(m_connection,
            xcb_grab_key_checked(
                m_connection, 1, m_root, modifiers, keycode, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        std::free(error);
        return error == nullptr;
    }

    // Grabs the key code itself; false when another client holds it.
    bool grabKeycode(uint8_t keycode, uint16_t modifiers)
    {
        xcb_generic_error_t* error = xcb_request_check(m_connection,
            xcb_grab_key_checked(
                m_connection, 1, m_root, modifiers, keycode, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        std::free(error);
        if (!error)
            xcb_ungrab_key(m_connection, keycode, m_root, modifiers);
        xcb_flush(m_connection);
        return error == nullptr;
    }

    // The keyboard mapping, key code by key code.
    struct Mapping {
        uint8_t first = 0;
        int perCode = 0;
        std::vector<xcb_keysym_t> syms;
        xcb_keysym_t* of(uint8_t keycode) { return &syms[size_t(keycode - first) * size_t(perCode)]; }
    };
    Mapping mapping()
    {
        const xcb_setup_t* setup = xcb_get_setup(m_connection);
        const int count = setup->max_keycode - setup->min_keycode + 1;
        xcb_get_keyboard_mapping_reply_t* reply = xcb_get_keyboard_mapping_reply(
            m_connection, xcb_get_keyboard_mapping(m_connection, setup->min_keycode, uint8_t(count)), nullptr);
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
        Mapping result { setup->min_keycode, reply->keysyms_per_keycode,
            std::vector<xcb_keysym_t>(syms, syms + count * reply->keysyms_per_keycode) };
        std::free(reply);
        return result;
    }
    // Sets the symbols of the key codes from `first` to `last` as `mapping` has them, in one
    // change (as a layout switch does).
    void apply(Mapping& mapping, uint8_t first, uint8_t last)
    {
        xcb_generic_error_t* error = xcb_request_check(m_connection,
            xcb_change_keyboard_mapping_checked(
                m_connection, uint8_t(last - first + 1), first, uint8_t(mapping.perCode), mapping.of(first)));
        EXPECT_EQ(error, nullptr);
        std::free(error);
    }

private:
    xcb_connection_t* m_connection;
    xcb_window_t m_root = 0;
};

constexpr uint32_t keysymSpace = 0x20, keysymRight = 0xff53;
// Xvfb's keymap: Alt on Mod1, Super on Mod4.
constexpr uint16_t ctrlAltSuper = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4;
constexpr uint16_t altSuper = XCB_MOD_MASK_1 | XCB_MOD_MASK_4;

TEST(GlobalHotKeys, PressesRunTheActionInEveryLockStateAndTheGrabsGoWithTheRegistrar)
{
    if (!onX11())
        GTEST_SKIP() << "needs X11";
    int presses = 0;
    auto hotKeys = std::make_unique<GlobalHotKeys>();
    const auto failures = hotKeys->registerHotKeys({ { QStringLiteral("mute"), Qt::Key_Space,
        Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier, [&] { ++presses; } } });
    ASSERT_TRUE(failures.empty()) << failures.front().description().toStdString();

    press(QStringLiteral("ctrl+alt+super+space"));
    ASSERT_EQ_SOON(presses, 1);
    // NumLock and CapsLock are modifiers to X11; the key still works with either on.
    for (const char* lock : { "Num_Lock", "Caps_Lock" }) {
        press(QString::fromLatin1(lock));
        press(QStringLiteral("ctrl+alt+super+space"));
        press(QString::fromLatin1(lock));
    }
    ASSERT_EQ_SOON(presses, 3);
    // One of our own windows with the keyboard focus does not take the press.
    QWidget focused;
    focused.resize(100, 100);
    focused.show();
    focused.activateWindow();
    ASSERT_TRUE_SOON(focused.isActiveWindow());
    press(QStringLiteral("ctrl+alt+super+space"));
    ASSERT_EQ_SOON(presses, 4);
    // Other modifiers are other keys.
    ASSERT_NO_FATAL_FAILURE(
        pressThenSettle({ QStringLiteral("alt+super+space"), QStringLiteral("ctrl+alt+super+shift+space") }));
    EXPECT_EQ(presses, 4);

    OtherClient other;
    EXPECT_FALSE(other.grab(keysymSpace, ctrlAltSuper)) << "held while registered";
    hotKeys.reset();
    EXPECT_TRUE(other.grab(keysymSpace, ctrlAltSuper)) << "released on teardown";
}

TEST(GlobalHotKeys, AKeyHeldByAnotherClientIsReportedAndTheOthersWork)
{
    if (!onX11())
        GTEST_SKIP() << "needs X11";
    OtherClient other;
    ASSERT_TRUE(other.grab(keysymRight, altSuper));

    QStringList ran;
    GlobalHotKeys hotKeys;
    const auto failures = hotKeys.registerHotKeys({
        { QStringLiteral("next"), Qt::Key_Right, Qt::AltModifier | Qt::MetaModifier, [&] { ran << "next"; } },
        { QStringLiteral("previous"), Qt::Key_Left, Qt::AltModifier | Qt::MetaModifier, [&] { ran << "previous"; } },
        { QStringLiteral("nothing"), Qt::Key_Help, Qt::AltModifier, [&] { ran << "nothing"; } },
    });
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures[0].name, "next");
    EXPECT_EQ(failures[0].problem, GlobalHotKeys::Problem::taken);
    EXPECT_EQ(failures[0].description(), "Hot key Alt+Super+Right is already used by another application");
    EXPECT_EQ(failures[1].problem, GlobalHotKeys::Problem::unknownKey);
    EXPECT_EQ(hotKeys.registeredNames(), QStringList { "previous" });

    press(QStringLiteral("alt+super+Left"));
    ASSERT_EQ_SOON(ran, QStringList { "previous" });
    // The other client keeps its key after our failed attempt.
    hotKeys.unregisterAll();
    OtherClient third;
    EXPECT_FALSE(third.grab(keysymRight, altSuper));
}

TEST(GlobalHotKeys, AKeyFollowsTheKeyboardMappingChangedWhileRegistered)
{
    if (!onX11())
        GTEST_SKIP() << "needs X11";
    constexpr xcb_keysym_t keysymJ = 'j', keysymUpperJ = 'J';
    OtherClient other;
    OtherClient::Mapping before = other.mapping();
    uint8_t oldKeycode = 0, freeKeycode = 0;
    for (int code = before.first; code < before.first + int(before.syms.size()) / before.perCode; ++code) {
        const xcb_keysym_t* syms = before.of(uint8_t(code));
        if (!oldKeycode && syms[0] == keysymJ)
            oldKeycode = uint8_t(code);
        if (!freeKeycode && std::all_of(syms, syms + before.perCode, [](xcb_keysym_t sym) { return sym == 0; }))
            freeKeycode = uint8_t(code);
    }
    if (!oldKeycode || !freeKeycode)
        GTEST_SKIP() << "the test keymap has no J or no free key";

    int presses = 0;
    GlobalHotKeys hotKeys;
    ASSERT_TRUE(hotKeys
                    .registerHotKeys({ { QStringLiteral("j"), Qt::Key_J,
                        Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier, [&] { ++presses; } } })
                    .empty());
    press(QStringLiteral("ctrl+alt+super+j"));
    ASSERT_EQ_SOON(presses, 1);

    // J moves to another key, as in a switch to another layout; xdotool types it there.
    int regrabs = 0;
    QObject::connect(&hotKeys, &GlobalHotKeys::regrabbed, [&] { ++regrabs; });
    const uint8_t low = std::min(oldKeycode, freeKeycode), high = std::max(oldKeycode, freeKeycode);
    OtherClient::Mapping after = before;
    std::fill(after.of(oldKeycode), after.of(oldKeycode) + after.perCode, 0);
    after.of(freeKeycode)[0] = keysymJ;
    after.of(freeKeycode)[1] = keysymUpperJ;
    other.apply(after, low, high);
    ASSERT_TRUE_SOON(regrabs > 0);
    // The key works where the new layout puts it. Every notice of the change (one may come per
    // keyboard device) arrived before this press, so the grabs are final once it has run.
    press(QStringLiteral("ctrl+alt+super+j"));
    ASSERT_EQ_SOON(presses, 2);
    EXPECT_TRUE(other.grabKeycode(oldKeycode, ctrlAltSuper)) << "the old key code is let go";
    EXPECT_FALSE(other.grabKeycode(freeKeycode, ctrlAltSuper)) << "the new one is held";

    // Back to the first layout.
    regrabs = 0;
    other.apply(before, low, high);
    ASSERT_TRUE_SOON(regrabs > 0);
    press(QStringLiteral("ctrl+alt+super+j"));
    ASSERT_EQ_SOON(presses, 3);
    EXPECT_TRUE(other.grabKeycode(freeKeycode, ctrlAltSuper));
}

// The companion window's keys reach its controller: the microphone and the companions.
TEST(GlobalHotKeys, CompanionWindowKeysToggleMuteAndSwitchCompanions)
{
    if (!onX11())
        GTEST_SKIP() << "needs X11";
    auto environment = std::make_shared<RecordingEnvironment>();
    environment->cached = { makeMentor("m-1"), makeMentor("m-2"), makeMentor("m-3") };
    environment->current = environment->cached[0];
    FakeEngine engine;
    MentorLiveSession session { LiveSessionServices {}, engine.engine.get() };
    RecordingPlayer player;
    session.playerView = &player;
    auto controller = std::make_unique<LiveMentorViewController>(environment, &session);
    controller->viewDidLoad();
    QCoreApplication::processEvents();

    int steps = 0;
    GlobalHotKeys hotKeys;
    const auto failures
        = hotKeys.registerHotKeys(companionWindowHotKeys(controller->keysAndGestures(), [&] { ++steps; }));
    ASSERT_TRUE(failures.empty()) << failures.front().description().toStdString();
    EXPECT_EQ(hotKeys.registeredNames().size(), 13);
    environment->effects.clear();

    press(QStringLiteral("ctrl+alt+super+space"));
    ASSERT_TRUE_SOON(controller->buttonsController()->isMuteSelected.value());
    EXPECT_TRUE(session.isVoiceProcessingInputMuted.load());
    press(QStringLiteral("ctrl+alt+super+space"));
    ASSERT_TRUE_SOON(!controller->buttonsController()->isMuteSelected.value());

    press(QStringLiteral("alt+super+Right"));
    ASSERT_TRUE_SOON(environment->effects.contains("current:m-2"));
    press(QStringLiteral("alt+super+Left"));
    ASSERT_TRUE_SOON(environment->effects.contains("current:m-1"));
    press(QStringLiteral("alt+super+3"));
    ASSERT_TRUE_SOON(environment->effects.contains("current:m-3"));
    EXPECT_EQ(steps, 2) << "only the previous and next keys postpone the island's close";

    // A controller that is gone makes the keys do nothing.
    controller.reset();
    ASSERT_NO_FATAL_FAILURE(pressThenSettle({ QStringLiteral("alt+super+Right") }));
    EXPECT_EQ(steps, 2);
}

} // namespace
