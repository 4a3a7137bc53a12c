#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::ml {

// The threads an XNNPACK runtime splits its layers over (XNNPACK reaches them through the
// pthreadpool functions, PthreadPool.cpp). Built for a desktop whose cores other programs share:
//
// - Items are taken in runs, a run at a time, by whichever thread is free, not split evenly among
//   the threads beforehand: a thread that has lost its core holds back at most the run it took,
//   and the others do the rest of the layer meanwhile.
// - A thread with nothing to do spins for a few tens of microseconds (the gap between two layers
//   of a frame) and then sleeps in the kernel until it is woken; the caller waiting for the last
//   runs of a job does the same. Nothing spins for long while another thread of the pool waits
//   for a core.
//
// The calling thread takes part as thread 0; a pool of n threads starts n - 1 of its own.
// Jobs are run one at a time: callers on several threads take turns.
class WorkerPool {
public:
    // What a job runs: items [begin, end) on `thread` (0 .. threads() - 1, one run at a time on
    // each thread).
    using Body = void (*)(void* context, size_t thread, size_t begin, size_t end);

    // `threads`: at least 1, the caller included.
    explicit WorkerPool(size_t threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    size_t threads() const { return m_workers.size() + 1; }

    // Runs `body` over items [0, items) and returns once every item has run. `disableDenormals`:
    // each thread flushes denormal floats to zero while it runs the job. `sleepAfter`: the pool's
    // threads sleep as soon as the job is done rather than spin for the next.
    void run(size_t items, Body body, void* context, bool disableDenormals = false, bool sleepAfter = false);

    // Runs `body` over items [0, items) on the calling thread alone.
    static void runOnCaller(size_t items, Body body, void* context, bool disableDenormals = false);

    // Jobs run on the threads of some pool of this process so far: tells whether a library's
    // calls reach these pools.
    static uint64_t jobsInProcess();

private:
    struct Job {
        Body body = nullptr;
        void* context = nullptr;
        size_t items = 0;
        bool disableDenormals = false;
        bool sleepAfter = false;
    };

    void work(size_t thread);
    // Takes and runs runs of the job announced in m_claims until none is left; returns whether
    // the job it took part in wants the threads asleep once done.
    bool takeRuns(size_t thread);
    void waitUntilDone();

    std::mutex m_callers;
    // The job being run: written only while no run of the previous one can still be taken.
    Job m_job;
    // (job number << 32) | (next run << 16) | runs: a thread takes a run by moving the next run on.
    alignas(64) std::atomic<uint64_t> m_claims { 0 };
    // Runs of the current job not yet done; the caller sleeps on it.
    alignas(64) std::atomic<uint32_t> m_pending { 0 };
    std::atomic<uint32_t> m_callerAsleep { 0 };
    // The number of the last job announced; the pool's threads sleep on it.
    alignas(64) std::atomic<uint32_t> m_announced { 0 };
    std::atomic<uint32_t> m_asleep { 0 };
    std::atomic<bool> m_stopping { false };
    uint32_t m_jobNumber = 0;
    std::vector<std::thread> m_workers;
};

} // namespace platform::ml
