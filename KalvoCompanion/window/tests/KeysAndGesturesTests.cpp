// The companion window's hot keys and gestures: each key through the loaded window reaches its
// feature, and the controller alone runs the keys' actions and follows the view's mouse.
#include "KalvoCompanion/window/CompanionWindow.h"
#include "LoadedControllerFixture.h"

#include <QCoreApplication>
#include <QMouseEvent>

#include <gtest/gtest.h>

namespace {

using namespace kalvo;
using namespace kalvo::testing;
using K = KeysAndGesturesController;

TEST(ControllerHotKeys, EachKeyRunsItsAction)
{
    struct Case {
        const char* name;
        int keyCode;
        int modifiers;
        QStringList effects;
    };
    const int all = K::control | K::option | K::command;
    const int optionCommand = K::option | K::command;
    const std::vector<Case> table {
        { "next", 124, optionCommand, { "current:m-3" } },
        { "previous", 123, optionCommand, { "current:m-1" } },
        { "digit 4 (key code 21)", 21, optionCommand, {} },
        { "digit 3 (key code 20)", 20, optionCommand, { "current:m-3" } },
        { "digit 1 (key code 18)", 18, optionCommand, { "current:m-1" } },
        { "next without control is not the mute key", 49, optionCommand, {} },
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        LoadedFixture fixture;
        auto& environment = fixture.environment;
        environment.cached = { makeMentor("m-1"), makeMentor("m-2"), makeMentor("m-3") };
        environment.current = environment.cached[1];
        fixture.controller->keysAndGestures().performShortcut(row.keyCode, row.modifiers);
        EXPECT_EQ(environment.take(), row.effects);
    }

    // The mute key works in any activity and the panel follows.
    LoadedFixture fixture;
    auto& controller = *fixture.controller;
    EXPECT_TRUE(controller.keysAndGestures().performShortcut(49, all));
    EXPECT_TRUE(fixture.session.isVoiceProcessingInputMuted.load());
    EXPECT_TRUE(controller.buttonsController()->isMuteSelected.value());
    controller.keysAndGestures().performShortcut(49, all);
    EXPECT_FALSE(controller.buttonsController()->isMuteSelected.value());

    // control-option-command-C: the avatar follows the caller's voice, then stops.
    fixture.player.cache = true;
    fixture.player.paused = true;
    EXPECT_TRUE(controller.keysAndGestures().performShortcut(8, all));
    EXPECT_TRUE(controller.callPanel().animatesAvatarWithRemoteAudio());
    EXPECT_TRUE(controller.callPanel().callWiring()->animatesAvatarWithRemoteAudio.load());
    EXPECT_EQ(fixture.player.resumes, 1);
    controller.keysAndGestures().performShortcut(8, all);
    EXPECT_TRUE(fixture.player.paused);
    EXPECT_FALSE(controller.keysAndGestures().performShortcut(8, optionCommand));

    // A registrar working with Qt's names gets the same keys: command is the Super key.
    const auto& shortcuts = K::globalShortcuts();
    ASSERT_EQ(shortcuts.size(), 13u);
    EXPECT_EQ(shortcuts[0].key, Qt::Key_Space);
    EXPECT_EQ(shortcuts[0].qtModifiers(), Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
    EXPECT_EQ(shortcuts[8].keyCode, 22); // option-command-6
    EXPECT_EQ(shortcuts[8].key, Qt::Key_6);
}

// What the gestures ask of the program, written as lines.
class RecordingGestures : public KeysAndGesturesEnvironment {
public:
    QStringList effects;
    bool panelInteractive = false;
    void storeWindowPosition(const QPointF& origin) override
    {
        effects << QStringLiteral("position:%1,%2").arg(origin.x()).arg(origin.y());
    }
    void toggleWindowMode() override { effects << "windowMode:toggle"; }
    bool isPanelInteractive(const QPoint&) const override { return panelInteractive; }
};

// The controller alone, with its three-operation environment and a window that only has a view:
// the keys run their actions, a drag moves the window and remembers it, a double click switches
// the mode, and the panel's buttons start neither.
TEST(KeysAndGesturesController, RunsTheKeysAndFollowsTheViewWithoutTheWindowsCore)
{
    QStringList actions;
    K::Actions keys;
    keys.toggleMicrophoneMute = [&] { actions << "mute"; };
    keys.showNextCompanion = [&] { actions << "next"; };
    keys.showPreviousCompanion = [&] { actions << "previous"; };
    keys.selectMentor = [&](int index) { actions << QStringLiteral("select %1").arg(index); };
    keys.toggleRemoteAudioAvatarMode = [&] { actions << "caller's voice"; };
    auto environment = std::make_shared<RecordingGestures>();
    CompanionWindow window;
    auto* view = new QWidget(&window);
    view->resize(200, 200);
    window.move(100, 100);
    StubWindow shown;
    shown.shownView = view;
    K controller(environment, shown, keys);
    controller.watch(view);

    const int all = K::control | K::option | K::command;
    const int optionCommand = K::option | K::command;
    EXPECT_TRUE(controller.performShortcut(49, all));
    EXPECT_TRUE(controller.performShortcut(123, optionCommand));
    EXPECT_TRUE(controller.performShortcut(26, optionCommand));
    EXPECT_TRUE(controller.performShortcut(8, all));
    EXPECT_FALSE(controller.performShortcut(124, all));
    EXPECT_EQ(actions, (QStringList { "mute", "previous", "select 6", "caller's voice" }));

    auto send = [&](QEvent::Type type, QPoint local, Qt::MouseButtons buttons) {
        const QPointF global = QPointF(window.pos() + local);
        QMouseEvent event(type, QPointF(local), global, Qt::LeftButton, buttons, Qt::NoModifier);
        QCoreApplication::sendEvent(view, &event);
    };
    send(QEvent::MouseButtonPress, { 20, 20 }, Qt::LeftButton);
    send(QEvent::MouseMove, { 50, 35 }, Qt::LeftButton);
    send(QEvent::MouseButtonRelease, { 50, 35 }, Qt::NoButton);
    EXPECT_EQ(window.pos(), QPoint(130, 115));
    send(QEvent::MouseButtonDblClick, { 20, 20 }, Qt::LeftButton);
    EXPECT_EQ(environment->effects, (QStringList { "position:130,115", "windowMode:toggle" }));

    // On the panel's buttons: no drag, no mode change.
    environment->effects.clear();
    environment->panelInteractive = true;
    send(QEvent::MouseButtonPress, { 20, 20 }, Qt::LeftButton);
    send(QEvent::MouseMove, { 60, 60 }, Qt::LeftButton);
    send(QEvent::MouseButtonRelease, { 60, 60 }, Qt::NoButton);
    send(QEvent::MouseButtonDblClick, { 20, 20 }, Qt::LeftButton);
    EXPECT_EQ(window.pos(), QPoint(130, 115));
    EXPECT_TRUE(environment->effects.isEmpty());
}

} // namespace
