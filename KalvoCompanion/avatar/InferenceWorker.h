#pragma once

#include "KalvoCompanion/avatar/LipSyncJob.h"
#include "KalvoCompanion/avatar/PlayerWorker.h"
#include "platform/core/TickClock.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

namespace kalvo {

// Runs lip-sync jobs on its own thread, earliest tick first, skipping those it can no longer
// finish in time. Results go to `deliver` on that thread; those of an older generation do not.
class InferenceWorker : public PlayerWorker {
public:
    InferenceWorker(std::shared_ptr<platform::TickClock> clock, std::function<void(LipSyncResult)> deliver);
    ~InferenceWorker() override;

    // Any thread. A job of another generation than the current one is dropped.
    void submit(LipSyncJob job);
    // Jobs of older generations are dropped, queued or not yet delivered.
    void setGeneration(uint64_t generation);

    std::atomic<int64_t> skipped { 0 };
    // Seconds a frame takes, on the player's clock, and the first guess before one has run.
    std::atomic<double> estimateSeconds { 0 };
    std::atomic<double> seedSeconds { 0 };

protected:
    bool hasWorkLocked() const override { return !m_jobs.empty(); }
    void runOneLocked(std::unique_lock<std::mutex>& lock) override;

private:
    std::shared_ptr<platform::TickClock> m_clock;
    std::function<void(LipSyncResult)> m_deliver;
    std::vector<LipSyncJob> m_jobs;
    uint64_t m_generation = 0;
    std::chrono::duration<double> m_estimate { 0 };
    std::deque<double> m_recent; // seconds of the last frames made
};

} // namespace kalvo
