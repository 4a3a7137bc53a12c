#include "KalvoCompanion/avatar/LipSyncLanes.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include <pthread.h>

namespace kalvo {

namespace {

// How long before its deadline a frame taking `seconds` must start.
platform::TickClock::duration budget(double seconds)
{
    return std::chrono::duration_cast<platform::TickClock::duration>(
        std::chrono::duration<double>(LipSyncLanes::budgetSeconds(seconds)));
}

size_t lanesOf(const LipSyncJob& job)
{
    return job.material ? job.material->lanes.size() : 0;
}

} // namespace

double LipSyncLanes::Estimate::measured() const
{
    if (recent.empty())
        return 0;
    // The median of the last eight frames: one frame slowed by a busy moment must not make the
    // next jobs look hopeless (they would be skipped though they could be made), while a machine
    // that stays busy moves it within four frames.
    std::vector<double> sorted(recent.end() - long(std::min<size_t>(recent.size(), 8)), recent.end());
    std::nth_element(sorted.begin(), sorted.begin() + long(sorted.size() / 2), sorted.end());
    return sorted[sorted.size() / 2];
}

double LipSyncLanes::Estimate::mean() const
{
    if (recent.empty())
        return 0;
    double sum = 0;
    for (const double seconds : recent)
        sum += seconds;
    return sum / double(recent.size());
}

double LipSyncLanes::Estimate::tail() const
{
    if (recent.empty())
        return 0;
    std::vector<double> sorted(recent.begin(), recent.end());
    std::sort(sorted.begin(), sorted.end());
    return sorted[sorted.size() - std::min<size_t>(2, sorted.size())];
}

void LipSyncLanes::Estimate::add(double seconds)
{
    recent.push_back(seconds);
    if (recent.size() > 16)
        recent.pop_front();
}

LipSyncLanes::LipSyncLanes(std::shared_ptr<platform::TickClock> clock, std::function<void(LipSyncResult)> deliver)
    : m_clock(std::move(clock))
    , m_deliver(std::move(deliver))
{
}

LipSyncLanes::~LipSyncLanes()
{
    shutdown();
}

void LipSyncLanes::startThreadsLocked(size_t count)
{
    // One thread per lane; the first also makes the frames of a material without lanes.
    while (m_threads.size() < std::max<size_t>(1, count))
        m_threads.emplace_back([this, thread = m_threads.size()] { run(thread); });
}

void LipSyncLanes::prepare(std::shared_ptr<const LipSyncMaterial> material)
{
    if (!material)
        return;
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping)
            return;
        const size_t threads = std::max<size_t>(1, material->lanes.size());
        startThreadsLocked(threads);
        m_warm.resize(std::max(m_warm.size(), threads));
        std::fill_n(m_warm.begin(), threads, material);
    }
    m_wake.notify_all();
}

void LipSyncLanes::warm(size_t thread, const LipSyncMaterial& material, bool fullSession)
{
    if (thread < material.lanes.size())
        material.lanes[thread]->warmSteps();
    if (fullSession && material.inference)
        material.inference->warmSteps();
}

void LipSyncLanes::submit(LipSyncJob job)
{
    bool wake = false;
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping || job.generation != m_generation)
            return;
        startThreadsLocked(lanesOf(job));
        m_jobs.push_back(std::move(job));
        // Nothing starts beside a frame on its way to the screen, nor beside one on the full
        // session but on the cores its threads leave: waking the threads would only take turns
        // from the frame's own.
        wake = !m_held && (!m_fullRunning || m_beside < m_besideAllowed);
    }
    if (wake)
        m_wake.notify_all();
}

void LipSyncLanes::setGeneration(uint64_t generation)
{
    {
        std::lock_guard lock(m_mutex);
        m_generation = generation;
        m_madeTwice.clear();
        m_held = false;
        m_fullUntil = time_point::max();
        m_bridging = false;
        std::erase_if(m_jobs, [&](const LipSyncJob& job) { return job.generation != generation; });
    }
    m_wake.notify_all();
    m_idle.notify_all();
}

void LipSyncLanes::release(std::optional<time_point> shownAt, time_point::duration bridge)
{
    {
        std::lock_guard lock(m_mutex);
        // Jobs queued since were planned from the clock's new cadence; nothing ran meanwhile, so
        // the earlier ones are still first.
        if (m_held && shownAt && *shownAt < m_heldDeadline) {
            const auto sooner = m_heldDeadline - *shownAt;
            for (size_t k = 0; k < std::min(m_heldQueued, m_jobs.size()); ++k) {
                m_jobs[k].deadline -= sooner;
                m_jobs[k].expires -= sooner;
            }
        }
        if (m_held) {
            m_fullUntil = shownAt.value_or(m_clock->now()) + std::max(laneBudgetLocked(), bridge);
            m_bridging = bridge > laneBudgetLocked();
        }
        m_held = false;
    }
    m_wake.notify_all();
}

