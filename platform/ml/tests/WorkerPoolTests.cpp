/*
 * Checks the worker pool and the pthreadpool functions: the tiles of a job run exactly once, a
 * thread does one run at a time, and waiting costs next to no processor time. Coverage records
 * which elements the tiles touched, and cases() pairs pthreadpool functions with their ranges,
 * tile sizes and a call that reports into a Coverage. A parallel call has to return only when its
 * whole job is done, so the tests read their counters right after it. Job functions are plain
 * function pointers and get their state through the void pointer.
 */
#include "platform/ml/PthreadPool.h"
#include "platform/ml/WorkerPool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include <time.h>
#include <xmmintrin.h>

using namespace platform::ml;

namespace {

// What the tiles a job ran cover: every element of the range must be run once, in tiles that
// start on the tile grid and are cut only at the range's end.
struct Coverage {
    std::array<size_t, 6> range {};
    std::array<size_t, 6> tile {};
    size_t dims = 0;
    // One counter per element in row-major order, atomic because tiles report from several
    // threads. The vector gets its size once, in the constructor, as atomics cannot be moved to a
    // larger buffer.
    std::vector<std::atomic<int>> counts;
    std::atomic<int> badTiles { 0 };
    std::atomic<int> badIds { 0 };

    Coverage(std::vector<size_t> ranges, std::vector<size_t> tiles)
        : dims(ranges.size())
        , counts(std::accumulate(ranges.begin(), ranges.end(), size_t(1), std::multiplies<>()))
    {
        for (size_t d = 0; d < dims; ++d) {
            range[d] = ranges[d];
            tile[d] = tiles[d];
        }
    }

    // Called by the job for one tile: checks the tile's place and size, then counts each element
    // in it. With range 100 and tile 7 the last tile starts at 98 and must have min(7, 100 - 98) =
    // 2 elements.
    void ran(const std::vector<size_t>& start, const std::vector<size_t>& size)
    {
        for (size_t d = 0; d < dims; ++d) {
            if (start[d] % tile[d] != 0 || size[d] != std::min(tile[d], range[d] - start[d]))
                badTiles.fetch_add(1);
        }
        std::vector<size_t> at(start);
        for (;;) {
            size_t flat = 0;
            for (size_t d = 0; d < dims; ++d)
                flat = flat * range[d] + at[d];
            counts[flat].fetch_add(1);
            size_t d = dims;
            // Steps like an odometer, last dimension first: one that reaches the tile's end goes
            // back to its start and carries into the one before. When the first dimension wraps
            // too, the final d-- takes d from 0 to size_t(-1), which marks the end of the tile;
            // after a break d is a valid dimension.
            while (d-- > 0) {
                if (++at[d] < start[d] + size[d])
                    break;
                at[d] = start[d];
            }
            if (d == size_t(-1))
                return;
        }
    }

