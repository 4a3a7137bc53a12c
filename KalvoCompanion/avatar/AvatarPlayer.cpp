#include "KalvoCompanion/avatar/AvatarPlayer.h"

#include "KalvoCompanion/avatar/Wav2LipInference.h"
#include "platform/core/Logger.h"

#include <QImageReader>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

#include <pthread.h>

namespace kalvo {

using Clock = platform::TickClock;
using time_point = platform::TickClock::time_point;

namespace {

// Frames the lip-sync model works on, per session: sessions run one call at a time.
std::mutex& predictionMutex()
{
    static std::mutex mutex;
    return mutex;
}

// A frame image as decoded, and the size of the file's picture (face rectangles are in its pixels).
struct DecodedFrame {
    QImage image;
    QSize sourceSize;
    bool isNull() const { return image.isNull(); }
};

DecodedFrame readImage(const QString& url, QSize bound = {})
{
    QImageReader reader(url);
    reader.setAutoTransform(false);
    const QSize size = reader.size();
    // Decode no larger than needed to cover the view (JPEG decodes at 1/2, 1/4, 1/8 cheaply).
    if (bound.isValid() && !bound.isEmpty() && size.width() > 2 * bound.width() && size.height() > 2 * bound.height())
        reader.setScaledSize(size.scaled(bound, Qt::KeepAspectRatioByExpanding));
    QImage image = reader.read();
    if (image.isNull())
        return {};
    if (image.format() != QImage::Format_RGB32 && image.format() != QImage::Format_ARGB32
        && image.format() != QImage::Format_ARGB32_Premultiplied)
        image = image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    const QSize source = size.isValid() ? size : image.size();
    return { std::move(image), source };
}

// A face rectangle of the file's picture in the pixels of a frame decoded at another size.
QRectF rectInDecoded(const QRectF& rect, const DecodedFrame& frame)
{
    if (frame.sourceSize == frame.image.size() || frame.sourceSize.isEmpty())
        return rect;
    const double sx = double(frame.image.width()) / frame.sourceSize.width();
    const double sy = double(frame.image.height()) / frame.sourceSize.height();
    return QRectF(rect.x() * sx, rect.y() * sy, rect.width() * sx, rect.height() * sy);
}

// A few decoded images by file, least recently used first out.
class ImageLru {
public:
    explicit ImageLru(size_t capacity)
        : m_capacity(capacity)
    {
    }
    DecodedFrame find(const QString& key)
    {
        for (auto it = m_items.begin(); it != m_items.end(); ++it) {
            if (it->first == key) {
                m_items.splice(m_items.begin(), m_items, it);
                return m_items.front().second;
            }
        }
        return {};
    }
    bool contains(const QString& key) const
    {
        return std::any_of(m_items.begin(), m_items.end(), [&](const auto& item) { return item.first == key; });
    }
    void insert(const QString& key, DecodedFrame image)
    {
        m_items.emplace_front(key, std::move(image));
        while (m_items.size() > m_capacity)
            m_items.pop_back();
    }
    void clear() { m_items.clear(); }

private:
    size_t m_capacity;
    std::list<std::pair<QString, DecodedFrame>> m_items;
};

// Base of the two helper threads: a queue, a named thread and a way to wait until it is idle.
class Worker {
public:
    virtual ~Worker() = default;

    void waitIdle()
    {
        std::unique_lock lock(m_mutex);
        m_idle.wait(lock, [&] { return m_stopping || (!m_busy && !hasWorkLocked()); });
    }

