/*
 * Forwards a renderer's calls to a tap's optional callbacks and finds the tap that a mix holds for
 * a track.
 */
#include "OrbiskCorvex/core/inputs/ZVKAudioMix.h"

ZVKAudioProcessingTap::ZVKAudioProcessingTap(Callbacks callbacks, std::shared_ptr<void> client)
    : m_callbacks(std::move(callbacks))
    , m_client(std::move(client))
{
}

ZVKAudioProcessingTap::~ZVKAudioProcessingTap()
{
    // Runs only after a prepare. The client is still alive here, since members are destroyed after
    // this body, so callbacks may use it.
    if (m_prepared && m_callbacks.unprepare)
        m_callbacks.unprepare();
}

void ZVKAudioProcessingTap::prepare(const AudioStreamBasicDescription& format, std::uint32_t maxFrames)
{
    m_prepared = true;
    if (m_callbacks.prepare)
        m_callbacks.prepare(format, maxFrames);
}

void ZVKAudioProcessingTap::process(std::uint32_t frames, std::uint32_t flags, AudioBufferList* list,
    const platform::MediaTimeRange& range, const SourceFetch& fetch)
{
    // Without a process callback the source audio passes through unchanged.
    if (m_callbacks.process)
        m_callbacks.process(frames, flags, list, range, fetch);
    else if (fetch)
        fetch(list, frames);
}

std::shared_ptr<ZVKAudioProcessingTap> ZVKAudioMix::tapForTrack(std::int32_t trackID) const
{
    // Null entries are skipped and the first match wins, even if its tap is null.
    for (const auto& parameters : inputParameters)
        if (parameters && parameters->trackID == trackID)
            return parameters->audioTapProcessor;
    return nullptr;
}
