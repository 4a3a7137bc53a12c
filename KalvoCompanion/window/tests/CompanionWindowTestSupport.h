/*
 * ShownWindow builds the window controller with the program's services, shows the window and waits
 * until it is visible at the requested place, so a test body starts from a settled window. The
 * free functions work around it: some ask or drive the X server, others measure pixels, where
 * share takes an image and a pixel test such as isWhite and returns a fraction. XDG_CACHE_HOME
 * belongs to the whole process, so two ShownWindow objects must not overlap: the end of one unsets
 * the variable for the other.
 */
#pragma once

// The program's companion window shown on the test X server, and what looks at its pixels.

#include "KalvoCompanion/app/ProgramCompanionWindowServices.h"
#include "KalvoCompanion/window/CompanionWindowController.h"
#include "KalvoCompanion/window/LiveMentorContentView.h"
#include "KalvoCompanion/window/views/WindowGeometry.h"
#include "testing/CoroutineRunner.h"

#include <QApplication>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QScreen>
#include <QTemporaryDir>
#include <QWindow>

#include <functional>
#include <memory>
#include <optional>

#include <xcb/xcb.h>

namespace kalvo::testing {

using testing_support::waitUntil;

inline bool onX11()
{
    return QGuiApplication::platformName() == QLatin1String("xcb");
}

inline void xdotool(const QStringList& arguments)
{
    QProcess::execute(QStringLiteral("xdotool"), arguments);
}

inline QSize expandedSize()
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    return windowgeometry::windowSize(WindowMode::expanded,
        windowgeometry::MainScreen { QRectF(screen->geometry()), QRectF(screen->availableGeometry()) })
        .toSize();
}

// The window manager's aspect hint of the window (min aspect numerator and denominator).
inline std::optional<QSize> aspectHint(QWidget* window)
{
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !window->windowHandle())
        return std::nullopt;
    const auto cookie = xcb_get_property(x11->connection(), 0, xcb_window_t(window->windowHandle()->winId()),
        XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 0, 18);
    // xcb allocates the reply and the caller owns it, so the two numbers are copied into a QSize
    // before the free below.
    xcb_get_property_reply_t* reply = xcb_get_property_reply(x11->connection(), cookie, nullptr);
    if (!reply)
        return std::nullopt;
    std::optional<QSize> aspect;
    // The request counts 32-bit words and the reply counts bytes, hence 18 * 4; a shorter property
    // is treated as having no aspect.
    if (xcb_get_property_value_length(reply) >= 18 * 4) {
        const auto* words = static_cast<const uint32_t*>(xcb_get_property_value(reply));
        if (words[0] & (1u << 7))
            aspect = QSize(int(words[11]), int(words[12]));
    }
    free(reply);
    return aspect;
}

inline QImage shoot(QWidget* widget, const QString& name)
{
    const QString directory = QStringLiteral(KALVO_GALLERY_DIR) + QStringLiteral("/companion-window");
    QDir().mkpath(directory);
    QImage image = widget->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    image.save(directory + QLatin1Char('/') + name + QStringLiteral(".png"));
    return image;
}

// Share of the pixels in `area` for which `test` holds.
inline double share(const QImage& image, const QRect& area, const std::function<bool(QColor)>& test)
{
    int hits = 0;
    int total = 0;
    const qreal ratio = image.devicePixelRatio();
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            ++total;
            // The area is in logical coordinates and the image in device pixels: at a ratio of 2,
            // (10, 5) reads pixel (20, 10), one sample per logical pixel.
            if (test(image.pixelColor(int(x * ratio), int(y * ratio))))
                ++hits;
        }
    return total ? double(hits) / total : 0;
}

inline bool isWhite(QColor c)
{
    return c.alpha() > 200 && c.red() > 200 && c.green() > 200 && c.blue() > 200;
}

struct ShownWindow {
    QTemporaryDir caches;
    std::unique_ptr<CompanionWindowController> controller;
    LiveMentorViewController* viewController = nullptr;
    LiveMentorContentView* content = nullptr;
    QWidget* window = nullptr;

    // With std::nullopt the window is not moved, and the wait is for visibility alone.
    explicit ShownWindow(std::optional<QPoint> at = QPoint(100, 100))
    {
        // This has to precede the controller, so that whatever it starts finds the temporary cache
        // directory.
        qputenv("XDG_CACHE_HOME", caches.path().toUtf8());
        controller = std::make_unique<CompanionWindowController>(
            std::make_unique<ProgramCompanionWindowServices>(ProgramWindowEnvironment::Dependencies {}));
        viewController = dynamic_cast<LiveMentorViewController*>(controller->mentorViewController());
        content = controller->contentView();
        window = controller->window();
        if (at)
            window->move(*at);
        window->show();
        EXPECT_TRUE(waitUntil([&] { return window->isVisible() && (!at || window->pos() == *at); }));
    }
    ~ShownWindow()
    {
        // The controller goes while the variable is still set and the directory still exists.
        controller.reset();
        qunsetenv("XDG_CACHE_HOME");
    }
};

} // namespace kalvo::testing