    // Joins the thread; queued work stays unrun.
    void shutdown() { stop(); }

protected:
    void start(const char* name)
    {
        m_thread = std::thread([this, name] {
            pthread_setname_np(pthread_self(), name);
            std::unique_lock lock(m_mutex);
            while (!m_stopping) {
                if (!hasWorkLocked()) {
                    m_idle.notify_all();
                    m_wake.wait(lock);
                    continue;
                }
                m_busy = true;
                runOneLocked(lock);
                m_busy = false;
            }
            m_idle.notify_all();
        });
    }
    void stop()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }
    virtual bool hasWorkLocked() const = 0;
    // Called with the lock held; may release it while working.
    virtual void runOneLocked(std::unique_lock<std::mutex>& lock) = 0;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    bool m_busy = false;
    bool m_stopping = false;
    std::thread m_thread;
};

struct LipSyncJob {
    uint64_t generation = 0;
    int64_t samplePosition = 0;
    int frameIndex = 0;
    int crop = 0;
    QString frameURL;
    // The frame as the idle loop decoded it when the job was planned; decoded by the inference
    // thread at `bound` when null.
    DecodedFrame frame;
    QSize bound;
    QRectF faceRect;
    std::vector<float> audio;
    time_point deadline;
    time_point queued;
    std::shared_ptr<Wav2LipInference> inference;
};

struct LipSyncResult {
    uint64_t generation = 0;
    int64_t samplePosition = 0;
    int frameIndex = 0;
    QImage image; // null: the frame failed
    // For the run-start trace.
    time_point queued, started, finished;
    PredictionTimings timings;
};

// Runs lip-sync jobs, earliest tick first, skipping those it can no longer finish in time.
class InferenceWorker : public Worker {
public:
    InferenceWorker(std::shared_ptr<platform::TickClock> clock, std::function<void(LipSyncResult)> deliver)
        : m_clock(std::move(clock))
        , m_deliver(std::move(deliver))
    {
        start("avatar-infer");
    }
    ~InferenceWorker() override { stop(); }

    void submit(LipSyncJob job)
    {
        {
            std::lock_guard lock(m_mutex);
            if (job.generation != m_generation)
                return;
            m_jobs.push_back(std::move(job));
        }
        m_wake.notify_one();
    }
    // Jobs of older generations are dropped, queued or not yet delivered.
    void setGeneration(uint64_t generation)
    {
        std::lock_guard lock(m_mutex);
        m_generation = generation;
        std::erase_if(m_jobs, [&](const LipSyncJob& job) { return job.generation != generation; });
    }

    std::atomic<int64_t> skipped { 0 };
    // Seconds a frame takes, on the player's clock, and the first guess before one has run.
    std::atomic<double> estimateSeconds { 0 };
    std::atomic<double> seedSeconds { 0 };

protected:
    bool hasWorkLocked() const override { return !m_jobs.empty(); }
    void runOneLocked(std::unique_lock<std::mutex>& lock) override
    {
        if (m_estimate.count() == 0)
            m_estimate = std::chrono::duration<double>(seedSeconds.load());
        std::sort(m_jobs.begin(), m_jobs.end(),
            [](const LipSyncJob& a, const LipSyncJob& b) { return a.deadline < b.deadline; });
        const auto now = m_clock->now();
        const auto budget = std::chrono::duration_cast<platform::TickClock::duration>(m_estimate * 1.1)
            + std::chrono::milliseconds(2);
        auto it = m_jobs.begin();
        while (it != m_jobs.end() && it->deadline - now < budget)
            ++it;
        // None can be met: the furthest one runs all the same, so the estimate follows a
        // model that got faster and the clock learns to plan further ahead.
        if (it == m_jobs.end())
            --it;
        skipped.fetch_add(it - m_jobs.begin());
        m_jobs.erase(m_jobs.begin(), it);
        if (m_jobs.empty())
            return;
        LipSyncJob job = std::move(m_jobs.front());
        m_jobs.erase(m_jobs.begin());
        lock.unlock();

        // Measured on the player's clock, the one the deadlines are on.
        const auto started = m_clock->now();
        LipSyncResult result { job.generation, job.samplePosition, job.frameIndex, {}, job.queued, started, {}, {} };
        // The face goes into the frame at the size the view shows it, as idle frames are shown:
        // decoding, blending and painting a full-resolution frame would cost more than the model.
        DecodedFrame frame = job.frame.isNull() ? readImage(job.frameURL, job.bound) : std::move(job.frame);
        if (!frame.isNull() && job.inference) {
            std::lock_guard predicting(predictionMutex());
            auto composed
                = job.inference->predictFrame(job.audio, frame.image, rectInDecoded(job.faceRect, frame), job.crop);
            if (composed.ok())
                result.image = std::move(composed.value());
            result.timings = job.inference->lastTimings();
        }
        result.finished = m_clock->now();
        m_recent.push_back(std::chrono::duration<double>(result.finished - started).count());
        if (m_recent.size() > 8)
            m_recent.pop_front();
        // The median of the last frames: one frame slowed by a busy moment must not make the
        // next jobs look hopeless (they would be skipped though they could be made), while a
        // machine that stays busy moves it within four frames.
        std::vector<double> sorted(m_recent.begin(), m_recent.end());
        std::nth_element(sorted.begin(), sorted.begin() + long(sorted.size() / 2), sorted.end());
        m_estimate = std::chrono::duration<double>(sorted[sorted.size() / 2]);
        estimateSeconds.store(m_estimate.count());

        bool current;
        {
            std::lock_guard relock(m_mutex);
            current = job.generation == m_generation;
        }
        if (current)
            m_deliver(std::move(result));
        lock.lock();
    }

private:
    std::shared_ptr<platform::TickClock> m_clock;
    std::function<void(LipSyncResult)> m_deliver;
    std::vector<LipSyncJob> m_jobs;
    uint64_t m_generation = 0;
    std::chrono::duration<double> m_estimate { 0 };
    std::deque<double> m_recent; // seconds of the last frames made
};

// Decodes the idle frames the clock will show next.
class FrameDecoder : public Worker {
public:
    explicit FrameDecoder(std::function<QSize()> targetSize)
        : m_targetSize(std::move(targetSize))
    {
        start("avatar-decode");
    }
    ~FrameDecoder() override { stop(); }

