#pragma once

#include "OrbiskCorvex/core/inputs/ZVKBlendoraInputCapture.h"
#include "OrbiskCorvex/core/utilities/ZVKWindowInfo.h"
#include "platform/video/X11CaptureConnection.h"

#include <cstdint>
#include <memory>
#include <vector>

// Window list options (combined by OR).
inline constexpr std::uint32_t kZVKWindowListOnScreenOnly = 1;
inline constexpr std::uint32_t kZVKWindowListLayerZeroOnly = 2;
inline constexpr std::uint32_t kZVKWindowListExcludeCurrentApplication = 4;

using ZVKWindowDescription = platform::X11WindowDescription;

// One window as a mixer input, chosen as a window object or by its number; in standby while it
// cannot be captured (reason 1: no such window, 0: not on screen), polled every 0.5 s.
class ZVK_EXPORT ZVKBlendoraInputCaptureWindow : public ZVKBlendoraInputCapture {
public:
    static constexpr std::uint32_t kNoWindow = 0xffffffffu;
    static std::shared_ptr<ZVKBlendoraInputCaptureWindow> init();

    // Nearest the viewer first.
    static std::vector<ZVKWindowDescription> getWindowListWithOptions(std::uint32_t options);

    std::optional<std::string> name() const override { return "Capture Window"; }
    std::shared_ptr<ZVKWindow> selectedWindow() const;
    void setSelectedWindow(std::shared_ptr<ZVKWindow> window);
    std::uint32_t selectedWindowID() const { return m_selectedWindowID.load(); }
    void setSelectedWindowID(std::uint32_t windowID) { m_selectedWindowID.store(windowID); }

protected:
    friend class ZVKBlendoraInput; // makes kinds through makeInput
    ZVKBlendoraInputCaptureWindow() = default;
    void startCapturingThread() override;
    void stopCapturingThread() override { stopThread(); }

private:
    double captureAndPushWindowImage(platform::X11CaptureConnection& x);
    void makeWindowScreenshot(platform::X11CaptureConnection& x, platform::MediaTime time);
    void captureWindowWithID(platform::X11CaptureConnection& x, std::uint32_t windowID, const platform::Rect& bounds,
        platform::MediaTime time);

    std::atomic<std::uint32_t> m_selectedWindowID { kNoWindow };
    mutable std::mutex m_windowLock;
    std::shared_ptr<ZVKWindowInfo> selectedWindowInfo;
};
