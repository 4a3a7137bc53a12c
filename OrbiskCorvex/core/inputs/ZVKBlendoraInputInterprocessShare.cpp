/*
 * Receives frames that another process announces on a named channel and pushes them into the
 * mixer. The listener thread converts each announcement to a dictionary,
 * distributedNotificationCallback reads the segment id and size from it, and
 * processDistributedNotificationWithSurfaceID checks them, copies the frame, stores it and pushes
 * it. Each accepted frame also posts a delayed check on the timer queue that returns the state to
 * 1 if no newer frame came. Separate locks guard the names, the stored frame, and the generation
 * with its state changes.
 */
#include "OrbiskCorvex/core/inputs/ZVKBlendoraInputInterprocessShare.h"

#include "platform/engine/SharedFrameBus.h"
#include "platform/engine/SharedFrameWire.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace wire = platform::sharedframe;

std::shared_ptr<ZVKBlendoraInputInterprocessShare> ZVKBlendoraInputInterprocessShare::initWithChannelName(
    std::optional<std::string> channelName, std::shared_ptr<platform::TickClock> clock)
{
    return makeInput<ZVKBlendoraInputInterprocessShare>(
        channelName.value_or(kDefaultChannelName), clock ? std::move(clock) : platform::TickClock::system());
}

// The notification name is computed from the member, not the moved-from parameter, so
// m_channelName must stay declared before m_channelNotificationName.
ZVKBlendoraInputInterprocessShare::ZVKBlendoraInputInterprocessShare(
    std::string channelName, std::shared_ptr<platform::TickClock> clock)
    : m_channelName(std::move(channelName))
    , m_channelNotificationName(wire::notificationName(m_channelName))
    , m_timerQueue("com.orbisk.corvex.interprocessshare", std::move(clock))
{
}

void ZVKBlendoraInputInterprocessShare::initialize()
{
    ZVKBlendoraInput::initialize();
    // State 1 is set before listening starts: an announcement may come at once, and only state 1
    // is raised to 2 by a frame.
    dispatchStateChange(1);
    // The listener's thread ends before this input does (destructor), so the raw pointer stays valid.
    m_listener = wire::AnnouncementListener::start(m_channelNotificationName, [this](const wire::Announcement& a) {
        ZVKDictionary userInfo;
        for (const auto& [key, value] : a.userInfo) {
            if (const auto* integer = std::get_if<std::int64_t>(&value))
                userInfo.set(key, *integer);
            else if (const auto* number = std::get_if<double>(&value))
                userInfo.set(key, *number);
            else
                userInfo.set(key, std::get<std::string>(value));
        }
        distributedNotificationCallback(this, userInfo);
    });
}

ZVKBlendoraInputInterprocessShare::~ZVKBlendoraInputInterprocessShare()
{
    // The listener goes first, so no announcement can post to the timer queue while it is being
    // stopped.
    m_listener.reset();
    // The timer callback may hold the last reference, in which case this destructor runs on the
    // queue itself and the stop is skipped.
    if (!m_timerQueue.isCurrent())
        m_timerQueue.stop();
    std::lock_guard lock(sharedVideoFrameLock);
    sharedVideoFrame = nullptr;
}

PixelBufferRef ZVKBlendoraInputInterprocessShare::retainedVideoFrame()
{
    std::lock_guard lock(sharedVideoFrameLock);
    return sharedVideoFrame;
}

void ZVKBlendoraInputInterprocessShare::processDistributedNotificationWithSurfaceID(
    std::int64_t surfaceID, double width, double height)
{
    const auto w = wire::validSide(width);
    const auto h = wire::validSide(height);
    PixelBufferRef frame;
    // The id must lie in 1 to UINT32_MAX before it is narrowed, and the sides are dereferenced
    // only once both are known to be present. Any failure counts as one ignored announcement and
    // leaves the previous frame in place.
    if (surfaceID <= 0 || surfaceID > std::int64_t(UINT32_MAX) || !w || !h
        || wire::SegmentReader::read(std::uint32_t(surfaceID), *w, *h, frame) != wire::ReadResult::ok) {
        ++m_ignored;
        return;
    }
    std::uint64_t generation = 0;
    {
        // Counting the frame and raising the state under one lock keeps an older timer from
        // setting state 1 just after this frame set 2.
        std::lock_guard lock(m_timerLock);
        generation = ++m_frameGeneration;
        if (state() == 1)
            dispatchStateChange(2);
    }
    {
        // Stored before the push, so a retainedVideoFrame call made during the push already gets
        // this frame.
        std::lock_guard lock(sharedVideoFrameLock);
        sharedVideoFrame = frame;
    }
    pushPixelBuffer(frame.get());
    // Never shared_from_this here: the input may be on its way out while the listener delivers.
    m_timerQueue.postAfter(kLastFrameTimeout, [weakSelf = weak_from_this(), generation] {
        if (auto self = weakSelf.lock())
            static_cast<ZVKBlendoraInputInterprocessShare*>(self.get())->interruptLastFrameInput(generation);
    });
}

// Timers are not cancelled; outdated ones just fail the comparison. With frames at 0 s and 4 s,
// the check at 10 s carries generation 1 against 2 and does nothing, while the one at 14 s matches
// and sets state 1.
void ZVKBlendoraInputInterprocessShare::interruptLastFrameInput(std::uint64_t generation)
{
    std::lock_guard lock(m_timerLock);
    if (generation == m_frameGeneration)
        dispatchStateChange(1);
}

std::string ZVKBlendoraInputInterprocessShare::channelName() const
{
    std::lock_guard lock(m_namesLock);
    return m_channelName;
}

// The notification name is not derived again from the new channel name; it has its own setter.
void ZVKBlendoraInputInterprocessShare::setChannelName(std::string name)
{
    std::lock_guard lock(m_namesLock);
    m_channelName = std::move(name);
}

std::string ZVKBlendoraInputInterprocessShare::channelNotificationName() const
{
    std::lock_guard lock(m_namesLock);
    return m_channelNotificationName;
}

void ZVKBlendoraInputInterprocessShare::setChannelNotificationName(std::string name)
{
    std::lock_guard lock(m_namesLock);
    m_channelNotificationName = std::move(name);
}

void distributedNotificationCallback(ZVKBlendoraInputInterprocessShare* observer, const ZVKDictionary& userInfo)
{
    if (!observer) {
        std::fputs("observer && \"ERROR: distributedNotificationCallback missed observer object\"\n", stderr);
        std::abort();
    }
    auto number = [&](const char* key) {
        const ZVKValue* value = userInfo.find(key);
        return value ? value->toDouble().value_or(0) : 0.0;
    };
    const ZVKValue* id = userInfo.find(kShareOutputNotificationIOSurfaceIDKey);
    std::int64_t surfaceID = 0;
    // An integer id is read as an integer, since a double cannot hold every 64-bit value. A
    // missing, infinite or NaN id stays 0, which the range check then rejects and counts.
    if (id && id->isInteger())
        surfaceID = id->toInteger().value_or(0);
    else if (id && id->isDouble() && std::isfinite(*id->toDouble()))
        surfaceID = std::int64_t(*id->toDouble());
    observer->processDistributedNotificationWithSurfaceID(
        surfaceID, number(kShareOutputNotificationWidthKey), number(kShareOutputNotificationHeightKey));
}
