// The pthreadpool functions XNNPACK calls, on the program's own WorkerPool.
//
// Debian's pthreadpool splits a job evenly among its threads and has each spin for its next job
// up to a million rounds: beside other programs on the same cores a layer ends when the thread
// that got least CPU does, and the others burn their turns waiting for it. These definitions take
// its place in every process of ours. Each executable exports them (the link option in
// platform/ml/CMakeLists.txt), and the libraries we build export them too, so the dynamic loader
// binds XNNPACK's calls to them before it looks in pthreadpool's own library, which XNNPACK still
// loads. xnnpack::poolServesXnnpack() checks that at run time.
//
// A job of n dimensions is a list of items, one per tile, in row-major order; the pool hands
// runs of consecutive items to its threads. A null pool, or one of a single thread, runs the job
// on the calling thread.
#include "platform/ml/PthreadPool.h"

#include "platform/ml/InferenceSession.h"
#include "platform/ml/WorkerPool.h"

#include <algorithm>
#include <array>

#include <dlfcn.h>

// The C interface knows this struct only through a pointer, so its content is ours to choose:
// callers just hand the pointer back to the functions below.
struct pthreadpool {
    explicit pthreadpool(size_t threads)
        : pool(threads)
    {
    }
    platform::ml::WorkerPool pool;
};

namespace {

template <size_t N> using Coordinates = std::array<size_t, N>;

// Runs call(thread, start, size) for every tile of `range` cut by `tile` (tiles of 1 where a
// dimension is not tiled). Ranges of 0 run nothing.
template <size_t N, class Call>
void parallelize(pthreadpool_t pool, const Coordinates<N>& range, const Coordinates<N>& tile, uint32_t flags, Call call)
{
    // The job lives on this stack frame and points to `call`, which does too, so the code relies
    // on the pool returning only after the last item is done. The threads share that one `call`,
    // so it must bear being run by several at once.
    struct Job {
        Coordinates<N> range, tile, tiles;
        const Call* call;
    } job { range, tile, {}, &call };
    size_t items = 1;
    for (size_t d = 0; d < N; ++d) {
        // A tile of 0 becomes 1, because the divisions below need a divisor that is not zero.
        job.tile[d] = std::max<size_t>(tile[d], 1);
        // Rounds up without adding tile - 1 to the range, a sum that could overflow: range 10 with
        // tile 4 gives 2 + 1 = 3 tiles.
        job.tiles[d] = range[d] / job.tile[d] + (range[d] % job.tile[d] != 0);
        items *= job.tiles[d];
    }
    if (items == 0)
        return;
    // Runs the items from `begin` up to, not including, `end` on one thread. It captures nothing
    // and gets everything through `context`, so it can be passed on as a plain function with a
    // pointer.
    const auto body = [](void* context, size_t thread, size_t begin, size_t end) {
        const Job& job = *static_cast<const Job*>(context);
        Coordinates<N> index;
        size_t rest = begin;
        // Splits the number of the first item into one tile index per dimension, the last
        // dimension varying fastest. With 3 by 4 tiles, item 7 gives 7 % 4 = 3 for the last index
        // and 7 / 4 = 1 for the first.
        for (size_t d = N; d-- > 0;) {
            index[d] = rest % job.tiles[d];
            rest /= job.tiles[d];
        }
        for (size_t item = begin; item < end; ++item) {
            Coordinates<N> start, size;
            for (size_t d = 0; d < N; ++d) {
                start[d] = index[d] * job.tile[d];
                // The last tile of a dimension is cut to what is left: range 10 with tile 4 gives
                // sizes 4, 4 and 2.
                size[d] = std::min(job.tile[d], job.range[d] - start[d]);
            }
            (*job.call)(thread, start, size);
            // Counts on to the next tile, which spares the divisions above for each further item.
            // With 3 by 4 tiles, {1, 3} wraps its last index to 0 and carries into the first,
            // giving {2, 0}.
            for (size_t d = N; d-- > 0;) {
                if (++index[d] < job.tiles[d])
                    break;
                index[d] = 0;
            }
        }
    };
    const bool disableDenormals = flags & PTHREADPOOL_FLAG_DISABLE_DENORMALS;
    // The denormals setting reaches both runners. The yield flag concerns a pool's workers, so it
    // is not passed on when there is no pool.
    if (pool)
        pool->pool.run(items, body, &job, disableDenormals, flags & PTHREADPOOL_FLAG_YIELD_WORKERS);
    else
        platform::ml::WorkerPool::runOnCaller(items, body, &job, disableDenormals);
}

} // namespace