void LipSyncLanes::waitIdle()
{
    std::unique_lock lock(m_mutex);
    m_idle.wait(lock, [&] {
        return m_stopping
            || (m_busy == 0 && m_jobs.empty() && std::ranges::none_of(m_warm, [](const auto& m) { return bool(m); }));
    });
}

void LipSyncLanes::shutdown()
{
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        threads.swap(m_threads);
    }
    m_wake.notify_all();
    m_idle.notify_all();
    for (auto& thread : threads)
        thread.join();
}

void LipSyncLanes::seed(double fullSeconds, double laneSeconds)
{
    std::lock_guard lock(m_mutex);
    if (fullSeconds > 0 && m_full.recent.empty())
        m_full.seed = fullSeconds;
    if (laneSeconds > 0 && m_lane.recent.empty())
        m_lane.seed = laneSeconds;
}

double LipSyncLanes::fullSeconds() const
{
    std::lock_guard lock(m_mutex);
    return plannedLocked(m_full);
}

bool LipSyncLanes::fullMeasured() const
{
    std::lock_guard lock(m_mutex);
    return !m_full.recent.empty();
}

double LipSyncLanes::laneSeconds() const
{
    std::lock_guard lock(m_mutex);
    return plannedLocked(m_lane);
}

double LipSyncLanes::laneMeanSeconds() const
{
    std::lock_guard lock(m_mutex);
    const double mean = m_lane.recent.empty() ? seededLocked(m_lane) : m_lane.mean();
    return m_lane.recent.size() >= settledFrames ? mean : std::max(mean, seededLocked(m_lane));
}

double LipSyncLanes::lanePlanningSeconds() const
{
    std::lock_guard lock(m_mutex);
    return lanePlanningLocked();
}

double LipSyncLanes::lanePlanningLocked() const
{
    const double typical = plannedLocked(m_lane);
    if (!m_lane.recent.empty())
        return std::max(typical, m_lane.tail());
    const double fullSeed = seededLocked(m_full);
    if (m_full.recent.empty() || fullSeed <= 0)
        return typical;
    return typical * std::max(1.0, m_full.recent.back() / fullSeed);
}

double LipSyncLanes::besidePlanningSeconds() const
{
    std::lock_guard lock(m_mutex);
    const double seconds = lanePlanningLocked();
    return m_lane.recent.empty() ? std::max(seconds, figureLocked(m_lane) * firstRunBesideStretch) : seconds;
}

double LipSyncLanes::seededLocked(const Estimate& estimate) const
{
    return estimate.seed > 0 ? estimate.seed + m_overhead.measured() : 0;
}

double LipSyncLanes::figureLocked(const Estimate& estimate) const
{
    return estimate.recent.empty() ? seededLocked(estimate) : estimate.measured();
}

double LipSyncLanes::plannedLocked(const Estimate& estimate) const
{
    // A frame or two say little more than the warm-up did; from a few on, what they take is the
    // figure, faster than the warm-up or slower: a warm-up taken at a busy moment (the program's own
    // start, say) would otherwise keep every estimate that slow for good.
    // The full session makes only the first frames of answers (and the frames bridging to the
    // lanes): once it has made one, its warm-up's figure counts for no more than `seedOverMeasured`
    // times what the frames made take, or a warm-up taken at a busy moment would hold the voice of
    // the session's first answers for it. The lanes make many frames an answer, and settle in it.
    const double figure = figureLocked(estimate);
    if (estimate.recent.size() >= settledFrames)
        return figure;
    const double seeded = seededLocked(estimate);
    if (&estimate == &m_full && !estimate.recent.empty())
        return std::max(figure, std::min(seeded, figure * seedOverMeasured));
    return std::max(figure, seeded);
}

LipSyncLanes::time_point::duration LipSyncLanes::laneBudgetLocked() const
{
    return budget(figureLocked(m_lane));
}

