/*
 * Grabs one display's picture on the base class's capture thread. Each pass checks for a changed
 * layout, looks the display up by its ID, gathers the windows to leave out, grabs the cropped area
 * and delivers the frame, then answers how long to sleep. The displays source is never null: when
 * none is given X11 serves, and without X an empty source does. The excluded window list has its
 * own lock because it may be replaced during a pass.
 */
#include "OrbiskCorvex/core/inputs/ZVKBlendoraInputCaptureDesktop.h"

#include "platform/video/X11CaptureConnection.h"

#include <algorithm>
#include <chrono>

#include <unistd.h>

namespace {

// Stands in when there is no X display: no displays at all.
class ZVKNoDisplays : public ZVKDisplaysSource {
public:
    std::vector<ZVKDisplayInfo> displays() override { return {}; }
};

std::shared_ptr<ZVKDisplaysSource> orDefault(std::shared_ptr<ZVKDisplaysSource> displays)
{
    if (displays)
        return displays;
    if (auto x = ZVKDisplaysSource::x11())
        return x;
    return std::make_shared<ZVKNoDisplays>();
}

} // namespace

std::shared_ptr<ZVKBlendoraInputCaptureDesktop> ZVKBlendoraInputCaptureDesktop::init(
    std::shared_ptr<ZVKDisplaysSource> displays)
{
    displays = orDefault(std::move(displays));
    // Read into a local first: within a single call the move could empty `displays` before
    // mainDisplayID ran, as the order of arguments is unspecified.
    const auto mainID = displays->mainDisplayID();
    return initWithDisplayID(mainID, std::move(displays));
}

std::shared_ptr<ZVKBlendoraInputCaptureDesktop> ZVKBlendoraInputCaptureDesktop::initWithDisplayID(
    std::uint32_t displayID, std::shared_ptr<ZVKDisplaysSource> displays)
{
    auto input = makeInput<ZVKBlendoraInputCaptureDesktop>(displayID, orDefault(std::move(displays)));
    input->dispatchStateChange(2);
    return input;
}

ZVKBlendoraInputCaptureDesktop::ZVKBlendoraInputCaptureDesktop(
    std::uint32_t displayID, std::shared_ptr<ZVKDisplaysSource> displays)
    : m_displayID(displayID)
    , m_displays(std::move(displays))
{
}

std::vector<std::uint32_t> ZVKBlendoraInputCaptureDesktop::excludedWindowIDs() const
{
    std::lock_guard lock(m_excludedLock);
    return m_excludedWindowIDs;
}

void ZVKBlendoraInputCaptureDesktop::setExcludedWindowIDs(std::vector<std::uint32_t> windowIDs)
{
    std::lock_guard lock(m_excludedLock);
    m_excludedWindowIDs = std::move(windowIDs);
}

void ZVKBlendoraInputCaptureDesktop::screenParametersChanged()
{
    dispatchStateChange(m_displays->displayWithID(m_displayID) ? 2 : 4);
}

void ZVKBlendoraInputCaptureDesktop::startCapturingThread()
{
    startThread("ZVKBlendoraInputCaptureDesktop capture desktop thread",
        [](ZVKBlendoraInputCapture& input, platform::X11CaptureConnection& x) {
            return static_cast<ZVKBlendoraInputCaptureDesktop&>(input).captureAndPushDesktopImage(x);
        });
}

double ZVKBlendoraInputCaptureDesktop::captureAndPushDesktopImage(platform::X11CaptureConnection& x)
{
    using Clock = std::chrono::steady_clock;
    const auto t0 = Clock::now();
    // Stamped before the grab, so the frame carries the moment its pass began, however long the
    // grab takes.
    const auto time = platform::MediaTime::make(
        std::chrono::duration_cast<std::chrono::microseconds>(t0.time_since_epoch()).count(), 1000000);
    if (m_displays->displaysChanged())
        screenParametersChanged();
    const auto display = m_displays->displayWithID(m_displayID);
    // A missing or empty display makes neither a frame nor a failed pass; the thread just looks
    // again after the pause.
    if (display && display->bounds.size.width > 0 && display->bounds.size.height > 0) {
        std::vector<std::uint32_t> excluded = excludedWindowIDs(); // a copy per pass: replaceable any time
        if (excludesCurrentApplicationWindows()) {
            const auto pid = std::int64_t(getpid());
            // Listed anew on each pass, since the program's windows come and go.
            for (const auto& window : x.windowList(true))
                if (window.ownerPid == pid)
                    excluded.push_back(window.windowID);
        }
        if (auto frame = x.grabScreen(croppedRect(display->bounds), excluded))
            deliverFrame(std::move(frame), time);
        else
            countFailedPass(); // retried next pass
    }
    const double pass = std::chrono::duration<double>(Clock::now() - t0).count();
    // At 30 frames a second a 12 ms pass leaves about 21 ms to sleep; a 50 ms pass would leave a
    // negative rest, so 10 ms is the floor.
    return std::max(1.0 / double(framesPerSecond()) - pass, 0.01);
}
