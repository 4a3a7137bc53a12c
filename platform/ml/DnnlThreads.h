#pragma once

// The threads of oneDNN's parallel regions (see DnnlThreads.cpp).

#include <cstddef>
#include <functional>

namespace platform::ml::onednn {

// The threads oneDNN's parallel regions take on the calling thread from now on (OpenMP's setting,
// one per thread); its previous value. Nothing where oneDNN does not run on OpenMP.
int setCallerThreads(int threads);
// `task` once on each of `threads` threads of the calling thread's OpenMP team, at once; where
// oneDNN does not run on OpenMP, once on the calling thread.
void onEachOmpThread(int threads, const std::function<void(size_t index)>& task);

// The calling thread's threads for oneDNN (setCallerThreads) for as long as it lives.
class CallerThreads {
public:
    explicit CallerThreads(int threads)
        : m_before(setCallerThreads(threads))
    {
    }
    ~CallerThreads() { setCallerThreads(m_before); }
    CallerThreads(const CallerThreads&) = delete;
    CallerThreads& operator=(const CallerThreads&) = delete;

private:
    int m_before;
};

} // namespace platform::ml::onednn
