#pragma once

#include <cstdint>
#include <map>
#include <mutex>

namespace platform {

// Keeps a few compute threads of one process on CPUs of their own.
//
// The kernel places a woken thread on an idle CPU when it sees one at that moment. Where several
// threads start at once beside short-lived ones (a run of frames starting while audio, decoding and
// painting wake too), two of them can end up sharing a CPU, turn about in 4 ms slices, while another
// CPU stands idle: the balancer leaves a thread that ran there a moment ago where it is for tens of
// milliseconds. A thread that claims its CPU before a stretch of work moves once to a CPU no other
// claimant holds when its own is held; the kernel stays free to move it afterwards, and nothing is
// pinned.
class CpuClaims {
public:
    // The CPU the calling thread now runs on, claimed for `owner` (any number the caller chooses,
    // one per thread). Where another owner holds that CPU, the thread first moves to one of its
    // allowed CPUs that no owner holds, if there is one. An owner holds one CPU at a time.
    int claim(uint64_t owner);
    // Lets the owner's CPU go. Any thread.
    void release(uint64_t owner);

private:
    std::mutex m_mutex;
    std::map<uint64_t, int> m_held; // owner -> CPU
};

} // namespace platform
