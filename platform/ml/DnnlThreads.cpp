// The threads of oneDNN's parallel regions: Debian's oneDNN runs them on OpenMP, GCC's libgomp
// (loaded with the inference libraries, see platform/ondemand), which is called here directly, as
// GCC's code for `#pragma omp parallel` calls it: no OpenMP compiler option, with any compiler.
#include "platform/ml/DnnlGraphSession.h"

#include <algorithm>

extern "C" {
int omp_get_max_threads(void);
void omp_set_num_threads(int threads);
int omp_get_thread_num(void);
void GOMP_parallel(void (*function)(void*), void* data, unsigned threads, unsigned flags);
}

namespace platform::ml::onednn {

int setCallerThreads(int threads)
{
    const int before = omp_get_max_threads();
    omp_set_num_threads(std::max(threads, 1));
    return before;
}

void onEachOmpThread(int threads, const std::function<void(size_t index)>& task)
{
    if (threads <= 1) {
        task(0);
        return;
    }
    // A team of exactly that many, all running at once, as a primitive's parallel region takes it.
    GOMP_parallel(
        [](void* data) { (*static_cast<const std::function<void(size_t)>*>(data))(size_t(omp_get_thread_num())); },
        const_cast<std::function<void(size_t)>*>(&task), unsigned(threads), 0);
}

} // namespace platform::ml::onednn