// C linkage gives the plain names that XNNPACK calls, and default visibility keeps them visible to
// the dynamic loader even in a build that hides symbols. Without either, the loader could not bind
// those calls here.
#define KALVO_EXPORT extern "C" __attribute__((visibility("default")))

// A count of 0 asks for as many threads as the process has cores available. The caller owns the
// pool and ends it with pthreadpool_destroy.
KALVO_EXPORT pthreadpool_t pthreadpool_create(size_t threads)
{
    return new pthreadpool(threads == 0 ? size_t(platform::ml::availableCores()) : threads);
}

// A null pool is allowed, since delete does nothing with it.
KALVO_EXPORT void pthreadpool_destroy(pthreadpool_t pool)
{
    delete pool;
}

// A null pool counts as one thread, the caller's, which is where its jobs run.
KALVO_EXPORT size_t pthreadpool_get_threads_count(pthreadpool_t pool)
{
    return pool ? pool->pool.threads() : 1;
}

// This wrapper and those after it choose only the ranges, the tiles and the arguments of `f`: `s`
// holds a tile's start and `n` its size, per dimension. A dimension with tile 1 has size 1 in each
// call, so that size is not passed on.
KALVO_EXPORT void pthreadpool_parallelize_1d(
    pthreadpool_t pool, pthreadpool_task_1d_t f, void* c, size_t range, uint32_t flags)
{
    parallelize<1>(pool, { range }, { 1 }, flags, [&](size_t, auto& s, auto&) { f(c, s[0]); });
}

// `f` gets the caller's `uarch` unchanged, whichever core runs it, and the number after it is not
// read. The other functions of this kind do the same.
KALVO_EXPORT void pthreadpool_parallelize_1d_with_uarch(pthreadpool_t pool, pthreadpool_task_1d_with_id_t f, void* c,
    uint32_t uarch, uint32_t, size_t range, uint32_t flags)
{
    parallelize<1>(pool, { range }, { 1 }, flags, [&](size_t, auto& s, auto&) { f(c, uarch, s[0]); });
}

// Range 10 with tile 4 calls `f` with (0, 4), (4, 4) and (8, 2); with several threads the order is
// not fixed.
KALVO_EXPORT void pthreadpool_parallelize_1d_tile_1d(
    pthreadpool_t pool, pthreadpool_task_1d_tile_1d_t f, void* c, size_t range, size_t tile, uint32_t flags)
{
    parallelize<1>(pool, { range }, { tile }, flags, [&](size_t, auto& s, auto& n) { f(c, s[0], n[0]); });
}

KALVO_EXPORT void pthreadpool_parallelize_2d(
    pthreadpool_t pool, pthreadpool_task_2d_t f, void* c, size_t ri, size_t rj, uint32_t flags)
{
    parallelize<2>(pool, { ri, rj }, { 1, 1 }, flags, [&](size_t, auto& s, auto&) { f(c, s[0], s[1]); });
}

// Only the second dimension is tiled, so a call covers one i and up to tj of j: ri 2, rj 10 and tj
// 4 make 2 * 3 = 6 calls.
KALVO_EXPORT void pthreadpool_parallelize_2d_tile_1d(
    pthreadpool_t pool, pthreadpool_task_2d_tile_1d_t f, void* c, size_t ri, size_t rj, size_t tj, uint32_t flags)
{
    parallelize<2>(pool, { ri, rj }, { 1, tj }, flags, [&](size_t, auto& s, auto& n) { f(c, s[0], s[1], n[1]); });
}

// Each dimension is cut at its own end: 10 by 7 with tiles of 4 by 4 has its last tile at (8, 4)
// with size (2, 3).
KALVO_EXPORT void pthreadpool_parallelize_2d_tile_2d(pthreadpool_t pool, pthreadpool_task_2d_tile_2d_t f, void* c,
    size_t ri, size_t rj, size_t ti, size_t tj, uint32_t flags)
{
    parallelize<2>(
        pool, { ri, rj }, { ti, tj }, flags, [&](size_t, auto& s, auto& n) { f(c, s[0], s[1], n[0], n[1]); });
}

