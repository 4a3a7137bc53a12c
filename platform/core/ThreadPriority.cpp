#include "ThreadPriority.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <sched.h>
#include <sys/resource.h>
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

} // namespace

std::string raiseToRealtime(int priority)
{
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
        // Only ever lowered: another part of the process may have set a tighter one.
        rlimit limit {};
        getrlimit(RLIMIT_RTTIME, &limit);
        if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max > rlim_t(rtTimeLimit)) {
            limit.rlim_cur = limit.rlim_max = rlim_t(rtTimeLimit);
            if (setrlimit(RLIMIT_RTTIME, &limit) != 0)
                return failure("limiting real-time CPU time", errno);
        }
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
    sched_param parameters {};
    sched_setscheduler(0, SCHED_OTHER, &parameters);
}

} // namespace platform