    bool eachOnce() const
    {
        // A count of 0 is a lost element, 2 or more a repeated one.
        return std::all_of(counts.begin(), counts.end(), [](const std::atomic<int>& c) { return c.load() == 1; });
    }
};

using Variant = std::function<void(pthreadpool_t, Coverage&)>;

struct Case {
    const char* name;
    std::vector<size_t> range;
    // A dimension the function does not tile has tile size 1. Range and tile must agree with the
    // numbers written out again in run.
    std::vector<size_t> tile;
    Variant run;
};

// Each function over ranges that its tiles do not divide.
std::vector<Case> cases()
{
    using V = std::vector<size_t>;
    return {
        { "1d", V { 37 }, V { 1 },
            [](pthreadpool_t p, Coverage& c) {
                pthreadpool_parallelize_1d(
                    p, [](void* x, size_t i) { static_cast<Coverage*>(x)->ran({ i }, { 1 }); }, &c, 37, 0);
            } },
        { "1d_with_uarch", V { 29 }, V { 1 },
            [](pthreadpool_t p, Coverage& c) {
                pthreadpool_parallelize_1d_with_uarch(
                    p,
                    [](void* x, uint32_t id, size_t i) {
                        // The id has to be the default index 3, which the call passes just before
                        // the maximum of 5.
                        static_cast<Coverage*>(x)->badIds.fetch_add(id != 3);
                        static_cast<Coverage*>(x)->ran({ i }, { 1 });
                    },
                    &c, 3, 5, 29, 0);
            } },
        { "1d_tile_1d", V { 100 }, V { 7 },
            [](pthreadpool_t p, Coverage& c) {
                pthreadpool_parallelize_1d_tile_1d(
                    p, [](void* x, size_t i, size_t n) { static_cast<Coverage*>(x)->ran({ i }, { n }); }, &c, 100, 7,
                    0);
            } },
        { "2d_tile_1d", V { 5, 23 }, V { 1, 4 },
            [](pthreadpool_t p, Coverage& c) {
                // Only the last dimension is tiled: 23 splits into five tiles of 4 and one of 3.
                pthreadpool_parallelize_2d_tile_1d(
                    p,
                    [](void* x, size_t i, size_t j, size_t nj) {
                        static_cast<Coverage*>(x)->ran({ i, j }, { 1, nj });
                    },
                    &c, 5, 23, 4, 0);
            } },
        { "2d_tile_2d_with_uarch", V { 11, 13 }, V { 3, 5 },
            [](pthreadpool_t p, Coverage& c) {
                // Neither 11 by 3 nor 13 by 5 divides evenly, so the corner tile is cut in both
                // directions, to 2 x 3.
                pthreadpool_parallelize_2d_tile_2d_with_uarch(
                    p,
                    [](void* x, uint32_t id, size_t i, size_t j, size_t ni, size_t nj) {
                        static_cast<Coverage*>(x)->badIds.fetch_add(id != 0);
                        static_cast<Coverage*>(x)->ran({ i, j }, { ni, nj });
                    },
                    &c, 0, 2, 11, 13, 3, 5, 0);
            } },
        { "3d_tile_2d", V { 3, 9, 10 }, V { 1, 2, 4 },
            [](pthreadpool_t p, Coverage& c) {
                pthreadpool_parallelize_3d_tile_2d(
                    p,
                    [](void* x, size_t i, size_t j, size_t k, size_t nj, size_t nk) {
                        static_cast<Coverage*>(x)->ran({ i, j, k }, { 1, nj, nk });
                    },
                    &c, 3, 9, 10, 2, 4, 0);
            } },
        { "4d", V { 2, 3, 4, 5 }, V { 1, 1, 1, 1 },
            [](pthreadpool_t p, Coverage& c) {
                pthreadpool_parallelize_4d(
                    p,
                    [](void* x, size_t i, size_t j, size_t k, size_t l) {
                        static_cast<Coverage*>(x)->ran({ i, j, k, l }, { 1, 1, 1, 1 });
                    },
                    &c, 2, 3, 4, 5, 0);
            } },
        { "5d_tile_2d", V { 2, 2, 3, 7, 6 }, V { 1, 1, 1, 3, 4 },
            [](pthreadpool_t p, Coverage& c) {
                pthreadpool_parallelize_5d_tile_2d(
                    p,
                    [](void* x, size_t i, size_t j, size_t k, size_t l, size_t m, size_t nl, size_t nm) {
                        static_cast<Coverage*>(x)->ran({ i, j, k, l, m }, { 1, 1, 1, nl, nm });
                    },
                    &c, 2, 2, 3, 7, 6, 3, 4, 0);
            } },
        { "6d_tile_2d", V { 2, 1, 2, 3, 5, 9 }, V { 1, 1, 1, 1, 2, 8 },
            [](pthreadpool_t p, Coverage& c) {
                pthreadpool_parallelize_6d_tile_2d(
                    p,
                    [](void* x, size_t i, size_t j, size_t k, size_t l, size_t m, size_t n, size_t nm, size_t nn) {
                        static_cast<Coverage*>(x)->ran({ i, j, k, l, m, n }, { 1, 1, 1, 1, nm, nn });
                    },
                    &c, 2, 1, 2, 3, 5, 9, 2, 8, 0);
            } },
        // The older name, which XNNPACK no longer calls but the library still offers.
        { "compute_3d_tiled", V { 5, 6, 7 }, V { 2, 4, 3 },
            [](pthreadpool_t p, Coverage& c) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
                // All three dimensions are tiled here, into 3 * 2 * 3 = 18 tiles, and the call
                // takes no flags.
                pthreadpool_compute_3d_tiled(
                    p,
                    [](void* x, size_t i, size_t j, size_t k, size_t ni, size_t nj, size_t nk) {
                        static_cast<Coverage*>(x)->ran({ i, j, k }, { ni, nj, nk });
                    },
                    &c, 5, 6, 7, 2, 4, 3);
#pragma GCC diagnostic pop
            } },
    };
}