KALVO_EXPORT void pthreadpool_parallelize_2d_tile_2d_with_uarch(pthreadpool_t pool,
    pthreadpool_task_2d_tile_2d_with_id_t f, void* c, uint32_t uarch, uint32_t, size_t ri, size_t rj, size_t ti,
    size_t tj, uint32_t flags)
{
    parallelize<2>(
        pool, { ri, rj }, { ti, tj }, flags, [&](size_t, auto& s, auto& n) { f(c, uarch, s[0], s[1], n[0], n[1]); });
}

// Items are numbered with k fastest, so the consecutive items a thread receives are neighbours in
// k.
KALVO_EXPORT void pthreadpool_parallelize_3d(
    pthreadpool_t pool, pthreadpool_task_3d_t f, void* c, size_t ri, size_t rj, size_t rk, uint32_t flags)
{
    parallelize<3>(pool, { ri, rj, rk }, { 1, 1, 1 }, flags, [&](size_t, auto& s, auto&) { f(c, s[0], s[1], s[2]); });
}

// ri 2, rj 3, rk 10 and tk 4 make 2 * 3 * 3 = 18 calls.
KALVO_EXPORT void pthreadpool_parallelize_3d_tile_1d(pthreadpool_t pool, pthreadpool_task_3d_tile_1d_t f, void* c,
    size_t ri, size_t rj, size_t rk, size_t tk, uint32_t flags)
{
    parallelize<3>(
        pool, { ri, rj, rk }, { 1, 1, tk }, flags, [&](size_t, auto& s, auto& n) { f(c, s[0], s[1], s[2], n[2]); });
}

// The sizes are taken from the positions tj and tk have in the tile list; another position would
// hand `f` the 1 of an untiled dimension.
KALVO_EXPORT void pthreadpool_parallelize_3d_tile_2d(pthreadpool_t pool, pthreadpool_task_3d_tile_2d_t f, void* c,
    size_t ri, size_t rj, size_t rk, size_t tj, size_t tk, uint32_t flags)
{
    parallelize<3>(pool, { ri, rj, rk }, { 1, tj, tk }, flags,
        [&](size_t, auto& s, auto& n) { f(c, s[0], s[1], s[2], n[1], n[2]); });
}

KALVO_EXPORT void pthreadpool_parallelize_3d_tile_2d_with_uarch(pthreadpool_t pool,
    pthreadpool_task_3d_tile_2d_with_id_t f, void* c, uint32_t uarch, uint32_t, size_t ri, size_t rj, size_t rk,
    size_t tj, size_t tk, uint32_t flags)
{
    parallelize<3>(pool, { ri, rj, rk }, { 1, tj, tk }, flags,
        [&](size_t, auto& s, auto& n) { f(c, uarch, s[0], s[1], s[2], n[1], n[2]); });
}

// Each call covers a single point, so ranges 2, 3, 4 and 5 become 120 items for the pool.
KALVO_EXPORT void pthreadpool_parallelize_4d(
    pthreadpool_t pool, pthreadpool_task_4d_t f, void* c, size_t ri, size_t rj, size_t rk, size_t rl, uint32_t flags)
{
    parallelize<4>(
        pool, { ri, rj, rk, rl }, { 1, 1, 1, 1 }, flags, [&](size_t, auto& s, auto&) { f(c, s[0], s[1], s[2], s[3]); });
}

// A tl above rl leaves one tile of size rl, so `f` then runs once for each i, j and k.
KALVO_EXPORT void pthreadpool_parallelize_4d_tile_1d(pthreadpool_t pool, pthreadpool_task_4d_tile_1d_t f, void* c,
    size_t ri, size_t rj, size_t rk, size_t rl, size_t tl, uint32_t flags)
{
    parallelize<4>(pool, { ri, rj, rk, rl }, { 1, 1, 1, tl }, flags,
        [&](size_t, auto& s, auto& n) { f(c, s[0], s[1], s[2], s[3], n[3]); });
}

// ri 2, rj 3, rk 5 and rl 9 with tiles of 2 and 4 make 2 * 3 * 3 * 3 = 54 calls.
KALVO_EXPORT void pthreadpool_parallelize_4d_tile_2d(pthreadpool_t pool, pthreadpool_task_4d_tile_2d_t f, void* c,
    size_t ri, size_t rj, size_t rk, size_t rl, size_t tk, size_t tl, uint32_t flags)
{
    parallelize<4>(pool, { ri, rj, rk, rl }, { 1, 1, tk, tl }, flags,
        [&](size_t, auto& s, auto& n) { f(c, s[0], s[1], s[2], s[3], n[2], n[3]); });
}