    void request(const QString& url)
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_images.contains(url) || std::find(m_wanted.begin(), m_wanted.end(), url) != m_wanted.end())
                return;
            m_wanted.push_back(url);
        }
        m_wake.notify_one();
    }
    DecodedFrame take(const QString& url)
    {
        std::lock_guard lock(m_mutex);
        return m_images.find(url);
    }
    // Decodes at once on the caller's thread (the first frame of new frames).
    QImage load(const QString& url)
    {
        DecodedFrame image = take(url);
        if (!image.isNull())
            return image.image;
        image = readImage(url, bound());
        if (!image.isNull()) {
            std::lock_guard lock(m_mutex);
            m_images.insert(url, image);
        }
        return image.image;
    }
    QSize bound() const { return m_targetSize ? m_targetSize() : QSize(); }
    void clear()
    {
        std::lock_guard lock(m_mutex);
        m_wanted.clear();
        m_images.clear();
    }

protected:
    bool hasWorkLocked() const override { return !m_wanted.empty(); }
    void runOneLocked(std::unique_lock<std::mutex>& lock) override
    {
        const QString url = m_wanted.front();
        m_wanted.pop_front();
        lock.unlock();
        DecodedFrame image = readImage(url, bound());
        lock.lock();
        if (!image.isNull())
            m_images.insert(url, std::move(image));
    }

private:
    std::function<QSize()> m_targetSize;
    std::deque<QString> m_wanted;
    // The frames prefetched ahead and a few shown last (a back-and-forth loop comes back to them).
    ImageLru m_images { 12 };
};

} // namespace

struct AvatarPlayer::Impl {
    static constexpr int prefetchFrames = 8;
    explicit Impl(Options opts)
        : options(std::move(opts))
        , clock(options.clock ? options.clock : platform::TickClock::system())
        , buffer(options.behindLimit, options.aheadLimit)
    {
        decoder = std::make_unique<FrameDecoder>(options.targetSize);
        inference = std::make_unique<InferenceWorker>(clock, [this](LipSyncResult result) {
            frameClock->post([this, result = std::move(result)]() mutable { onResult(std::move(result)); });
        });
        frameClock = std::make_unique<FrameClock>("avatar-clock", clock);
    }
    ~Impl()
    {
        // The inference thread stops first (its results are posted to the clock), then the clock
        // (its tasks call both workers, which take work without running it once stopped).
        inference->setGeneration(UINT64_MAX);
        inference->shutdown();
        // Stopped before it is let go of: a task running now may still reach the clock.
        frameClock->stop();
        frameClock.reset();
        inference.reset();
        decoder.reset();
    }

