#include "KalvoCompanion/avatar/AvatarPlayerImpl.h"

#include "KalvoCompanion/avatar/AudioConstants.h"

#include <algorithm>
#include <cmath>

namespace kalvo {

AvatarPlayer::Impl::Impl(Options opts)
    : options(std::move(opts))
    , clock(options.clock ? options.clock : platform::TickClock::system())
    , buffer(options.behindLimit, options.aheadLimit)
{
    decoder = std::make_unique<FrameDecoder>(options.targetSize);
    lanes = std::make_unique<LipSyncLanes>(clock, [this](LipSyncResult result) {
        frameClock->post([this, result = std::move(result)]() mutable { onResult(std::move(result)); });
    });
    frameClock = std::make_unique<FrameClock>("avatar-clock", clock);
}

AvatarPlayer::Impl::~Impl()
{
    // The lanes stop first (their results are posted to the clock), then the clock (its tasks
    // call the lanes and the decoder, which take work without running it once stopped).
    lanes->setGeneration(UINT64_MAX);
    lanes->shutdown();
    // Stopped before it is let go of: a task running now may still reach the clock.
    frameClock->stop();
    frameClock.reset();
    lanes.reset();
    decoder.reset();
}

int AvatarPlayer::Impl::cropFor(int index) const
{
    if (!lipSync || index < 0 || index >= frameCount() || index >= int(lipSync->cropForFrame.size()))
        return -1;
    const int crop = lipSync->cropForFrame[size_t(index)];
    return crop >= 0 && crop < int(lipSync->crops.size()) ? crop : -1;
}

int64_t AvatarPlayer::Impl::samplesRead() const
{
    if (!lipSync)
        return windowSamples;
    const auto constants
        = lipSync->mode == VideoProcessingMode::wav2lipHD ? AudioConstants::hd() : AudioConstants::original();
    return std::min(constants.samplesRead(), windowSamples);
}

void AvatarPlayer::Impl::invalidate()
{
    ++generation;
    lanes->setGeneration(generation);
    planned.clear();
    ready.clear();
    if (runStartPending)
        setRunStartShows(clock->now());
    runStartPending = false;
    runStartHeld = false;
    wasSpeaking = false;
    runTraced = false;
    cadence.clear();
    cropless.clear();
    shownCenter.reset();
}

void AvatarPlayer::Impl::showFirstFrame()
{
    if (!frameURLs.isEmpty()) {
        present(decoder->load(frameURLs.first()));
        observe(PlayerPresentation::Kind::first, 0);
    }
    currentFrameIndex = 1;
    cacheDirection = 1;
}

void AvatarPlayer::Impl::tick(int64_t skipped)
{
    if (paused)
        return;
    stats.ticks.fetch_add(1);
    const auto now = clock->now();
    // The tick the clock was moved to for a run's first frame: it shows as any other.
    runStartHeld = false;
    if (runStartPending) {
        // The run's first frame is on its way: hold the idle frame briefly rather than
        // start the answer with a late frame.
        if (now - pendingSince < startWait())
            return;
        runStartPending = false;
        setRunStartShows(now);
    }
    // The speaker went on through the deadlines the clock skipped: their samples and loop
    // steps pass unseen, or the mouth would trail the voice by as many frames.
    for (int64_t k = 0; k < skipped; ++k) {
        if (canSpeak()) {
            bufferPtr += samplesPerFrame;
            stats.lateFrames.fetch_add(1);
        }
        std::tie(currentFrameIndex, cacheDirection) = stepIndex(currentFrameIndex, cacheDirection, frameCount());
    }
    const int index = currentFrameIndex;
    if (canSpeak())
        speakingStep(index);
    else
        idleStep(index);
    std::tie(currentFrameIndex, cacheDirection) = stepIndex(currentFrameIndex, cacheDirection, frameCount());
    afterStep();
}

void AvatarPlayer::Impl::speakingStep(int index)
{
    // The frame this tick shows: its own, or where the lanes make fewer, the nearer one made.
    const int64_t lips = cadence.shownAt(bufferPtr).value_or(bufferPtr);
    const bool own = lips == bufferPtr;
    auto noteOffset = [&](std::atomic<int64_t>& furthest, int64_t ticks) {
        if (ticks > furthest.load())
            furthest.store(ticks);
    };
    if (own && cropFor(index) < 0) {
        observe(PlayerPresentation::Kind::nothing, index, bufferPtr);
    } else if (shownCenter == lips) {
        stats.heldFrames.fetch_add(1);
        noteOffset(stats.lipsBehindTicks, (bufferPtr - lips) / samplesPerFrame);
        observe(PlayerPresentation::Kind::held, index, bufferPtr, lips);
    } else if (auto it = ready.find(lips); it != ready.end() && (!own || it->second.frameIndex == index)) {
        if (it->second.image.isNull()) {
            observe(PlayerPresentation::Kind::nothing, index, bufferPtr);
        } else {
            present(it->second.image);
            shownCenter = lips;
            noteOffset(stats.lipsBehindTicks, (bufferPtr - lips) / samplesPerFrame);
            noteOffset(stats.lipsAheadTicks, (lips - bufferPtr) / samplesPerFrame);
            if (!runTraced) {
                runTraced = true;
                traceRunStart(it->second);
            }
            stats.speakingFrames.fetch_add(1);
            observe(PlayerPresentation::Kind::speaking, index, bufferPtr, lips);
        }
        // Shown (or failed): not counted among the results that came too late.
        ready.erase(it);
    } else if (cropless.contains(lips)) {
        observe(PlayerPresentation::Kind::nothing, index, bufferPtr);
    } else {
        stats.lateFrames.fetch_add(1);
        // The lips on screen stay those of the frame shown before.
        if (shownCenter)
            noteOffset(stats.lipsBehindTicks, (bufferPtr - *shownCenter) / samplesPerFrame);
        observe(PlayerPresentation::Kind::late, index, bufferPtr);
    }
    bufferPtr += samplesPerFrame;
    wasSpeaking = true;
}

void AvatarPlayer::Impl::traceRunStart(const LipSyncResult& result)
{
    if (!options.runStarted)
        return;
    RunStartTrace trace;
    trace.received = windowReceived;
    trace.windowReady = windowReady;
    trace.queued = result.queued;
    trace.started = result.started;
    trace.finished = result.finished;
    trace.presented = clock->now();
    trace.featuresMs = result.timings.features;
    trace.modelMs = result.timings.model;
    trace.composeMs = result.timings.compose;
    trace.samplePosition = result.samplePosition;
    options.runStarted(trace);
}

void AvatarPlayer::Impl::idleStep(int index)
{
    wasSpeaking = false;
    runTraced = false;
    cadence.clear();
    shownCenter.reset();
    if (index < 0 || index >= frameCount())
        return;
    const QImage image = decoder->take(frameURLs[index]).image;
    if (image.isNull()) {
        stats.idleMisses.fetch_add(1);
        observe(PlayerPresentation::Kind::idleMissing, index);
        return;
    }
    present(image);
    observe(PlayerPresentation::Kind::idle, index);
}

void AvatarPlayer::Impl::afterStep()
{
    // Results no tick shows any more are of no use: the next tick shows its own or a nearer one.
    const int64_t keepFrom = std::min(cadence.shownAt(bufferPtr).value_or(bufferPtr), bufferPtr);
    for (auto it = ready.begin(); it != ready.end() && it->first < keepFrom;) {
        stats.discardedResults.fetch_add(1);
        it = ready.erase(it);
    }
    std::erase_if(planned, [&](int64_t position) { return position < keepFrom; });
    std::erase_if(cropless, [&](int64_t position) { return position < keepFrom; });
    cadence.forgetBefore(bufferPtr);
    buffer.trim(bufferPtr);
    plan();
    prefetch();
}

// The jobs of the next speaking ticks whose audio is in (at least `minimumLookahead`, more
// when a frame's inference spans several ticks, up to two seconds), and the wait for a run's
// first frame. Frames made ahead wait in `ready`, so a frame that takes longer now and then
// (the machine is shared) costs no tick. Where the lanes cannot make a frame every tick, only the
// ticks the cadence picks get one, at the rate the lanes can make (see LipSyncCadence).
void AvatarPlayer::Impl::plan()
{
    if (!lipSync || paused)
        return;
    // A run's first frame is made on the full session (or a lane with its threads), the others on
    // the lanes when there are some: each lane needs a job a frame's time ahead of its tick.
    const int laneCount = int(lipSync->lanes.size());
    const double estimate = lipSync->lanesMakeFirstFrames ? lanes->laneSeconds() : lanes->fullSeconds();
    const double frameSeconds = laneCount > 0 ? std::max(lanes->lanePlanningSeconds(), estimate) : estimate;
    cadence.setRate(LipSyncCadence::rateFor(capacity()));
    stats.plannedRate.store(cadence.rate());
    const int widestGap = int(std::ceil(LipSyncCadence::ticksPerSecond / cadence.rate()));
    const double span = LipSyncLanes::budgetSeconds(frameSeconds) / tickSeconds;
    const int lookahead
        = std::clamp(int(std::ceil(span)) + 2 + std::max(laneCount, 1) * widestGap, minimumLookahead, 50);
    int index = currentFrameIndex;
    int direction = cacheDirection;
    // A run's first frame is shown as soon as it is ready, so its jobs count from then; when a
    // frame takes longer than the clock would wait, holding the idle frame would only put the
    // lips behind the voice: the ticks go on and the first frame that can be made in time shows.
    const bool holds = !wasSpeaking && !runStartPending && !runStartHeld
        && LipSyncLanes::budgetSeconds(estimate) <= std::chrono::duration<double>(startWait()).count();
    // Each run starts with a frame of its own, at its first tick. With no lane beside the full
    // session, the next starts on a lane only once the first is made: where a lane takes longer
    // than a tick and the full session does not bridge to the lanes, the second tick keeps the
    // first frame (40 ms behind the voice) rather than the first and the voice wait for the lane.
    if (!wasSpeaking && !runStartPending && !runStartHeld && buffer.available(bufferPtr) >= samplesRead()) {
        const bool spare = laneCount > 0 && lipSync->lanesBesideFull == 0 && !lipSync->lanesMakeFirstFrames
            && !bridgeSeconds() && LipSyncLanes::budgetSeconds(lanes->lanePlanningSeconds()) > tickSeconds;
        if (!cadence.running() || !cadence.shownAt(bufferPtr) || *cadence.shownAt(bufferPtr) != bufferPtr)
            cadence.restart(bufferPtr, spare ? 2 : 1);
        nextFrameTicks = 1;
        nextFrameEarly = 0;
        for (int k = 1; k <= widestGap + 1; ++k) {
            const int64_t next = bufferPtr + k * samplesPerFrame;
            if (cadence.isCenter(next)) {
                nextFrameEarly = cadence.earlyTicks(next);
                nextFrameTicks = k - nextFrameEarly;
                break;
            }
        }
    }
    // While a run's first frame is awaited, the ticks after it count from its deadline: the
    // clock re-phases to that frame, and jobs due before it would take the lanes ahead of the one
    // frame everything waits for.
    time_point deadline = holds   ? clock->now() + startWait()
        : runStartPending         ? pendingSince + startWait()
        : frameClock->isTicking() ? frameClock->nextDeadline()
                                  : clock->now() + period;
    // A frame is made once the samples it reads are in, ahead of the rest of its window: for
    // speech that arrives just ahead of the voice that is the time a stall can take from a lane.
    // A run's first frame, shown as soon as it is made, waits for its whole window.
    const int64_t reads = samplesRead();
    for (int k = 0; k < lookahead; ++k) {
        const int64_t position = bufferPtr + k * samplesPerFrame;
        const bool center = cadence.isCenter(position);
        const int64_t available = buffer.available(position);
        if (available < reads)
            break;
        const int crop = cropFor(index);
        if (k == 0 && holds && crop >= 0 && !planned.contains(position) && available < windowSamples)
            break;
        if (center && crop < 0)
            cropless.insert(position);
        if (center && crop >= 0 && !planned.contains(position)) {
            LipSyncJob job;
            job.generation = generation;
            job.samplePosition = position;
            job.frameIndex = index;
            job.crop = crop;
            job.frameURL = frameURLs[index];
            job.frame = decoder->take(job.frameURL);
            job.bound = decoder->bound();
            job.faceRect = lipSync->crops[size_t(crop)];
            // Zeros past what is in: the frame does not read them.
            job.audio.assign(size_t(windowSamples), 0.0f);
            buffer.copy(position, std::span<float>(job.audio).first(size_t(std::min(available, windowSamples))));
            job.material = lipSync;
            if (k == 0 && holds) {
                job.leading = true;
                runStartPending = true;
                pendingSince = clock->now();
                std::lock_guard lock(runStartMutex);
                runStart = { pendingSince, std::nullopt, std::nullopt };
            }
            // Due on the first tick that shows it, worth making up to the last.
            job.deadline = deadline - cadence.earlyTicks(position) * period;
            job.expires = deadline + cadence.lateTicks(position) * period;
            job.queued = clock->now();
            planned.insert(position);
            lanes->submit(std::move(job));
        }
        std::tie(index, direction) = stepIndex(index, direction, frameCount());
        deadline += period;
    }
    updateExpectedShow();
}

double AvatarPlayer::Impl::capacity() const
{
    if (!lipSync)
        return 0;
    // What their frames take on average, the slow ones counted as often as they come.
    const size_t laneCount = lipSync->lanes.size();
    const double seconds = laneCount > 0 ? lanes->laneMeanSeconds() : lanes->fullSeconds();
    return seconds > 0 ? double(std::max<size_t>(laneCount, 1)) / seconds : 0;
}

// The idle frames of the next ticks, which planned jobs take too.
void AvatarPlayer::Impl::prefetch()
{
    int index = currentFrameIndex;
    int direction = cacheDirection;
    for (int k = 0; k < prefetchFrames && frameCount() > 0; ++k) {
        if (index >= 0 && index < frameCount())
            decoder->request(frameURLs[index]);
        std::tie(index, direction) = stepIndex(index, direction, frameCount());
    }
}

void AvatarPlayer::Impl::onResult(LipSyncResult result)
{
    const bool leading = result.leading;
    const auto shownAt = takeResult(std::move(result));
    // Where the full session keeps ahead of the ticks it goes on with the frames no lane can make in
    // time until a lane can, for as long as a bridge may last: the frames it makes at a run's start
    // often take longer than its usual time (the run's other work wakes with them), and a bridge cut
    // to the frames planned would leave the next frame to no one.
    if (leading)
        lanes->release(
            shownAt, bridgeSeconds() ? clockDuration(maximumBridgeSeconds) : platform::TickClock::duration {});
    // Each frame made updates what the lanes take.
    updateVoiceDelay();
}

std::optional<AvatarPlayer::Impl::time_point> AvatarPlayer::Impl::takeResult(LipSyncResult result)
{
    if (result.generation != generation)
        return std::nullopt;
    // A frame before the read position is still shown where the next tick shows it (a lower rate).
    if (result.samplePosition < std::min(cadence.shownAt(bufferPtr).value_or(bufferPtr), bufferPtr)) {
        stats.discardedResults.fetch_add(1);
        return std::nullopt;
    }
    if (runStartPending && result.samplePosition == bufferPtr && result.frameIndex == currentFrameIndex && !paused
        && canSpeak()) {
        runStartPending = false;
        ready[result.samplePosition] = std::move(result);
        lastRunStartLead.store(runStartLead());
        const auto showAt = runStartShowTime(clock->now());
        if (showAt > clock->now() && frameClock->isTicking()) {
            // Shown on the tick the clock now falls due at; the lanes start on the next frames.
            runStartHeld = true;
            setRunStartShows(showAt);
            frameClock->rephase(showAt - frameClock->period());
            afterStep();
            return showAt;
        }
        // The run's first frame: shown now, and the cadence starts from here.
        setRunStartShows(clock->now());
        const int index = currentFrameIndex;
        speakingStep(index);
        std::tie(currentFrameIndex, cacheDirection) = stepIndex(currentFrameIndex, cacheDirection, frameCount());
        if (frameClock->isTicking())
            frameClock->rephase(clock->now());
        afterStep();
        return clock->now();
    }
    ready[result.samplePosition] = std::move(result);
    return std::nullopt;
}

// Appends to the buffer, noting when the read position's window became complete.
void AvatarPlayer::Impl::appendSamples(std::span<const float> samples, int64_t zeros, time_point received)
{
    const bool hadWindow = buffer.available(bufferPtr) >= windowSamples;
    largestAppend = std::max(largestAppend, zeros > 0 ? zeros : int64_t(samples.size()));
    const int64_t dropped = zeros > 0 ? buffer.appendZeros(zeros, bufferPtr) : buffer.append(samples, bufferPtr);
    if (!hadWindow && buffer.available(bufferPtr) >= windowSamples) {
        windowReceived = received;
        windowReady = clock->now();
    }
    afterAudio(dropped);
}

void AvatarPlayer::Impl::afterAudio(int64_t dropped)
{
    if (dropped > 0) {
        stats.droppedSamples.fetch_add(dropped);
        if (!dropWarned) {
            dropWarned = true;
            logger.logError(QStringLiteral("Speech buffer full (%1 s ahead of the avatar): dropping samples "
                                           "until the answer ends")
                                .arg(double(buffer.aheadLimit()) / SpeechBuffer::sampleRate));
        }
    }
    plan();
}

void AvatarPlayer::Impl::synchronize(double seconds)
{
    speakingDuration = seconds;
    const int64_t expected = std::llround(seconds * 25);
    const int64_t current = bufferPtr / samplesPerFrame;
    if (std::llabs(expected - current) >= driftLimitFrames) {
        bufferPtr = buffer.clampBackward(expected * samplesPerFrame);
        stats.synchronizations.fetch_add(1);
        logger.logError(QStringLiteral("Synchronized Wav2Lip player. Current frame: %1, expected frame: %2.")
                            .arg(current)
                            .arg(expected));
        invalidate();
        buffer.trim(bufferPtr);
        plan();
    }
    if (options.playbackActivity)
        options.playbackActivity();
}

} // namespace kalvo
