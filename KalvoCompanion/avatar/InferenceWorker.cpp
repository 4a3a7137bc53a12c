#include "KalvoCompanion/avatar/InferenceWorker.h"

#include <algorithm>

namespace kalvo {

namespace {

// Frames the lip-sync model works on, per session: sessions run one call at a time.
std::mutex& predictionMutex()
{
    static std::mutex mutex;
    return mutex;
}

} // namespace

InferenceWorker::InferenceWorker(std::shared_ptr<platform::TickClock> clock, std::function<void(LipSyncResult)> deliver)
    : m_clock(std::move(clock))
    , m_deliver(std::move(deliver))
{
    start("avatar-infer");
}

InferenceWorker::~InferenceWorker()
{
    stop();
}

void InferenceWorker::submit(LipSyncJob job)
{
    {
        std::lock_guard lock(m_mutex);
        if (job.generation != m_generation)
            return;
        m_jobs.push_back(std::move(job));
    }
    m_wake.notify_one();
}

void InferenceWorker::setGeneration(uint64_t generation)
{
    std::lock_guard lock(m_mutex);
    m_generation = generation;
    std::erase_if(m_jobs, [&](const LipSyncJob& job) { return job.generation != generation; });
}

void InferenceWorker::runOneLocked(std::unique_lock<std::mutex>& lock)
{
    if (m_estimate.count() == 0)
        m_estimate = std::chrono::duration<double>(seedSeconds.load());
    std::sort(
        m_jobs.begin(), m_jobs.end(), [](const LipSyncJob& a, const LipSyncJob& b) { return a.deadline < b.deadline; });
    const auto now = m_clock->now();
    const auto budget
        = std::chrono::duration_cast<platform::TickClock::duration>(m_estimate * 1.1) + std::chrono::milliseconds(2);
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
    DecodedFrame frame = job.frame.isNull() ? readFrameImage(job.frameURL, job.bound) : std::move(job.frame);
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

} // namespace kalvo
