#include "KalvoCompanion/avatar/AvatarPlayerImpl.h"

#include "KalvoCompanion/avatar/AudioConstants.h"

#include <algorithm>
#include <cmath>

namespace kalvo {

namespace {

// A tick, for the schedule's figures, which are in seconds.
constexpr double tickSeconds = std::chrono::duration<double>(AvatarPlayer::period).count();

// `seconds` on the player's clock.
platform::TickClock::duration clockDuration(double seconds)
{
    return std::chrono::duration_cast<platform::TickClock::duration>(std::chrono::duration<double>(seconds));
}

} // namespace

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
        if (now - pendingSince < runStartWait)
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
    if (cropFor(index) < 0) {
        observe(PlayerPresentation::Kind::nothing, index, bufferPtr);
    } else if (auto it = ready.find(bufferPtr); it != ready.end() && it->second.frameIndex == index) {
        if (it->second.image.isNull()) {
            observe(PlayerPresentation::Kind::nothing, index, bufferPtr);
        } else {
            present(it->second.image);
            if (!runTraced) {
                runTraced = true;
                traceRunStart(it->second);
            }
            stats.speakingFrames.fetch_add(1);
            observe(PlayerPresentation::Kind::speaking, index, bufferPtr);
        }
        // Shown (or failed): not counted among the results that came too late.
        ready.erase(it);
    } else {
        stats.lateFrames.fetch_add(1);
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
    // Results for windows already passed are of no use.
    for (auto it = ready.begin(); it != ready.end() && it->first < bufferPtr;) {
        stats.discardedResults.fetch_add(1);
        it = ready.erase(it);
    }
    std::erase_if(planned, [&](int64_t position) { return position < bufferPtr; });
    buffer.trim(bufferPtr);
    plan();
    prefetch();
}

// The jobs of the next speaking ticks whose audio is in (at least `minimumLookahead`, more
// when a frame's inference spans several ticks, up to a second), and the wait for a run's
// first frame. Frames made ahead wait in `ready`, so a frame that takes longer now and then
// (the machine is shared) costs no tick.
void AvatarPlayer::Impl::plan()
{
    if (!lipSync || paused)
        return;
    // A run's first frame is made on the full session (or a lane with its threads), the others on
    // the lanes when there are some: each lane needs a job a frame's time ahead of its tick.
    const int laneCount = int(lipSync->lanes.size());
    const double estimate = lipSync->lanesMakeFirstFrames ? lanes->laneSeconds() : lanes->fullSeconds();
    const double frameSeconds = laneCount > 0 ? std::max(lanes->lanePlanningSeconds(), estimate) : estimate;
    const double span = LipSyncLanes::budgetSeconds(frameSeconds) / tickSeconds;
    const int lookahead = std::clamp(int(std::ceil(span)) + 2 + laneCount, minimumLookahead, 25);
    int index = currentFrameIndex;
    int direction = cacheDirection;
    // A run's first frame is shown as soon as it is ready, so its jobs count from then; when a
    // frame takes longer than the clock would wait, holding the idle frame would only put the
    // lips behind the voice: the ticks go on and the first frame that can be made in time shows.
    const bool holds = !wasSpeaking && !runStartPending && !runStartHeld
        && LipSyncLanes::budgetSeconds(estimate) <= std::chrono::duration<double>(runStartWait).count();
    // While a run's first frame is awaited, the ticks after it count from its deadline: the
    // clock re-phases to that frame, and jobs due before it would take the lanes ahead of the one
    // frame everything waits for.
    time_point deadline = holds   ? clock->now() + runStartWait
        : runStartPending         ? pendingSince + runStartWait
        : frameClock->isTicking() ? frameClock->nextDeadline()
                                  : clock->now() + period;
    // A frame is made once the samples it reads are in, ahead of the rest of its window: for
    // speech that arrives just ahead of the voice that is the time a stall can take from a lane.
    // A run's first frame, shown as soon as it is made, waits for its whole window.
    const int64_t reads = samplesRead();
    for (int k = 0; k < lookahead; ++k) {
        const int64_t position = bufferPtr + k * samplesPerFrame;
        const int64_t available = buffer.available(position);
        if (available < reads)
            break;
        const int crop = cropFor(index);
        if (k == 0 && holds && crop >= 0 && !planned.contains(position) && available < windowSamples)
            break;
        if (crop >= 0 && !planned.contains(position)) {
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
            job.deadline = deadline;
            job.queued = clock->now();
            planned.insert(position);
            lanes->submit(std::move(job));
        }
        std::tie(index, direction) = stepIndex(index, direction, frameCount());
        deadline += period;
    }
    updateExpectedShow();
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

// A run's first frame is shown once made, unless the frames after it would then be due sooner
// than the lanes can make them. Their audio comes in step with the voice, a delivery at a time:
// the samples a frame reads are in about as long before its tick as the audio beyond the first
// frame's leads by, less the gap a delivery can leave. Where that is less than a lane takes for a
// frame and one tick more, the cadence starts that much later (at most the run-start wait after
// the window). The tick to spare is for a shared machine, where another process now and then
// takes a core from a lane for a while: with only a frame's time, such a frame comes late.
// Where no lane had a core beside the full session, the frame after it starts only now, on a lane,
// on the full session with the lanes after it, or on the full session for as long as the lanes
// need to catch up (bridgeSeconds), and must be made by its tick: where no way makes it in time,
// the cadence starts that much later too (with a fifth of a tick to spare).
AvatarPlayer::Impl::time_point AvatarPlayer::Impl::runStartShowTime() const
{
    const auto now = clock->now();
    if (!lipSync || lipSync->lanes.empty())
        return now;
    const double laneSeconds = lanes->lanePlanningSeconds();
    if (laneSeconds <= 0)
        return now;
    const double lead = runStartLead();
    const double onLane = LipSyncLanes::budgetSeconds(laneSeconds);
    auto at = pendingSince + clockDuration(onLane + tickSeconds - std::max(lead, 0.0));
    // Lanes beside the full session started on the next frames as this one was made (when their
    // speech was in): the next one shows a tick after this one, by when a lane must have made it.
    if (!ready.contains(bufferPtr + samplesPerFrame))
        at = std::max(at, pendingSince + clockDuration(besideHoldSeconds()));
    if (lipSync->lanesBesideFull == 0 && !ready.contains(bufferPtr + samplesPerFrame)) {
        const double onFull = LipSyncLanes::budgetSeconds(lanes->fullSeconds());
        const double fullThenLane = bridgeSeconds() ? onFull - tickSeconds
                                                    : std::max(onFull - tickSeconds, onFull + onLane - 2 * tickSeconds);
        const double shortBy = std::min(onLane - tickSeconds, fullThenLane);
        if (shortBy + tickSeconds / 5 > 0)
            at = std::max(at, now + clockDuration(shortBy + tickSeconds / 5));
    }
    return std::max(std::min(at, pendingSince + runStartWait), now);
}

std::optional<double> AvatarPlayer::Impl::bridgeSeconds() const
{
    if (!lipSync || lipSync->lanes.empty() || lipSync->lanesBesideFull > 0 || lipSync->lanesMakeFirstFrames)
        return std::nullopt;
    // Each frame the full session makes leaves the next that much more time (the run's first frame
    // is held for the first one's spare, see runStartShowTime).
    const double gain = tickSeconds - LipSyncLanes::budgetSeconds(lanes->fullSeconds());
    if (gain <= 0)
        return std::nullopt;
    // Until a lane can start a frame in time as the lanes judge it (their usual frame time).
    const double onLane = LipSyncLanes::budgetSeconds(lanes->laneSeconds());
    const double frames = std::ceil(std::max(onLane - tickSeconds, 0.0) / gain);
    if (frames * tickSeconds > maximumBridgeSeconds)
        return std::nullopt;
    return (frames + 0.5) * tickSeconds;
}

void AvatarPlayer::Impl::updateExpectedShow()
{
    if (!runStartPending)
        return;
    // A forecast from the warm-up's figure alone is short of a first frame made at a busy moment,
    // by when the frame may no longer show as soon as made but be held for the lanes: until the
    // full session has made a frame here, the voice waits for the frame itself.
    std::optional<time_point> expected;
    if (bridgeSeconds() && lanes->fullMeasured()) {
        // As runStartShowTime holds it once made in its usual time: for the speech's lead, or for
        // the next frame's spare.
        const double onFull = LipSyncLanes::budgetSeconds(lanes->fullSeconds());
        const double onLane = LipSyncLanes::budgetSeconds(lanes->lanePlanningSeconds());
        const double seconds = std::max(
            onFull + std::max(onFull - tickSeconds * 4 / 5, 0.0), onLane + tickSeconds - std::max(runStartLead(), 0.0));
        expected = pendingSince
            + std::min(clockDuration(seconds), std::chrono::duration_cast<platform::TickClock::duration>(runStartWait));
    }
    std::lock_guard lock(runStartMutex);
    if (runStart.began == pendingSince && !runStart.shows)
        runStart.expected = expected;
}

double AvatarPlayer::Impl::besideHoldSeconds() const
{
    if (!lipSync || lipSync->lanesBesideFull == 0)
        return 0;
    return std::max(LipSyncLanes::budgetSeconds(lanes->besidePlanningSeconds()) - tickSeconds, 0.0);
}

double AvatarPlayer::Impl::runStartLead() const
{
    return double(buffer.available(bufferPtr) - samplesRead() - largestAppend) / double(SpeechBuffer::sampleRate);
}

// A run's first lip-synced frame shows once it is made, or later where the lanes need it held
// (runStartShowTime): a voice played as its speech arrives would be heard before the lips move
// whenever that takes longer than the voice's own way to the ear. The voice path starts the run's
// voice that much later instead (see voiceDelay). The figure: the frame made in its budget, held as
// runStartShowTime would hold it with the lead the last run start had (a service delivers an
// answer's speech in much the same steps each time).
void AvatarPlayer::Impl::updateVoiceDelay()
{
    double shown = 0;
    if (lipSync) {
        const bool onLanes = lipSync->lanesMakeFirstFrames && !lipSync->lanes.empty();
        shown = LipSyncLanes::budgetSeconds(onLanes ? lanes->laneSeconds() : lanes->fullSeconds());
        if (const double laneSeconds = lanes->lanePlanningSeconds(); !lipSync->lanes.empty() && laneSeconds > 0) {
            const double held = std::max(
                LipSyncLanes::budgetSeconds(laneSeconds) + tickSeconds - std::max(lastRunStartLead.load(), 0.0),
                besideHoldSeconds());
            shown = std::max(shown, std::min(held, std::chrono::duration<double>(runStartWait).count()));
        }
    }
    lipsAfterSpeechSeconds.store(shown, std::memory_order_relaxed);
}

std::optional<AvatarPlayer::Impl::time_point> AvatarPlayer::Impl::takeResult(LipSyncResult result)
{
    if (result.generation != generation)
        return std::nullopt;
    if (result.samplePosition < bufferPtr) {
        stats.discardedResults.fetch_add(1);
        return std::nullopt;
    }
    if (runStartPending && result.samplePosition == bufferPtr && result.frameIndex == currentFrameIndex && !paused
        && canSpeak()) {
        runStartPending = false;
        ready[result.samplePosition] = std::move(result);
        lastRunStartLead.store(runStartLead());
        const auto showAt = runStartShowTime();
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