LipSyncLanes::Route LipSyncLanes::chooseLocked(size_t thread)
{
    if (m_held || m_jobs.empty() || (m_fullRunning && m_beside >= m_besideAllowed))
        return Route::none;
    std::sort(
        m_jobs.begin(), m_jobs.end(), [](const LipSyncJob& a, const LipSyncJob& b) { return a.deadline < b.deadline; });
    const auto now = m_clock->now();
    // Measured, else the warm-up's figure and the rest of a frame.
    const auto fullBudget = budget(figureLocked(m_full));
    const auto laneBudget = laneBudgetLocked();
    // A frame still worth making: by the last tick that shows it.
    auto onLane = [&](const LipSyncJob& job) { return lanesOf(job) > 0 && job.expires - now >= laneBudget; };
    // Beside the full session, on the cores its threads leave, a lane starts on the earliest frame
    // when it can make it in time (typically the frames after a run's first one while that is
    // made); nothing is given up meanwhile.
    if (m_fullRunning) {
        const LipSyncJob& job = m_jobs.front();
        return !job.leading && thread < lanesOf(job) && onLane(job) ? Route::lane : Route::none;
    }
    auto onFull = [&](const LipSyncJob& job) { return job.expires - now >= fullBudget; };
    auto it
        = std::find_if(m_jobs.begin(), m_jobs.end(), [&](const LipSyncJob& job) { return onLane(job) || onFull(job); });
    // None can be met: the furthest one runs all the same, so the estimate follows a model that
    // got faster and the clock learns to plan further ahead.
    if (it == m_jobs.end())
        --it;
    m_skipped.fetch_add(it - m_jobs.begin());
    m_jobs.erase(m_jobs.begin(), it);

    // The earliest job goes first: nothing starts while it waits for its route.
    for (;;) {
        const LipSyncJob& job = m_jobs.front();
        const size_t lanes = lanesOf(job);
        const bool lane = thread < lanes;
        // Lanes with the full session's threads make every frame, side by side.
        if (lanes > 0 && job.material->lanesMakeFirstFrames)
            return lane ? Route::lane : Route::none;
        if (lanes == 0 || job.leading)
            return m_busy == 0 ? Route::full : Route::none;
        // A frame a lane can make in time goes to a lane, however soon it is due. The full session's
        // threads wait for each other at every layer: while another process has one of the cores a
        // frame there takes several ticks, and no lane starts beside it.
        if (onLane(job))
            return lane ? Route::lane : Route::none;
        // Only while the lanes get under way after a run's first frame does a frame that only the full
        // session can still make in time go to it, once every lane is idle (else it is given up rather
        // than leave the lanes idle until then). Later in a run the lanes fall behind only on a busy
        // machine, where the full session takes longer still: the frame is given up, or made on a
        // lane all the same when it is the last one queued.
        const bool starting = job.deadline < m_fullUntil;
        if (starting && m_busy == 0)
            return Route::full;
        if (m_jobs.size() == 1)
            return !starting && lane ? Route::lane : Route::none;
        m_skipped.fetch_add(1);
        m_jobs.erase(m_jobs.begin());
    }
}

LipSyncResult LipSyncLanes::make(LipSyncJob& job, Route route, size_t thread)
{
    // Measured on the player's clock, the one the deadlines are on.
    const auto started = m_clock->now();
    LipSyncResult result { job.generation, job.samplePosition, job.frameIndex, {}, job.leading, job.queued, started, {},
        {} };
    // The face goes into the frame at the size the view shows it, as idle frames are shown:
    // decoding, blending and painting a full-resolution frame would cost more than the model.
    DecodedFrame frame = job.frame.isNull() ? readFrameImage(job.frameURL, job.bound) : std::move(job.frame);
    Wav2LipInference* inference = nullptr;
    if (job.material)
        inference = route == Route::lane ? job.material->lanes[thread].get() : job.material->inference.get();
    if (!frame.isNull() && inference) {
        auto composed = inference->predictFrame(job.audio, frame.image, rectInDecoded(job.faceRect, frame), job.crop);
        if (composed.ok())
            result.image = std::move(composed.value());
        result.timings = inference->lastTimings();
    }
    result.finished = m_clock->now();
    return result;
}

std::vector<uint64_t> LipSyncLanes::claimCpus(const LipSyncJob& job, Route route, size_t thread)
{
    if (route != Route::full || !job.material || !job.material->inference) {
        m_cpus.claim(thread);
        return { thread };
    }
    // The threads of the full session's pool are owners past those of the lanes' threads; one
    // frame at a time runs there.
    constexpr uint64_t poolOwners = uint64_t(1) << 32;
    std::mutex mutex;
    std::vector<uint64_t> owners;
    job.material->inference->session().onEachThread([&](size_t index) {
        const uint64_t owner = index == 0 ? thread : poolOwners + index;
        m_cpus.claim(owner);
        std::lock_guard lock(mutex);
        owners.push_back(owner);
    });
    return owners;
}

