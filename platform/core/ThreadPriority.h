#pragma once

#include <cstdint>
#include <string>

namespace platform {

// For a thread that wakes briefly at deadlines and must keep them on a busy machine. An ordinary
// thread takes its turn among the machine's runnable threads, and another's (a kernel thread's
// too) can keep it from its CPU for tens of milliseconds; at a real-time priority it runs as soon
// as it is woken. Such a thread takes only locks that lend their holder its priority
// (RealtimeSync.h): an ordinary one would keep it waiting for the holder's turn all the same.

// Moves the calling thread to round-robin real-time scheduling at `priority` (1-99; audio
// threads, at 5 and above, come first); threads it starts are ordinary ones. Where the process may
// not do so itself (it needs CAP_SYS_NICE or an RLIMIT_RTPRIO of at least `priority`, which a
// desktop session seldom gives), the desktop's RealtimeKit is asked on the system bus, as sound
// servers do; it grants real-time threads only to processes that limit the CPU time such a thread
// may take without blocking (RLIMIT_RTTIME), which this then sets for the whole process (see
// limitRealtimeCpu). Empty when done, else why not.
std::string raiseToRealtime(int priority);

// Asks RealtimeKit alone (see above) for the calling thread.
std::string askRealtimeKit(int priority);

// Back to ordinary scheduling, at the default nice level.
void returnToOrdinary();

// Whether the calling thread runs at a real-time priority, which it loses when it overruns the
// limit below.
bool isRealtime();

// Limits the CPU time a real-time thread of this process may take without blocking: at most
// `hardMicroseconds` (a tighter limit already set stays), past which the kernel kills the whole
// process, and half as much as a soft limit, past which it sends SIGXCPU. The handler installed
// for that signal drops the thread that overran to ordinary scheduling, or, where it ran on a
// priority lent through a lock (RealtimeSync.h), the process's real-time threads, its lender
// among them, so that the process lives on. The owner of such a thread finds out with isRealtime() and says so in
// the log. The kernel moves the soft limit up a second on each signal, past the hard one; the
// handler puts it back, so every overrun, of one thread or of several at once, is signalled and
// dropped alike. Empty when done, else why not.
std::string limitRealtimeCpu(int64_t hardMicroseconds);

} // namespace platform
