#pragma once

#include "OrbiskCorvex/core/inputs/ZVKBlendoraInputCapture.h"
#include "OrbiskCorvex/core/inputs/ZVKDisplaysSource.h"

#include <cstdint>
#include <memory>
#include <vector>

// One display as a mixer input, optionally without chosen windows or without the program's own
// windows. State 2 while the display exists, 4 while it is gone. A pass whose image cannot be
// made is retried on the next one (X grabs fail for a moment, e.g. during a mode change).
class ZVK_EXPORT ZVKBlendoraInputCaptureDesktop : public ZVKBlendoraInputCapture {
public:
    // The main display of `displays` (the X server's monitors when null).
    static std::shared_ptr<ZVKBlendoraInputCaptureDesktop> init(std::shared_ptr<ZVKDisplaysSource> displays = nullptr);
    static std::shared_ptr<ZVKBlendoraInputCaptureDesktop> initWithDisplayID(
        std::uint32_t displayID, std::shared_ptr<ZVKDisplaysSource> displays = nullptr);

    std::optional<std::string> name() const override { return "Capture Desktop"; }
    std::uint32_t displayID() const { return m_displayID; }
    std::vector<std::uint32_t> excludedWindowIDs() const;
    void setExcludedWindowIDs(std::vector<std::uint32_t> windowIDs);
    bool excludesCurrentApplicationWindows() const { return m_excludesCurrentApplicationWindows.load(); }
    void setExcludesCurrentApplicationWindows(bool excludes) { m_excludesCurrentApplicationWindows.store(excludes); }

    // Looks the display up again: present sets state 2, absent 4. The capture thread calls it
    // when the X server reports a new layout; hosts with their own source call it on changes.
    void screenParametersChanged();

protected:
    friend class ZVKBlendoraInput; // makes kinds through makeInput
    ZVKBlendoraInputCaptureDesktop(std::uint32_t displayID, std::shared_ptr<ZVKDisplaysSource> displays);
    void startCapturingThread() override;
    void stopCapturingThread() override { stopThread(); }

private:
    double captureAndPushDesktopImage(platform::X11CaptureConnection& x);

    const std::uint32_t m_displayID;
    const std::shared_ptr<ZVKDisplaysSource> m_displays;
    mutable std::mutex m_excludedLock;
    std::vector<std::uint32_t> m_excludedWindowIDs;
    std::atomic<bool> m_excludesCurrentApplicationWindows { false };
};
