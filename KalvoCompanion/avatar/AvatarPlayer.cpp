#include "KalvoCompanion/avatar/AvatarPlayer.h"

#include "KalvoCompanion/avatar/AvatarPlayerImpl.h"

#include <algorithm>
#include <cmath>

namespace kalvo {

AvatarPlayer::AvatarPlayer(Options options)
    : d(std::make_unique<Impl>(std::move(options)))
{
}

AvatarPlayer::~AvatarPlayer() = default;

std::pair<int, int> AvatarPlayer::stepIndex(int index, int direction, int count)
{
    // Standing on the last frame while moving forward (the start of a two-frame loop) turns
    // round first, so the end frame is not shown twice in a row.
    if (direction > 0 && count > 1 && index >= count - 1)
        direction = -1;
    index += direction;
    if (index < 1)
        return { 0, 1 };
    if (index >= count - 1)
        return { count - 1, -1 };
    return { index, direction };
}

void AvatarPlayer::setFrames(QStringList frameURLs, QString folder)
{
    d->frameClock->post([impl = d.get(), urls = std::move(frameURLs), folder = std::move(folder)]() mutable {
        impl->frameURLs = std::move(urls);
        impl->framesFolder = std::move(folder);
        impl->decoder->clear();
        // Crops of other frames would paste another face's mouth into these.
        if (impl->lipSync && impl->lipSync->folder != impl->framesFolder)
            impl->lipSync.reset();
        impl->invalidate();
        impl->showFirstFrame();
        impl->prefetch();
    });
}

void AvatarPlayer::setPaused(bool paused)
{
    d->frameClock->post([impl = d.get(), paused] {
        if (impl->paused == paused)
            return;
        impl->paused = paused;
        if (paused) {
            impl->frameClock->stopTicks();
            // Planned frames would be shown late after the pause: plan again on resuming.
            impl->invalidate();
        } else {
            const std::string refused
                = impl->frameClock->startTicks(period, [impl](int64_t skipped) { impl->tick(skipped); });
            // Once a process: where it is refused it is refused each time alike.
            static std::atomic<bool> told { false };
            if (!refused.empty() && !told.exchange(true))
                impl->logger.logInfo(
                    QStringLiteral("Avatar frames are timed at an ordinary priority (real-time refused: %1): on a "
                                   "busy machine a frame may now and then come late")
                        .arg(QString::fromStdString(refused)));
            impl->plan();
            impl->prefetch();
        }
    });
}

void AvatarPlayer::setLipSync(std::shared_ptr<const LipSyncMaterial> material)
{
    d->frameClock->post([impl = d.get(), material = std::move(material)]() mutable {
        if (material && !impl->framesFolder.isEmpty() && material->folder != impl->framesFolder)
            material.reset();
        if (material) {
            impl->lanes->seed(material->secondsPerFrame, material->laneSecondsPerFrame);
            impl->lanes->prepare(material);
        }
        impl->lipSync = std::move(material);
        impl->invalidate();
        impl->updateVoiceDelay();
        impl->plan();
    });
}

void AvatarPlayer::appendAudio(std::span<const float> samples)
{
    d->frameClock->post([impl = d.get(), samples = std::vector<float>(samples.begin(), samples.end()),
                            received = d->clock->now()] { impl->appendSamples(samples, 0, received); });
}

void AvatarPlayer::appendSilence()
{
    d->frameClock->post(
        [impl = d.get(), received = d->clock->now()] { impl->appendSamples({}, silenceSamples, received); });
}

void AvatarPlayer::stopSpeaking()
{
    d->frameClock->post([impl = d.get()] {
        impl->buffer.clear();
        impl->bufferPtr = 0;
        impl->speakingDuration = 0;
        impl->dropWarned = false;
        impl->largestAppend = 0;
        impl->invalidate();
    });
}

void AvatarPlayer::playedDurationChanged(double seconds)
{
    d->frameClock->post([impl = d.get(), seconds] { impl->synchronize(seconds); });
}

std::chrono::milliseconds AvatarPlayer::voiceDelay(
    std::chrono::milliseconds voiceLatency, std::chrono::milliseconds heldFor) const
{
    using std::chrono::milliseconds;
    const double predicted = d->lipsAfterSpeechSeconds.load(std::memory_order_relaxed);
    if (predicted <= 0)
        return milliseconds(0); // no lips to wait for
    const auto now = d->clock->now();
    const auto arrived = now - heldFor;
    const auto left = std::chrono::milliseconds(d->voiceCapMs.load()) - heldFor;
    if (left <= milliseconds(0))
        return milliseconds(0);
    auto until = [&](Impl::time_point lipsAt) {
        const auto wait = std::chrono::ceil<milliseconds>(lipsAt - voiceLatency - now);
        return std::clamp(wait, milliseconds(0), left);
    };
    const auto run = d->runStartTimes();
    if (run.began && *run.began >= arrived) {
        // This speech's run has started: its first frame shows at a known time, or is on its way.
        // Only once made is it known whether it shows at once or is held for the lanes (by the
        // time it took): the voice waits for it, a step at a time, but starts at once where it
        // shows as soon as it is made and is expected in less than the voice's latency.
        if (run.shows)
            return until(*run.shows);
        return std::min(run.expected ? until(*run.expected) : left, std::min(voiceDelayStep, left));
    }
    // Its run has not started yet. The player takes the speech moments after the voice path: for
    // those moments a step, to see it start. A run that does not start then shows its first frame
    // on the clock's cadence instead, about the expected time after the speech.
    if (heldFor < 4 * voiceDelayStep)
        return std::min(voiceDelayStep, left);
    return until(
        arrived + std::chrono::duration_cast<Impl::time_point::duration>(std::chrono::duration<double>(predicted)));
}

AvatarPlayer::Stats AvatarPlayer::stats() const
{
    Stats s;
    s.ticks = d->stats.ticks.load();
    s.speakingFrames = d->stats.speakingFrames.load();
    s.heldFrames = d->stats.heldFrames.load();
    s.lipsBehindTicks = d->stats.lipsBehindTicks.load();
    s.lipsAheadTicks = d->stats.lipsAheadTicks.load();
    s.plannedRate = d->stats.plannedRate.load();
    s.lateFrames = d->stats.lateFrames.load();
    s.idleMisses = d->stats.idleMisses.load();
    s.skippedJobs = d->lanes->skipped();
    s.discardedResults = d->stats.discardedResults.load();
    s.droppedSamples = d->stats.droppedSamples.load();
    s.skippedTicks = d->frameClock->skippedTicks();
    s.synchronizations = d->stats.synchronizations.load();
    return s;
}

AvatarPlayer::State AvatarPlayer::state() const
{
    State s;
    d->frameClock->runAndWait([&] {
        s.currentFrameIndex = d->currentFrameIndex;
        s.cacheDirection = d->cacheDirection;
        s.frameCount = d->frameCount();
        s.bufferPtr = d->bufferPtr;
        s.bufferBegin = d->buffer.begin();
        s.bufferEnd = d->buffer.end();
        s.bufferBytes = d->buffer.capacityBytes();
        s.speakingDuration = d->speakingDuration;
        s.paused = d->paused;
        s.hasLipSync = bool(d->lipSync);
        s.generation = d->generation;
    });
    return s;
}

void AvatarPlayer::settle() const
{
    // Work hops between the three threads; three quiet rounds in a row mean it is done.
    for (int quiet = 0, rounds = 0; quiet < 3 && rounds < 1000; ++rounds) {
        const int64_t before = d->stats.ticks.load();
        d->frameClock->runAndWait([] {});
        d->lanes->waitIdle();
        d->decoder->waitIdle();
        d->frameClock->runAndWait([] {});
        quiet = d->stats.ticks.load() == before ? quiet + 1 : 0;
    }
}

} // namespace kalvo