std::optional<LipSyncJob> LipSyncLanes::hedgeLocked(size_t thread, std::optional<time_point>& lookAgain)
{
    if (m_held || m_fullRunning)
        return std::nullopt;
    const auto now = m_clock->now();
    // A lane's usual time for a frame, from its warm-up and its frames made; none while unknown.
    const double usual = plannedLocked(m_lane);
    if (usual <= 0)
        return std::nullopt;
    const auto typical = std::chrono::duration_cast<time_point::duration>(std::chrono::duration<double>(usual * 1.1));
    const auto laneBudget = laneBudgetLocked();
    for (auto& [other, running] : m_running) {
        if (running.hedged || running.job.generation != m_generation || thread >= lanesOf(running.job))
            continue;
        // From when the lane making it has taken a tenth more than its usual time, while a lane can
        // still make it.
        const auto from = running.started + typical;
        const auto until = running.job.expires - laneBudget;
        if (from > until || now > until)
            continue;
        if (now < from) {
            lookAgain = std::min(lookAgain.value_or(from), from);
            continue;
        }
        running.hedged = true;
        return running.job;
    }
    return std::nullopt;
}

void LipSyncLanes::run(size_t thread)
{
    const std::string name = thread == 0 ? std::string("avatar-infer") : "avatar-lane" + std::to_string(thread);
    pthread_setname_np(pthread_self(), name.c_str());
    std::unique_lock lock(m_mutex);
    while (!m_stopping) {
        if (thread < m_warm.size() && m_warm[thread]) {
            const auto material = std::exchange(m_warm[thread], nullptr);
            // The full session's steps are taken here only while no frame is made there, and none
            // starts meanwhile (it waits for every thread to be idle).
            const bool fullSession = thread == 0 && !m_fullRunning;
            ++m_busy;
            lock.unlock();
            warm(thread, *material, fullSession);
            lock.lock();
            --m_busy;
            m_wake.notify_all();
            continue;
        }
        Route route = chooseLocked(thread);
        std::optional<time_point> lookAgain;
        std::optional<LipSyncJob> hedge = route == Route::none ? hedgeLocked(thread, lookAgain) : std::nullopt;
        if (route == Route::none && !hedge) {
            if (m_busy == 0 && m_jobs.empty())
                m_idle.notify_all();
            if (lookAgain)
                m_clock->waitUntil(lock, m_wake, *lookAgain);
            else
                m_wake.wait(lock);
            continue;
        }
        if (hedge)
            route = Route::lane;
        LipSyncJob job = hedge ? std::move(*hedge) : std::move(m_jobs.front());
        if (!hedge)
            m_jobs.erase(m_jobs.begin());
        // Another lane may make a lane's frame again should this one take too long (see hedgeLocked).
        const bool tracked = route == Route::lane && !job.leading;
        if (tracked)
            m_running[thread] = Running { job, m_clock->now(), hedge.has_value() };
        ++m_busy;
        const bool beside = route == Route::lane && m_fullRunning;
        if (route == Route::full) {
            m_fullRunning = true;
            m_besideAllowed = job.material ? job.material->lanesBesideFull : 0;
        } else if (m_fullUntil == time_point::max() || m_bridging) {
            // The lanes are under way: only frames due within a lane's frame time of now may still go
            // to the full session.
            m_fullUntil = std::min(m_fullUntil, m_clock->now() + laneBudgetLocked());
            m_bridging = false;
        }
        m_beside += beside;
        const bool wakeBeside = route == Route::full && m_besideAllowed > 0;
        lock.unlock();
        if (wakeBeside)
            m_wake.notify_all();

        const std::vector<uint64_t> owners = claimCpus(job, route, thread);
        LipSyncResult result = make(job, route, thread);
        for (const uint64_t owner : owners)
            m_cpus.release(owner);

        lock.lock();
        const double seconds = std::chrono::duration<double>(result.finished - result.started).count();
        (route == Route::full ? m_full : m_lane).add(seconds);
        m_overhead.add(std::max(seconds - result.timings.model / 1000, 0.0));
        bool current = job.generation == m_generation;
        if (tracked) {
            // Of a frame made twice, the first made is delivered.
            if (m_running[thread].hedged && !m_madeTwice.insert({ job.generation, job.samplePosition }).second) {
                m_madeTwice.erase({ job.generation, job.samplePosition });
                current = false;
            }
            m_running.erase(thread);
        }
        // Until the clock has shown it or set its time (see release): on a machine with few cores
        // the lanes would take the core it needs.
        if (current && job.leading) {
            m_held = true;
            m_heldDeadline = job.deadline;
            m_heldQueued = m_jobs.size();
        }
        lock.unlock();
        if (current)
            m_deliver(std::move(result));
        lock.lock();
        --m_busy;
        m_beside -= beside;
        if (route == Route::full)
            m_fullRunning = false;
        m_wake.notify_all();
        if (m_busy == 0 && m_jobs.empty())
            m_idle.notify_all();
    }
    m_idle.notify_all();
}

} // namespace kalvo