KALVO_EXPORT void pthreadpool_parallelize_4d_tile_2d_with_uarch(pthreadpool_t pool,
    pthreadpool_task_4d_tile_2d_with_id_t f, void* c, uint32_t uarch, uint32_t, size_t ri, size_t rj, size_t rk,
    size_t rl, size_t tk, size_t tl, uint32_t flags)
{
    parallelize<4>(pool, { ri, rj, rk, rl }, { 1, 1, tk, tl }, flags,
        [&](size_t, auto& s, auto& n) { f(c, uarch, s[0], s[1], s[2], s[3], n[2], n[3]); });
}

// A range of 0 in one of the five dimensions is enough for `f` not to be called.
KALVO_EXPORT void pthreadpool_parallelize_5d(pthreadpool_t pool, pthreadpool_task_5d_t f, void* c, size_t ri, size_t rj,
    size_t rk, size_t rl, size_t rm, uint32_t flags)
{
    parallelize<5>(pool, { ri, rj, rk, rl, rm }, { 1, 1, 1, 1, 1 }, flags,
        [&](size_t, auto& s, auto&) { f(c, s[0], s[1], s[2], s[3], s[4]); });
}

KALVO_EXPORT void pthreadpool_parallelize_5d_tile_1d(pthreadpool_t pool, pthreadpool_task_5d_tile_1d_t f, void* c,
    size_t ri, size_t rj, size_t rk, size_t rl, size_t rm, size_t tm, uint32_t flags)
{
    parallelize<5>(pool, { ri, rj, rk, rl, rm }, { 1, 1, 1, 1, tm }, flags,
        [&](size_t, auto& s, auto& n) { f(c, s[0], s[1], s[2], s[3], s[4], n[4]); });
}

// rl 5 with tl 2 and rm 9 with tm 4 end in a tile of size 1 by 1, so `f` must take its sizes from
// the arguments, not from the tile it asked for.
KALVO_EXPORT void pthreadpool_parallelize_5d_tile_2d(pthreadpool_t pool, pthreadpool_task_5d_tile_2d_t f, void* c,
    size_t ri, size_t rj, size_t rk, size_t rl, size_t rm, size_t tl, size_t tm, uint32_t flags)
{
    parallelize<5>(pool, { ri, rj, rk, rl, rm }, { 1, 1, 1, tl, tm }, flags,
        [&](size_t, auto& s, auto& n) { f(c, s[0], s[1], s[2], s[3], s[4], n[3], n[4]); });
}

KALVO_EXPORT void pthreadpool_parallelize_6d(pthreadpool_t pool, pthreadpool_task_6d_t f, void* c, size_t ri, size_t rj,
    size_t rk, size_t rl, size_t rm, size_t rn, uint32_t flags)
{
    parallelize<6>(pool, { ri, rj, rk, rl, rm, rn }, { 1, 1, 1, 1, 1, 1 }, flags,
        [&](size_t, auto& s, auto&) { f(c, s[0], s[1], s[2], s[3], s[4], s[5]); });
}

KALVO_EXPORT void pthreadpool_parallelize_6d_tile_1d(pthreadpool_t pool, pthreadpool_task_6d_tile_1d_t f, void* c,
    size_t ri, size_t rj, size_t rk, size_t rl, size_t rm, size_t rn, size_t tn, uint32_t flags)
{
    parallelize<6>(pool, { ri, rj, rk, rl, rm, rn }, { 1, 1, 1, 1, 1, tn }, flags,
        [&](size_t, auto& s, auto& n) { f(c, s[0], s[1], s[2], s[3], s[4], s[5], n[5]); });
}

// pthreadPoolIsOurs() looks this function up by name, so the two have to change together.
KALVO_EXPORT void pthreadpool_parallelize_6d_tile_2d(pthreadpool_t pool, pthreadpool_task_6d_tile_2d_t f, void* c,
    size_t ri, size_t rj, size_t rk, size_t rl, size_t rm, size_t rn, size_t tm, size_t tn, uint32_t flags)
{
    parallelize<6>(pool, { ri, rj, rk, rl, rm, rn }, { 1, 1, 1, 1, tm, tn }, flags,
        [&](size_t, auto& s, auto& n) { f(c, s[0], s[1], s[2], s[3], s[4], s[5], n[4], n[5]); });
}

