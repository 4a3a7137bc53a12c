/*
 * Shares frames with other processes: each accepted frame is written into a shared segment, and an
 * announcement with the segment's id and size is posted under the channel's notification name.
 * Segment and poster are made when a frame first needs them and are used on the sharing queue,
 * which callers wait for. The recording calls go straight to the base class's immediate
 * transitions, as there is no file to write, and export is answered with an error.
 */
#include "ZVKInterprocessShareOutput.h"

#include "platform/engine/SharedFrameBus.h"
#include "platform/engine/SharedFrameWire.h"

#include <random>

const char kIOSurfaceSharingQueueName[] = "com.orbisk.corvex.shareoutput.iosurfacesharingqueue";

namespace {

// A surface id for a new segment: random, so that processes of one user never pick the same name.
std::uint32_t newSurfaceID()
{
    // One generator per thread, so no lock is needed.
    static thread_local std::mt19937 generator { std::random_device {}() };
    std::uint32_t id = 0;
    // Zero is drawn again because m_surfaceID uses it for "no segment".
    while (id == 0)
        id = generator();
    return id;
}

} // namespace

// The notification name is built from the member m_channelName, as the parameter may already be
// moved from, so that member has to be declared first in the class.
ZVKInterprocessShareOutput::ZVKInterprocessShareOutput(std::string name, std::string channelName)
    : ZVKOutput(std::move(name))
    , m_channelName(channelName.empty() ? std::string(kDefaultChannelName) : std::move(channelName))
    , m_channelNotificationName(platform::sharedframe::notificationName(m_channelName))
    , m_ioSurfaceSharingQueue(kIOSurfaceSharingQueueName)
{
    setState(ZVKOutputStateIdle);
    setDestinationState(ZVKOutputStateIdle);
}

std::shared_ptr<ZVKInterprocessShareOutput> ZVKInterprocessShareOutput::create(
    std::string name, std::string channelName)
{
    return std::make_shared<ZVKInterprocessShareOutput>(std::move(name), std::move(channelName));
}

ZVKInterprocessShareOutput::~ZVKInterprocessShareOutput()
{
    // Runs on the queue and waits, so this object outlives the work that uses it.
    m_ioSurfaceSharingQueue.runSync([this] {
        m_mediator.reset();
        m_poster.reset();
    });
}

std::uint32_t ZVKInterprocessShareOutput::currentSurfaceID() const
{
    return m_surfaceID.load();
}

void ZVKInterprocessShareOutput::prepareRecordingWithCompletion(ZVKOutputCompletion completion)
{
    performImmediateTransition(ZVKOutputActionTypePrepare, std::move(completion), true);
}

void ZVKInterprocessShareOutput::startRecordingWithCompletion(ZVKOutputCompletion completion)
{
    performImmediateTransition(ZVKOutputActionTypeStart, std::move(completion), false);
}

void ZVKInterprocessShareOutput::pauseWithCompletion(ZVKOutputCompletion completion)
{
    performImmediateTransition(ZVKOutputActionTypePause, std::move(completion), false);
}

void ZVKInterprocessShareOutput::completeWithCompletion(ZVKOutputCompletion completion)
{
    performImmediateTransition(ZVKOutputActionTypeComplete, std::move(completion), false);
}

void ZVKInterprocessShareOutput::resetWithCompletion(ZVKOutputCompletion completion)
{
    performImmediateTransition(ZVKOutputActionTypeReset, std::move(completion), false);
}

void ZVKInterprocessShareOutput::discardWithCompletion(ZVKOutputCompletion completion)
{
    performImmediateTransition(ZVKOutputActionTypeDiscard, std::move(completion), false);
}

void ZVKInterprocessShareOutput::appendPixelBuffer(platform::PixelBuffer* frame)
{
    if (!frame || isIgnoreAppendingBuffers())
        return;
    platform::PixelBufferRef held = platform::PixelBufferRef::retain(frame);
    // held is a local captured by reference, which only works because runSync waits.
    m_ioSurfaceSharingQueue.runSync([this, &held] { processNewPixelBuffer(*held); });
}

void ZVKInterprocessShareOutput::processNewPixelBuffer(const platform::PixelBuffer& frame)
{
    if (frame.width() <= 0 || frame.height() <= 0 || frame.pixelFormat() != platform::PixelFormat::bgra32)
        return;
    if (!m_mediator || int(m_mediator->width()) != frame.width() || int(m_mediator->height()) != frame.height()) {
        // The id is 0 while no segment exists. If creating one fails it stays 0, and the next
        // frame tries again.
        m_mediator.reset();
        m_surfaceID = 0;
        m_mediator = platform::sharedframe::SegmentWriter::create(
            newSurfaceID(), std::uint32_t(frame.width()), std::uint32_t(frame.height()));
        if (!m_mediator)
            return;
        m_surfaceID = m_mediator->surfaceID();
    }
    // A frame that was not written is not announced.
    if (!m_mediator->write(frame))
        return;
    // While connecting fails, frames are still written and each one tries again.
    if (!m_poster)
        m_poster = platform::sharedframe::AnnouncementPoster::connect();
    if (m_poster)
        m_poster->post(
            m_channelNotificationName, m_mediator->surfaceID(), double(frame.width()), double(frame.height()));
}

void ZVKInterprocessShareOutput::exportWithCompletion(ZVKOutputCompletion completion)
{
    callCompletion(completion, errorCantPerformActionType(ZVKOutputActionTypeExport, state()));
}
