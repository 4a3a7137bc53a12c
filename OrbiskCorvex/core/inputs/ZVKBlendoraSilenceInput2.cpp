/*
 * Pushes silence in fixed blocks, driven by a timer that exists between the start and stop calls
 * of the base input. Each tick turns the clock time since the last one into samples, adds the
 * remainder and pushes whole blocks. The counters belong to the working queue, while separate
 * locks guard the timer and the lazily made pull source.
 */
#include "OrbiskCorvex/core/inputs/ZVKBlendoraSilenceInput2.h"

#include "OrbiskCorvex/core/timing/ZVKDisplayLinkManager.h"

#include <algorithm>
#include <chrono>

std::shared_ptr<ZVKBlendoraSilenceInput2> ZVKBlendoraSilenceInput2::initWithAudioFormat(
    const AudioStreamBasicDescription& format, std::shared_ptr<platform::TickClock> clock)
{
    // Written as a negation so that a NaN rate is refused too; a rate of 1 or more also keeps the
    // integer time scale above zero.
    if (!(format.mSampleRate >= 1))
        return nullptr;
    auto input = makeInput<ZVKBlendoraSilenceInput2>(format, clock ? std::move(clock) : platform::TickClock::system());
    input->dispatchStateChange(2);
    return input;
}

ZVKBlendoraSilenceInput2::ZVKBlendoraSilenceInput2(
    const AudioStreamBasicDescription& format, std::shared_ptr<platform::TickClock> clock)
    : m_audioFormat(format)
    , m_clock(std::move(clock))
    , workingQueue("com.orbisk.corvex.ZVKBlendoraSilenceInput")
{
}

ZVKBlendoraSilenceInput2::~ZVKBlendoraSilenceInput2()
{
    stopAndDetroyTimer();
    // A tick may hold the last reference, and then this runs on the queue itself, which cannot
    // wait for its own end.
    if (!workingQueue.isCurrent())
        workingQueue.stop();
}

std::shared_ptr<BDPullAudioSource> ZVKBlendoraSilenceInput2::audioSource() const
{
    std::lock_guard lock(m_sourceLock);
    if (!silenceAudioSource)
        silenceAudioSource = BDSilenceAudioSource::create(m_audioFormat);
    return silenceAudioSource;
}

void ZVKBlendoraSilenceInput2::inputShouldStartPushingMedia()
{
    ZVKBlendoraInput::inputShouldStartPushingMedia();
    createAndStartTimer();
}

void ZVKBlendoraSilenceInput2::inputShouldStopPushingMedia()
{
    ZVKBlendoraInput::inputShouldStopPushingMedia();
    stopAndDetroyTimer();
}

void ZVKBlendoraSilenceInput2::createAndStartTimer()
{
    std::lock_guard lock(m_timerLock);
    if (timer)
        return;
    const auto now = m_clock->now();
    // Runs behind anything the queue still holds, so a late tick cannot mix with the reset. Time
    // spent stopped is not owed.
    workingQueue.runSync([&] {
        // Owed time counts from the start, so the first tick already pushes what is due.
        lastProcessedTime = now;
        totalSamplesToPushCount = 0;
    });
    // At 48000 Hz this is 512 / 48000 s, or 10666666 ns.
    const auto intervalNs = std::uint64_t(double(kSamplesPerBuffer) / m_audioFormat.mSampleRate * 1e9);
    timer = ZVKDispatchSourceTimer::newWithInterval(intervalNs, 0, &workingQueue, [weakSelf = weak_from_this()] {
        if (auto self = weakSelf.lock())
            static_cast<ZVKBlendoraSilenceInput2*>(self.get())->generateAndPushSilenceBuffers();
    });
    timer->start();
}

void ZVKBlendoraSilenceInput2::stopAndDetroyTimer()
{
    std::shared_ptr<ZVKDispatchSourceTimer> stopped;
    {
        std::lock_guard lock(m_timerLock);
        // Leaves the member null, so a second stop does nothing and a later start makes a new
        // timer.
        stopped = std::move(timer);
    }
    if (stopped)
        stopped->invalidate();
}

void ZVKBlendoraSilenceInput2::generateAndPushSilenceBuffers()
{
    // One reading for both ends of the interval, so no time falls between two ticks.
    const auto now = m_clock->now();
    const double elapsed = lastProcessedTime ? std::chrono::duration<double>(now - *lastProcessedTime).count() : 0.0;
    lastProcessedTime = now;
    totalSamplesToPushCount
        = std::int64_t(std::max(elapsed, 0.0) * m_audioFormat.mSampleRate + double(totalSamplesToPushCount));
    const auto timescale = std::int32_t(m_audioFormat.mSampleRate);
    // At 48000 Hz, 0.03125 s owes 1500 samples: two blocks go out and 476 wait for the next tick.
    while (totalSamplesToPushCount >= kSamplesPerBuffer) {
        totalSamplesToPushCount -= kSamplesPerBuffer;
        auto buffer = BDAudioBuffer::create(m_audioFormat, kSamplesPerBuffer);
        if (!buffer)
            return;
        samplesPushed += kSamplesPerBuffer;
        // The stamp marks the end of the block, the first being 512. The count survives a stop, so
        // stamps keep rising after a restart.
        buffer->setPresentationTimestamp(platform::MediaTime::make(samplesPushed, timescale));
        buffer->mute();
        pushAudioBuffer(buffer.get());
    }
}