struct PoolDeleter {
    // A unique_ptr skips its deleter for null, so the round without a pool does not get here.
    void operator()(pthreadpool_t pool) const { pthreadpool_destroy(pool); }
};
using Pool = std::unique_ptr<pthreadpool, PoolDeleter>;

// Adds up the processor time of all threads in the process, so a spinning thread shows up and a
// sleeping one does not.
double processCpuMs()
{
    timespec t {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

} // namespace

TEST(WorkerPool, EveryTileOfEveryShapeRunsOnceOnAnyPool)
{
    ASSERT_TRUE(pthreadPoolIsOurs()) << "the test's pthreadpool functions are not the ones XNNPACK would call";
    for (const size_t threads : { size_t(0), size_t(1), size_t(2), size_t(4) }) {
        // Zero stands for a null pool, which has to do the same work and report one thread.
        Pool pool(threads == 0 ? nullptr : pthreadpool_create(threads));
        EXPECT_EQ(pthreadpool_get_threads_count(pool.get()), std::max<size_t>(threads, 1));
        for (const auto& c : cases()) {
            SCOPED_TRACE(testing::Message() << c.name << " on " << threads << " threads");
            // Many times over: a job handed out while the last one's runs are still being
            // counted must neither lose nor repeat a tile.
            for (int repeat = 0; repeat < 50; ++repeat) {
                // New counters for each repeat; otherwise the second run would count its elements
                // twice.
                Coverage coverage(c.range, c.tile);
                c.run(pool.get(), coverage);
                ASSERT_TRUE(coverage.eachOnce());
                ASSERT_EQ(coverage.badTiles.load(), 0);
                ASSERT_EQ(coverage.badIds.load(), 0);
            }
        }
        // A range of zero runs nothing.
        pthreadpool_parallelize_2d(
            pool.get(), [](void*, size_t, size_t) { FAIL(); }, nullptr, 4, 0, 0);
    }
}

TEST(WorkerPool, EachThreadRunsOneRunAtATimeAndTheCallerIsThreadZero)
{
    WorkerPool pool(4);
    struct State {
        std::array<std::atomic<int>, 4> busy {};
        std::atomic<int> overlaps { 0 };
        std::atomic<int> callerNotZero { 0 };
        std::thread::id caller = std::this_thread::get_id();
    } state;
    for (int job = 0; job < 200; ++job) {
        pool.run(
            257,
            [](void* context, size_t thread, size_t begin, size_t end) {
                auto& s = *static_cast<State*>(context);
                ASSERT_LT(thread, 4u);
                ASSERT_LT(begin, end);
                // fetch_add returns the old value: anything but 0 means another run with this
                // thread number has not finished yet.
                s.overlaps.fetch_add(s.busy[thread].fetch_add(1) != 0);
                // The two sides differ in both wrong cases: the caller under another number, and a
                // worker under number 0.
                s.callerNotZero.fetch_add((thread == 0) != (std::this_thread::get_id() == s.caller));
                s.busy[thread].fetch_sub(1);
            },
            &state);
    }
    EXPECT_EQ(state.overlaps.load(), 0);
    EXPECT_EQ(state.callerNotZero.load(), 0);
}

// A thread that loses its core for a long while, as beside busy programs, holds back only the run
// it took: the others do the rest of the job meanwhile, and nobody spins while waiting for it.
TEST(WorkerPool, AStalledThreadHoldsBackOnlyItsRunAndNothingSpinsMeanwhile)
{
    WorkerPool pool(4);
    struct State {
        std::atomic<bool> stalled { false };
        // 99 is no thread number, so the check after the job fails if no worker took part, before
        // the value is used as an index into items.
        std::atomic<size_t> stalledThread { 99 };
        std::array<std::atomic<size_t>, 4> items {};
    } state;
    const double cpuBefore = processCpuMs();
    const auto start = std::chrono::steady_clock::now();
    pool.run(
        640,
        [](void* context, size_t thread, size_t begin, size_t end) {
            auto& s = *static_cast<State*>(context);
            // exchange lets exactly one worker in, since only the first call gets false back. The
            // thread number is tested first, so the caller cannot use up the flag.
            if (thread != 0 && !s.stalled.exchange(true)) {
                s.stalledThread = thread;
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
            } else {
                // Without this pause the other threads could finish the job before a worker has
                // woken up to be the stalled one. The 63 remaining runs take about 63 / 3 = 21 ms
                // on three threads, far less than the stall.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            s.items[thread].fetch_add(end - begin);
        },
        &state);
    const auto took = std::chrono::steady_clock::now() - start;
    const double cpu = processCpuMs() - cpuBefore;
    // The job must not return before the stalled run is done, so it lasts at least as long as the
    // stall.
    EXPECT_GE(took, std::chrono::milliseconds(300));
    ASSERT_LT(state.stalledThread.load(), 4u);
    // 640 items in 64 runs of 10: the stalled thread did its one run.
    EXPECT_EQ(state.items[state.stalledThread].load(), 10u);
    EXPECT_EQ(std::accumulate(state.items.begin(), state.items.end(), size_t(0),
                  [](size_t sum, const std::atomic<size_t>& n) { return sum + n.load(); }),
        640u);
    // A single thread spinning through the stall would use well over 200 ms.
    EXPECT_LT(cpu, 30) << "the threads spun while one of them was stalled";

    // Idle, after the job, the threads sleep.
    const double idleBefore = processCpuMs();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_LT(processCpuMs() - idleBefore, 5);
}

TEST(WorkerPool, DenormalsAreFlushedOnlyWhileAJobAsksForIt)
{
    Pool pool(pthreadpool_create(3));
    // The job without flushing comes second, on the same pool, so it would see bits left behind by
    // the first.
    for (const bool flush : { true, false }) {
        std::atomic<int> wrong { 0 };
        const unsigned before = _mm_getcsr();
        struct Context {
            std::atomic<int>* wrong;
            bool flush;
        } context { &wrong, flush };
        pthreadpool_parallelize_1d(
            pool.get(),
            [](void* x, size_t) {
                auto& c = *static_cast<Context*>(x);
                // 0x8040 is flush-to-zero (0x8000) together with denormals-are-zero (0x40) in the
                // MXCSR register, which each thread has for itself. The count goes up when both
                // bits are set without being asked for, or not both when they were.
                c.wrong->fetch_add(((_mm_getcsr() & 0x8040) == 0x8040) != c.flush);
                // The pause gives the other threads time to wake and take items, or the caller
                // might do all 64 alone.
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            },
            &context, 64, flush ? PTHREADPOOL_FLAG_DISABLE_DENORMALS : 0);
        EXPECT_EQ(wrong.load(), 0) << flush;
        // The caller works on the job as thread zero, so its own register has to be put back
        // afterwards.
        EXPECT_EQ(_mm_getcsr(), before);
    }
}
