#pragma once

// Waiting on this thread's event loop without spinning it, for benchmarks that share the cores
// they measure. QCoreApplication::processEvents(flags, ms) drops WaitForMoreEvents and returns at
// once when nothing is pending: a loop around it keeps a core busy.
#include <chrono>
#include <functional>

namespace testing_support {

// Runs this thread's event loop, asleep while no event comes, until `done` holds or `deadline`
// passes; whether `done` held. `done` is checked after every batch of events, so it must turn
// true through an event of this thread (a queued call, a paint, a timer).
bool runEventsUntil(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& done);

// Runs this thread's event loop until `deadline`, asleep while no event comes.
void runEventsUntil(std::chrono::steady_clock::time_point deadline);

} // namespace testing_support
