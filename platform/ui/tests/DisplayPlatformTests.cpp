// The platform the program asks Qt for, from the user's environment: X11 wherever an X display
// answers, the user's Wayland choice set aside with a line that says why, and one line to print
// where it cannot run.
#include "platform/ui/DisplayPlatform.h"

#include <QByteArrayList>

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(DisplayPlatform, ChoosesX11WhereAnXDisplayAnswers)
{
    struct Case {
        const char* platform;
        const char* display;
        const char* wayland;
        bool reachable;
        bool asksForX11;
        const char* note; // the start of the note, or null for none
        const char* failure; // the whole line, or null for none
    };
    const Case cases[] = {
        // Nothing chosen: X11, on XWayland too.
        { "", ":0", "", true, true, nullptr, nullptr },
        { "", ":1", "wayland-0", true, true, nullptr, nullptr },
        // The user's own X11 choice stands; so do platforms without a display.
        { "xcb", ":0", "", true, false, nullptr, nullptr },
        { "offscreen", "", "", false, false, nullptr, nullptr },
        { "xcb;wayland", ":0", "wayland-0", true, false, nullptr, nullptr },
        // A Wayland choice is set aside where an X display answers.
        { "wayland", ":1", "wayland-0", true, true,
            "QT_QPA_PLATFORM=wayland is set aside: the program runs on X11 only", nullptr },
        { "wayland-egl;xcb", ":1", "wayland-0", true, true, "QT_QPA_PLATFORM=wayland-egl;xcb is set aside", nullptr },
        // No X display, or one that does not answer: one line.
        { "", "", "", false, false, nullptr, "there is no X display to run on: DISPLAY is not set" },
        { "", "", "wayland-0", false, false, nullptr,
            "this Wayland session has no X display (XWayland) to run on: DISPLAY is not set" },
        { "wayland", "", "wayland-0", false, false, nullptr,
            "it runs on X11 only (QT_QPA_PLATFORM=wayland asks for Wayland), and this Wayland session has no X "
            "display (XWayland) to run on: DISPLAY is not set" },
        { "", ":99", "", false, false, nullptr, "the X display :99 cannot be reached" },
        { "xcb", ":99", "", false, false, nullptr, "the X display :99 cannot be reached" },
        { "wayland", ":99", "wayland-0", false, false, nullptr,
            "it runs on X11 only (QT_QPA_PLATFORM=wayland asks for Wayland), and the X display :99 cannot be "
            "reached" },
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(std::string(row.platform) + " / " + row.display + " / " + row.wayland);
        QByteArrayList asked;
        const PlatformChoice choice
            = choosePlatform({ row.platform, row.display, row.wayland }, [&](const QByteArray& display) {
                  asked << display;
                  return row.reachable;
              });
        EXPECT_EQ(choice.asksForX11, row.asksForX11);
        EXPECT_EQ(choice.note.has_value(), row.note != nullptr);
        if (row.note && choice.note) {
            EXPECT_TRUE(choice.note->startsWith(QString::fromLatin1(row.note))) << choice.note->toStdString();
        }
        EXPECT_EQ(choice.failure.value_or(QString()).toStdString(), row.failure ? row.failure : "");
        // The display is asked for only where the program would run on it.
        if (choice.asksForX11 || QByteArray(row.platform) == "xcb") {
            EXPECT_EQ(asked, QByteArrayList { row.display });
        }
    }
}

TEST(DisplayPlatform, ReachesOnlyADisplayWithAServer)
{
    EXPECT_FALSE(canReachXDisplay(":4711"));
    EXPECT_FALSE(canReachXDisplay("not a display"));
    const QByteArray display = qgetenv("DISPLAY");
    if (!display.isEmpty()) {
        EXPECT_TRUE(canReachXDisplay(display));
    }
}

} // namespace
} // namespace platform
