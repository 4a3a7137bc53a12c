#include "ThreadPriority.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr const char* kitService = "org.freedesktop.RealtimeKit1";
constexpr const char* kitPath = "/org/freedesktop/RealtimeKit1";

std::string failure(const char* what, int error, const sd_bus_error* busError = nullptr)
{
    std::string text = std::string(what) + ": ";
    if (busError && sd_bus_error_is_set(busError))
        text += busError->message ? busError->message : busError->name;
    else
        text += std::strerror(error);
    return text;
}

bool isRealtimePolicy(int policy)
{
    policy &= ~SCHED_RESET_ON_FORK;
    return policy == SCHED_FIFO || policy == SCHED_RR;
}

void makeOrdinary(pid_t thread)
{
    sched_param parameters {};
    sched_setscheduler(thread, SCHED_OTHER, &parameters);
}

// The process's real-time threads, found with system calls alone (no allocation, no locks).
void makeRealtimeThreadsOrdinary()
{
    const int folder = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return;
    alignas(dirent64) char entries[4096];
    for (;;) {
        const long length = syscall(SYS_getdents64, folder, entries, sizeof entries);
        if (length <= 0)
            break;
        for (long at = 0; at < length;) {
            const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
            at += entry->d_reclen;
            pid_t thread = 0;
            const char* digit = entry->d_name;
            for (; *digit >= '0' && *digit <= '9'; ++digit)
                thread = thread * 10 + (*digit - '0');
            if (*digit == '\0' && thread > 0 && isRealtimePolicy(sched_getscheduler(thread)))
                makeOrdinary(thread);
        }
    }
    close(folder);
}

// The soft limit at half the hard one. The kernel moves the soft limit a second up each time it
// signals, past the hard one, so that the next thread to overrun would be killed instead: put back
// at once, from the signal's own handler, every overrun is signalled alike. Threads count their
// time apart (each from its last wake-up), so another that overran meanwhile is signalled at its
// next tick, long before the hard limit. Only system calls: it runs in the handler too.
void restoreSoftLimit()
{
    rlimit limit {};
    if (syscall(SYS_prlimit64, 0, RLIMIT_RTTIME, nullptr, &limit) != 0 || limit.rlim_max == RLIM_INFINITY)
        return;
    if (limit.rlim_cur <= limit.rlim_max / 2)
        return;
    limit.rlim_cur = limit.rlim_max / 2;
    syscall(SYS_prlimit64, 0, RLIMIT_RTTIME, &limit, nullptr);
}

// SIGXCPU: a real-time thread ran past the soft limit without blocking. The kernel signals the
// thread that ran, which is real-time itself, or ordinary and running on the priority of a
// real-time thread that waits for a lock it holds: the process's real-time threads are dropped
// then, which ends the loan. Only system calls here; the owners notice (isRealtime) and log.
void dropOverrunningThread(int)
{
    const int savedErrno = errno;
    if (isRealtimePolicy(sched_getscheduler(0)))
        makeOrdinary(0);
    else
        makeRealtimeThreadsOrdinary();
    restoreSoftLimit();
    errno = savedErrno;
}

// True when SIGXCPU is handled here (now or before); false when something else handles it.
bool handleOverruns()
{
    struct sigaction current { };
    if (sigaction(SIGXCPU, nullptr, &current) != 0)
        return false;
    if (!(current.sa_flags & SA_SIGINFO) && current.sa_handler == dropOverrunningThread)
        return true;
    if (!(current.sa_flags & SA_SIGINFO) && current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN)
        return false;
    struct sigaction handling { };
    handling.sa_handler = dropOverrunningThread;
    sigemptyset(&handling.sa_mask);
    handling.sa_flags = SA_RESTART;
    return sigaction(SIGXCPU, &handling, nullptr) == 0;
}

} // namespace

std::string limitRealtimeCpu(int64_t hardMicroseconds)
{
    if (hardMicroseconds <= 0)
        return "no real-time CPU time to allow";
    rlimit limit {};
    if (getrlimit(RLIMIT_RTTIME, &limit) != 0)
        return failure("reading the real-time CPU limit", errno);
    // Only ever lowered: another part of the process may have set a tighter one.
    if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max > rlim_t(hardMicroseconds))
        limit.rlim_max = rlim_t(hardMicroseconds);
    // Without the handler the soft limit's signal would end the process (SIGXCPU dumps core)
    // or reach a handler that does not expect it: the hard limit alone then.
    limit.rlim_cur = std::min(limit.rlim_cur, handleOverruns() ? limit.rlim_max / 2 : limit.rlim_max);
    if (setrlimit(RLIMIT_RTTIME, &limit) != 0)
        return failure("limiting real-time CPU time", errno);
    return {};
}

bool isRealtime()
{
    return isRealtimePolicy(sched_getscheduler(0));
}

std::string raiseToRealtime(int priority)
{
    // A limit the process already has gets its soft half and the handler before a thread may
    // run into it.
    rlimit limit {};
    if (getrlimit(RLIMIT_RTTIME, &limit) == 0 && limit.rlim_max != RLIM_INFINITY)
        limitRealtimeCpu(int64_t(limit.rlim_max));
    sched_param parameters {};
    parameters.sched_priority = priority;
    if (sched_setscheduler(0, SCHED_RR | SCHED_RESET_ON_FORK, &parameters) == 0)
        return {};
    const std::string refused = failure("not allowed", errno);
    const std::string kit = askRealtimeKit(priority);
    return kit.empty() ? std::string() : refused + "; " + kit;
}

std::string askRealtimeKit(int priority)
{
    sd_bus* bus = nullptr;
    if (const int error = sd_bus_open_system(&bus); error < 0)
        return failure("no system bus", -error);
    sd_bus_error busError = SD_BUS_ERROR_NULL;
    const auto refused = [&](int error) { return failure("RealtimeKit", -error, &busError); };
    const std::string result = [&]() -> std::string {
        int32_t highest = 0;
        if (const int error = sd_bus_get_property_trivial(
                bus, kitService, kitPath, kitService, "MaxRealtimePriority", &busError, 'i', &highest);
            error < 0)
            return refused(error);
        if (priority > highest)
            return "RealtimeKit grants priorities up to " + std::to_string(highest);
        int64_t rtTimeLimit = 0;
        if (const int error = sd_bus_get_property_trivial(
                bus, kitService, kitPath, kitService, "RTTimeUSecMax", &busError, 'x', &rtTimeLimit);
            error < 0)
            return refused(error);
        if (rtTimeLimit <= 0)
            return "RealtimeKit allows no real-time CPU time";
        if (std::string limited = limitRealtimeCpu(rtTimeLimit); !limited.empty())
            return limited;
        if (const int error = sd_bus_call_method(bus, kitService, kitPath, kitService, "MakeThreadRealtime", &busError,
                nullptr, "tu", uint64_t(gettid()), uint32_t(priority));
            error < 0)
            return refused(error);
        return {};
    }();
    sd_bus_error_free(&busError);
    sd_bus_flush_close_unref(bus);
    return result;
}

void returnToOrdinary()
{
    makeOrdinary(0);
}

} // namespace platform