// The older names, which tile every dimension given and take no flags.
KALVO_EXPORT void pthreadpool_compute_1d(pthreadpool_t pool, pthreadpool_function_1d_t f, void* c, size_t range)
{
    // Flags of 0 leave denormals as they are and do not ask the workers to yield.
    parallelize<1>(pool, { range }, { 1 }, 0, [&](size_t, auto& s, auto&) { f(c, s[0]); });
}

KALVO_EXPORT void pthreadpool_compute_1d_tiled(
    pthreadpool_t pool, pthreadpool_function_1d_tiled_t f, void* c, size_t range, size_t tile)
{
    parallelize<1>(pool, { range }, { tile }, 0, [&](size_t, auto& s, auto& n) { f(c, s[0], n[0]); });
}

KALVO_EXPORT void pthreadpool_compute_2d(pthreadpool_t pool, pthreadpool_function_2d_t f, void* c, size_t ri, size_t rj)
{
    parallelize<2>(pool, { ri, rj }, { 1, 1 }, 0, [&](size_t, auto& s, auto&) { f(c, s[0], s[1]); });
}

KALVO_EXPORT void pthreadpool_compute_2d_tiled(
    pthreadpool_t pool, pthreadpool_function_2d_tiled_t f, void* c, size_t ri, size_t rj, size_t ti, size_t tj)
{
    parallelize<2>(pool, { ri, rj }, { ti, tj }, 0, [&](size_t, auto& s, auto& n) { f(c, s[0], s[1], n[0], n[1]); });
}

// The first dimension is tiled here too, so `f` gets three sizes, where
// pthreadpool_parallelize_3d_tile_2d gives it two.
KALVO_EXPORT void pthreadpool_compute_3d_tiled(pthreadpool_t pool, pthreadpool_function_3d_tiled_t f, void* c,
    size_t ri, size_t rj, size_t rk, size_t ti, size_t tj, size_t tk)
{
    parallelize<3>(pool, { ri, rj, rk }, { ti, tj, tk }, 0,
        [&](size_t, auto& s, auto& n) { f(c, s[0], s[1], s[2], n[0], n[1], n[2]); });
}

// `f` takes the four starts first and then the four sizes, in the order of the dimensions.
KALVO_EXPORT void pthreadpool_compute_4d_tiled(pthreadpool_t pool, pthreadpool_function_4d_tiled_t f, void* c,
    size_t ri, size_t rj, size_t rk, size_t rl, size_t ti, size_t tj, size_t tk, size_t tl)
{
    parallelize<4>(pool, { ri, rj, rk, rl }, { ti, tj, tk, tl }, 0,
        [&](size_t, auto& s, auto& n) { f(c, s[0], s[1], s[2], s[3], n[0], n[1], n[2], n[3]); });
}

namespace platform::ml {

// Compares the address the dynamic loader finds with our own for three of the functions defined
// here. The answer is worked out on the first call and kept, so that call has to come after the
// libraries are loaded.
bool pthreadPoolIsOurs()
{
    // The binding is settled once the process's libraries are loaded.
    static const bool ours = [] {
        // What the dynamic loader finds first for a name is what XNNPACK, loaded later with the
        // process's libraries ahead of its own, binds to.
        const auto found = [](const char* name, auto function) {
            // A name the loader does not find gives null, which equals the address of no function
            // here.
            return dlsym(RTLD_DEFAULT, name) == reinterpret_cast<void*>(function);
        };
        // (The header overloads the other names with templates.)
        void (*const sixDimensions)(pthreadpool_t, pthreadpool_task_6d_tile_2d_t, void*, size_t, size_t, size_t, size_t,
            size_t, size_t, size_t, size_t, uint32_t)
            = &pthreadpool_parallelize_6d_tile_2d;
        // All three must match: a pool made by one library and handed to the functions of another
        // would be read as a struct it is not.
        return found("pthreadpool_create", &pthreadpool_create)
            && found("pthreadpool_parallelize_2d_tile_2d_with_uarch", &pthreadpool_parallelize_2d_tile_2d_with_uarch)
            && found("pthreadpool_parallelize_6d_tile_2d", sixDimensions);
    }();
    return ours;
}

// Passes on the thread number that the wrappers above drop, so a task can tell which thread runs
// it. Items are numbered from 0 to range - 1, one per call.
void parallelizeOnThreads(pthreadpool_t pool, void (*task)(void* context, size_t thread, size_t item), void* context,
    size_t range, uint32_t flags)
{
    parallelize<1>(pool, { range }, { 1 }, flags, [&](size_t thread, auto& s, auto&) { task(context, thread, s[0]); });
}

} // namespace platform::ml