    // Everything below runs on the clock thread.
    void present(const QImage& image)
    {
        if (options.present && !image.isNull())
            options.present(image);
    }
    void observe(PlayerPresentation::Kind kind, int index, int64_t position = -1)
    {
        if (options.observe)
            options.observe(PlayerPresentation { kind, index, position });
    }
    int frameCount() const { return int(frameURLs.size()); }
    int cropFor(int index) const
    {
        if (!lipSync || index < 0 || index >= frameCount() || index >= int(lipSync->cropForFrame.size()))
            return -1;
        const int crop = lipSync->cropForFrame[size_t(index)];
        return crop >= 0 && crop < int(lipSync->crops.size()) ? crop : -1;
    }
    bool canSpeak() const { return lipSync && !lipSync->crops.empty() && buffer.available(bufferPtr) >= windowSamples; }

    // Queued jobs and results no longer match the frames, the position or the material.
    void invalidate()
    {
        ++generation;
        inference->setGeneration(generation);
        planned.clear();
        ready.clear();
        runStartPending = false;
        wasSpeaking = false;
        runTraced = false;
    }

    void showFirstFrame()
    {
        if (!frameURLs.isEmpty()) {
            present(decoder->load(frameURLs.first()));
            observe(PlayerPresentation::Kind::first, 0);
        }
        currentFrameIndex = 1;
        cacheDirection = 1;
    }

