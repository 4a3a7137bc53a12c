/*
 * Decides whether a view should render in depth and reports that wish to its controller. The
 * follower subscribes to the mode, setting and device sources it was given, and a delivery from
 * one of them recomputes the wish from the present values of all three. Effect levels take a
 * separate path straight to the level callback.
 */
#include "DepthRenderingDecision.h"

#include "KalvoCompanion/shell/SettingsManager.h"

namespace kalvo {

bool isDepthRenderingWanted(bool isVeyraModeActive, bool isViewMode3DEnabled, const std::vector<VeyraDevice>& devices)
{
    return isVeyraModeActive && isViewMode3DEnabled && !devices.empty()
        && devices.front().version == VeyraDevice::Version::v1;
}

DepthRenderingFollower::DepthRenderingFollower(
    Sources sources, std::function<void(bool)> decide, std::function<void(double)> levelChanged)
    : m_sources(sources)
    , m_decide(std::move(decide))
{
    // Delivered on this (the main) thread's event loop: the current values first, then changes.
    if (m_sources.isVeyraModeActive)
        m_subscriptions.push_back(m_sources.isVeyraModeActive->subscribe([this](const bool&) { update(); }));
    if (m_sources.isViewMode3DEnabled)
        m_subscriptions.push_back(m_sources.isViewMode3DEnabled->subscribe([this](const bool&) { update(); }));
    if (m_sources.veyraDevices)
        m_subscriptions.push_back(
            m_sources.veyraDevices->subscribe([this](const std::vector<VeyraDevice>&) { update(); }));
    if (m_sources.depthEffectLevel && levelChanged)
        m_subscriptions.push_back(
            m_sources.depthEffectLevel->subscribe([levelChanged](const double& level) { levelChanged(level); }));
}

void DepthRenderingFollower::update()
{
    // A source that was not given counts as false, or as an empty device list, so a follower
    // lacking one of the three reports false. The callback also runs when the result equals the
    // last one.
    const bool depth = isDepthRenderingWanted(m_sources.isVeyraModeActive && m_sources.isVeyraModeActive->value(),
        m_sources.isViewMode3DEnabled && m_sources.isViewMode3DEnabled->value(),
        m_sources.veyraDevices ? m_sources.veyraDevices->value() : std::vector<VeyraDevice> {});
    if (m_decide)
        m_decide(depth);
}

} // namespace kalvo
