// The threads of oneDNN's parallel regions: Debian's oneDNN runs them on OpenMP, GCC's libgomp
// (loaded with the inference libraries, see platform/ondemand), which is called here directly, as
// GCC's code for `#pragma omp parallel` calls it: no OpenMP compiler option, with any compiler.
#include "platform/ml/DnnlThreads.h"

#include "platform/core/Logger.h"

#include <algorithm>

#include <oneapi/dnnl/dnnl.h>

extern "C" {
// OpenMP's public interface.
int omp_get_max_threads(void);
void omp_set_num_threads(int threads);
int omp_get_thread_num(void);
// Not a public interface: libgomp's own entry point for a parallel region, which GCC's code for
// `#pragma omp parallel` calls, and so oneDNN's where it is built with GNU OpenMP. Calling it
// assumes that libgomp is the runtime oneDNN's regions run on; runsOnOpenMp() checks that oneDNN
// runs on OpenMP before anything here calls it.
void GOMP_parallel(void (*function)(void*), void* data, unsigned threads, unsigned flags);
}

namespace platform::ml::onednn {

namespace {

// Once, on the first call: a oneDNN on another runtime (sequential, TBB, a thread pool) has no
// OpenMP team to size or to reach, so the calling thread alone stands for its threads.
bool runsOnOpenMp()
{
    static const bool openMp = [] {
        const unsigned runtime = dnnl_version()->cpu_runtime;
        if (runtime == DNNL_RUNTIME_OMP)
            return true;
        static const Logger logger("DnnlThreads");
        logger.logInfo(QStringLiteral("oneDNN's CPU runtime is not OpenMP (%1): its threads are not set per "
                                      "session, and work for each of them runs on the calling thread only")
                           .arg(runtime));
        return false;
    }();
    return openMp;
}

} // namespace

int setCallerThreads(int threads)
{
    if (!runsOnOpenMp())
        return threads;
    const int before = omp_get_max_threads();
    omp_set_num_threads(std::max(threads, 1));
    return before;
}

void onEachOmpThread(int threads, const std::function<void(size_t index)>& task)
{
    if (threads <= 1 || !runsOnOpenMp()) {
        task(0);
        return;
    }
    // A team of exactly that many, all running at once, as a primitive's parallel region takes it.
    GOMP_parallel(
        [](void* data) { (*static_cast<const std::function<void(size_t)>*>(data))(size_t(omp_get_thread_num())); },
        const_cast<std::function<void(size_t)>*>(&task), unsigned(threads), 0);
}

} // namespace platform::ml::onednn
