/*
 * Reads the X server's monitors into a cached list and answers lookups from it. Each displays()
 * call asks the connection whether the layout changed and rereads the monitors only then. The
 * m_changed flag records such a reread until displaysChanged() takes it, so a change first noticed
 * by a plain lookup is still reported once.
 */
#include "OrbiskCorvex/core/inputs/ZVKDisplaysSource.h"

#include "platform/video/X11CaptureConnection.h"

namespace {

class ZVKX11DisplaysSource : public ZVKDisplaysSource {
public:
    explicit ZVKX11DisplaysSource(std::unique_ptr<platform::X11CaptureConnection> connection)
        : m_connection(std::move(connection))
    {
        refresh();
    }
    std::vector<ZVKDisplayInfo> displays() override
    {
        std::lock_guard lock(m_lock);
        if (m_connection->screenLayoutChanged()) {
            refresh();
            m_changed = true;
        }
        return m_displays;
    }
    bool displaysChanged() override
    {
        // Called before locking: displays() takes the same non-recursive mutex.
        displays();
        std::lock_guard lock(m_lock);
        return std::exchange(m_changed, false);
    }

private:
    void refresh()
    {
        m_displays.clear();
        for (const auto& display : m_connection->displays())
            m_displays.push_back({ display.displayID,
                { double(display.bounds.x), double(display.bounds.y), double(display.bounds.width),
                    double(display.bounds.height) },
                display.primary });
        // With no primary monitor the first becomes main, so a non-empty list has one.
        if (!m_displays.empty() && std::none_of(m_displays.begin(), m_displays.end(), [](auto& d) { return d.isMain; }))
            m_displays.front().isMain = true;
    }

    std::mutex m_lock;
    std::unique_ptr<platform::X11CaptureConnection> m_connection;
    std::vector<ZVKDisplayInfo> m_displays;
    bool m_changed = false;
};

} // namespace

std::optional<ZVKDisplayInfo> ZVKDisplaysSource::displayWithID(std::uint32_t displayID)
{
    for (const auto& display : displays())
        if (display.displayID == displayID)
            return display;
    return std::nullopt;
}

std::uint32_t ZVKDisplaysSource::mainDisplayID()
{
    const auto all = displays();
    for (const auto& display : all)
        if (display.isMain)
            return display.displayID;
    // 0 stands for no displays; the first display serves sources that mark none as main.
    return all.empty() ? 0 : all.front().displayID;
}

std::shared_ptr<ZVKDisplaysSource> ZVKDisplaysSource::x11()
{
    auto connection = platform::X11CaptureConnection::open();
    if (!connection)
        return nullptr;
    return std::make_shared<ZVKX11DisplaysSource>(std::move(connection));
}