    void tick(int64_t skipped)
    {
        if (paused)
            return;
        stats.ticks.fetch_add(1);
        const auto now = clock->now();
        if (runStartPending) {
            // The run's first frame is on its way: hold the idle frame briefly rather than
            // start the answer with a late frame.
            if (now - pendingSince < runStartWait)
                return;
            runStartPending = false;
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

    void speakingStep(int index)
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

    void traceRunStart(const LipSyncResult& result)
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

    void idleStep(int index)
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

    void afterStep()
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
    void plan()
    {
        if (!lipSync || paused)
            return;
        const double estimate = std::max(inference->estimateSeconds.load(), inference->seedSeconds.load());
        const double span = (estimate * 1.1 + 0.002) / std::chrono::duration<double>(period).count();
        const int lookahead = std::clamp(int(std::ceil(span)) + 2, minimumLookahead, 25);
        int index = currentFrameIndex;
        int direction = cacheDirection;
        // A run's first frame is shown as soon as it is ready, so its jobs count from then; when a
        // frame takes longer than the clock would wait, holding the idle frame would only put the
        // lips behind the voice: the ticks go on and the first frame that can be made in time shows.
        const bool holds = !wasSpeaking && !runStartPending
            && estimate * 1.1 + 0.002 <= std::chrono::duration<double>(runStartWait).count();
        // While a run's first frame is awaited, the ticks after it count from its deadline: the
        // clock re-phases to that frame, and jobs due before it would take the inference thread
        // ahead of the one frame everything waits for.
        time_point deadline = holds   ? clock->now() + runStartWait
            : runStartPending         ? pendingSince + runStartWait
            : frameClock->isTicking() ? frameClock->nextDeadline()
                                      : clock->now() + period;
        for (int k = 0; k < lookahead; ++k) {
            const int64_t position = bufferPtr + k * samplesPerFrame;
            if (buffer.available(position) < windowSamples)
                break;
            const int crop = cropFor(index);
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
                job.audio.resize(size_t(windowSamples));
                buffer.copy(position, job.audio);
                job.inference = lipSync->inference;
                if (k == 0 && holds) {
                    runStartPending = true;
                    pendingSince = clock->now();
                }
                job.deadline = deadline;
                job.queued = clock->now();
                planned.insert(position);
                inference->submit(std::move(job));
            }
            std::tie(index, direction) = stepIndex(index, direction, frameCount());
            deadline += period;
        }
    }

    // The idle frames of the next ticks, which planned jobs take too.
    void prefetch()
    {
        int index = currentFrameIndex;
        int direction = cacheDirection;
        for (int k = 0; k < prefetchFrames && frameCount() > 0; ++k) {
            if (index >= 0 && index < frameCount())
                decoder->request(frameURLs[index]);
            std::tie(index, direction) = stepIndex(index, direction, frameCount());
        }
    }

    void onResult(LipSyncResult result)
    {
        if (result.generation != generation)
            return;
        if (result.samplePosition < bufferPtr) {
            stats.discardedResults.fetch_add(1);
            return;
        }
        if (runStartPending && result.samplePosition == bufferPtr && result.frameIndex == currentFrameIndex && !paused
            && canSpeak()) {
            // The run's first frame: shown now, and the cadence starts from here.
            runStartPending = false;
            ready[result.samplePosition] = std::move(result);
            const int index = currentFrameIndex;
            speakingStep(index);
            std::tie(currentFrameIndex, cacheDirection) = stepIndex(currentFrameIndex, cacheDirection, frameCount());
            if (frameClock->isTicking())
                frameClock->rephase(clock->now());
            afterStep();
            return;
        }
        ready[result.samplePosition] = std::move(result);
    }

    // Appends to the buffer, noting when the read position's window became complete.
    void appendSamples(std::span<const float> samples, int64_t zeros, time_point received)
    {
        const bool hadWindow = buffer.available(bufferPtr) >= windowSamples;
        const int64_t dropped = zeros > 0 ? buffer.appendZeros(zeros, bufferPtr) : buffer.append(samples, bufferPtr);
        if (!hadWindow && buffer.available(bufferPtr) >= windowSamples) {
            windowReceived = received;
            windowReady = clock->now();
        }
        afterAudio(dropped);
    }

    void afterAudio(int64_t dropped)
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

    void synchronize(double seconds)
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

    Options options;
    std::shared_ptr<platform::TickClock> clock;
    platform::Logger logger { "AvatarPlayerView" };
    std::unique_ptr<FrameDecoder> decoder;
    std::unique_ptr<InferenceWorker> inference;
    std::unique_ptr<FrameClock> frameClock;

    struct Counters {
        std::atomic<int64_t> ticks { 0 }, speakingFrames { 0 }, lateFrames { 0 }, idleMisses { 0 },
            discardedResults { 0 }, droppedSamples { 0 }, synchronizations { 0 };
    } stats;

    // Clock thread state.
    QStringList frameURLs;
    QString framesFolder;
    int currentFrameIndex = 0;
    int cacheDirection = 1;
    std::shared_ptr<const LipSyncMaterial> lipSync;
    SpeechBuffer buffer;
    int64_t bufferPtr = 0;
    double speakingDuration = 0;
    bool paused = true;
    uint64_t generation = 0;
    std::set<int64_t> planned;
    std::map<int64_t, LipSyncResult> ready;
    bool wasSpeaking = false;
    bool runStartPending = false;
    time_point pendingSince {};
    bool runTraced = false;
    time_point windowReceived {};
    time_point windowReady {};
    bool dropWarned = false;
};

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
            impl->frameClock->startTicks(period, [impl](int64_t skipped) { impl->tick(skipped); });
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
        if (material && material->secondsPerFrame > 0 && impl->inference->estimateSeconds.load() == 0)
            impl->inference->seedSeconds.store(material->secondsPerFrame);
        impl->lipSync = std::move(material);
        impl->invalidate();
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
        impl->invalidate();
    });
}

void AvatarPlayer::playedDurationChanged(double seconds)
{
    d->frameClock->post([impl = d.get(), seconds] { impl->synchronize(seconds); });
}

AvatarPlayer::Stats AvatarPlayer::stats() const
{
    Stats s;
    s.ticks = d->stats.ticks.load();
    s.speakingFrames = d->stats.speakingFrames.load();
    s.lateFrames = d->stats.lateFrames.load();
    s.idleMisses = d->stats.idleMisses.load();
    s.skippedJobs = d->inference->skipped.load();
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
        d->inference->waitIdle();
        d->decoder->waitIdle();
        d->frameClock->runAndWait([] {});
        quiet = d->stats.ticks.load() == before ? quiet + 1 : 0;
    }
}

} // namespace kalvo
