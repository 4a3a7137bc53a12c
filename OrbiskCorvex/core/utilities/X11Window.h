#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/core/utilities/ZVKWindowInfo.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace platform {
class X11WindowWatch;
struct X11WindowState;
} // namespace platform

// A window of the X display by its id, as a window object: any client's window, or one of the
// program's own top-level widgets by its winId(). Its frame follows moves and resizes (also a
// window manager's frame moving it) and posts "frame"; a new title posts "title". Notices come on
// a thread of the window's own; every getter may be called from any thread.
class ZVK_EXPORT X11Window : public ZVKWindow {
    struct Private { };

public:
    // Null when the display does not open or has no window of that id. `display` empty: $DISPLAY.
    static std::shared_ptr<X11Window> windowWithNumber(std::uint32_t windowNumber, const std::string& display = {});
    explicit X11Window(Private);
    ~X11Window() override;

    std::uint32_t windowNumber() const override { return m_windowNumber; }
    platform::Rect frame() const override;
    platform::Rect firstScreenFrame() const override;
    std::string title() const override;
    std::int64_t ownerProcessIdentifier() const override;
    // Mapped and not hidden under an unmapped parent.
    bool isOnScreen() const;
    // The window was destroyed; its frame stays the last one it had.
    bool isClosed() const;

private:
    void apply(unsigned changes, const platform::X11WindowState& state);

    std::uint32_t m_windowNumber = 0;
    mutable std::mutex m_lock;
    std::unique_ptr<platform::X11WindowState> m_state;
    // Last: stopped before anything its notices touch goes.
    std::unique_ptr<platform::X11WindowWatch> m_watch;
};
