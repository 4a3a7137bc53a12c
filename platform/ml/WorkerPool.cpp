#include "platform/ml/WorkerPool.h"

#include <algorithm>
#include <chrono>
#include <climits>

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace platform::ml {

namespace {

// Runs a job is cut into per thread: small enough that a thread which loses its core in the
// middle of one holds back a sixteenth of its share, large enough that taking them costs little.
constexpr uint32_t runsPerThread = 16;
constexpr uint32_t maxRuns = 0xffff;
// How long a thread spins for the next job, or the caller for the job's last runs, before it
// sleeps: about the gap between two layers of a frame, so a frame's layers follow one another
// without a wake-up each, and nothing spins for longer while the thread it waits for has no core.
constexpr auto spinTime = std::chrono::microseconds(50);

std::atomic<uint64_t> jobs { 0 };

uint32_t* word(std::atomic<uint32_t>& value)
{
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
    return reinterpret_cast<uint32_t*>(&value);
}

void futexWait(std::atomic<uint32_t>& value, uint32_t expected)
{
    syscall(SYS_futex, word(value), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futexWake(std::atomic<uint32_t>& value, int count)
{
    syscall(SYS_futex, word(value), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

void relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
}

// Spins until done() or the spin time is over; returns done().
template <class Done> bool spinUntil(Done done)
{
    if (done())
        return true;
    const auto until = std::chrono::steady_clock::now() + spinTime;
    for (;;) {
        for (int i = 0; i < 32; ++i) {
            relax();
            if (done())
                return true;
        }
        if (std::chrono::steady_clock::now() >= until)
            return done();
    }
}

// Flushes denormal floats to zero (and reads them as zero) on this thread while it is on.
class Denormals {
public:
    void flush(bool on)
    {
#if defined(__SSE__)
        if (on == m_flushing)
            return;
        if (on) {
            m_saved = _mm_getcsr();
            _mm_setcsr(m_saved | 0x8040);
        } else {
            _mm_setcsr(m_saved);
        }
        m_flushing = on;
#else
        (void)on;
#endif
    }
    ~Denormals()
    {
        flush(false);
    }

private:
    bool m_flushing = false;
    unsigned m_saved = 0;
};

} // namespace

WorkerPool::WorkerPool(size_t threads)
{
    const size_t workers = std::max<size_t>(threads, 1) - 1;
    m_workers.reserve(workers);
    for (size_t i = 0; i < workers; ++i) {
        m_workers.emplace_back([this, i] { work(i + 1); });
        pthread_setname_np(m_workers.back().native_handle(), "ml-pool");
    }
}

WorkerPool::~WorkerPool()
{
    m_stopping.store(true, std::memory_order_seq_cst);
    m_announced.fetch_add(1, std::memory_order_seq_cst);
    futexWake(m_announced, INT_MAX);
    for (auto& worker : m_workers)
        worker.join();
}

uint64_t WorkerPool::jobsInProcess()
{
    return jobs.load(std::memory_order_relaxed);
}

void WorkerPool::run(size_t items, Body body, void* context, bool disableDenormals, bool sleepAfter)
{
    if (items == 0)
        return;
    std::lock_guard lock(m_callers);
    jobs.fetch_add(1, std::memory_order_relaxed);
    if (m_workers.empty() || items == 1) {
        runOnCaller(items, body, context, disableDenormals);
        return;
    }
    const auto runs = uint32_t(std::min<size_t>({ items, threads() * runsPerThread, maxRuns }));
    m_job = Job { body, context, items, disableDenormals, sleepAfter };
    m_pending.store(runs, std::memory_order_relaxed);
    const uint32_t number = ++m_jobNumber;
    m_claims.store((uint64_t(number) << 32) | runs, std::memory_order_release);
    m_announced.store(number, std::memory_order_seq_cst);
    if (m_asleep.load(std::memory_order_seq_cst) > 0)
        futexWake(m_announced, int(std::min<size_t>(runs - 1, INT_MAX)));
    takeRuns(0);
    waitUntilDone();
}

void WorkerPool::runOnCaller(size_t items, Body body, void* context, bool disableDenormals)
{
    Denormals denormals;
    denormals.flush(disableDenormals);
    if (items > 0)
        body(context, 0, 0, items);
}

bool WorkerPool::takeRuns(size_t thread)
{
    Denormals denormals;
    bool sleepAfter = false;
    uint64_t claims = m_claims.load(std::memory_order_acquire);
    for (;;) {
        const auto next = uint32_t(claims >> 16) & 0xffff;
        const auto runs = uint32_t(claims) & 0xffff;
        if (next >= runs)
            return sleepAfter;
        if (!m_claims.compare_exchange_weak(
                claims, claims + (uint64_t(1) << 16), std::memory_order_acq_rel, std::memory_order_acquire))
            continue;
        // The job stays as it is until this run is done: the caller waits for it.
        const Job& job = m_job;
        denormals.flush(job.disableDenormals);
        const auto begin = size_t((unsigned __int128)job.items * next / runs);
        const auto end = size_t((unsigned __int128)job.items * (next + 1) / runs);
        if (begin < end)
            job.body(job.context, thread, begin, end);
        sleepAfter = job.sleepAfter;
        if (m_pending.fetch_sub(1, std::memory_order_acq_rel) == 1
            && m_callerAsleep.load(std::memory_order_seq_cst) != 0)
            futexWake(m_pending, 1);
        claims = m_claims.load(std::memory_order_acquire);
    }
}

void WorkerPool::waitUntilDone()
{
    if (spinUntil([this] { return m_pending.load(std::memory_order_acquire) == 0; }))
        return;
    while (m_pending.load(std::memory_order_acquire) != 0) {
        m_callerAsleep.store(1, std::memory_order_seq_cst);
        const uint32_t pending = m_pending.load(std::memory_order_seq_cst);
        if (pending != 0)
            futexWait(m_pending, pending);
        m_callerAsleep.store(0, std::memory_order_relaxed);
    }
}

void WorkerPool::work(size_t thread)
{
    uint32_t seen = 0;
    bool sleepNow = false;
    for (;;) {
        const auto announced = [this, &seen] { return m_announced.load(std::memory_order_acquire) != seen; };
        if (sleepNow || !spinUntil(announced)) {
            while (!announced()) {
                m_asleep.fetch_add(1, std::memory_order_seq_cst);
                if (m_announced.load(std::memory_order_seq_cst) == seen)
                    futexWait(m_announced, seen);
                m_asleep.fetch_sub(1, std::memory_order_relaxed);
            }
        }
        if (m_stopping.load(std::memory_order_acquire))
            return;
        seen = m_announced.load(std::memory_order_acquire);
        sleepNow = takeRuns(thread);
    }
}

} // namespace platform::ml
