// How long the threads of an OpenMP team (oneDNN's, see DnnlThreads.cpp) spin before they sleep.
// libgomp spins 300 000 rounds by default (some 20 ms here): beside another program on the same
// cores, a thread waiting for one that has lost its core burns its own turn doing so, and a frame
// on two threads came to tens of times its quiet time; after a frame the team spins on for nothing.
// Where a team has more threads than the CPUs libgomp found, it spins 1000 rounds (tens of
// microseconds), which still catch the threads of a layer finishing together on idle cores.
//
// libgomp takes its settings once, as it is loaded before main (QtCore's hashing library loads it
// at every start), from the environment and the CPUs the process may use. The environment cannot
// be changed that early (libc sets it up again after the executable's pre-initialisers), so the
// main thread runs on one CPU while the libraries initialise, from a pre-initialiser (which runs
// before any library's) to the executable's first constructor: libgomp then counts one CPU and
// spins 1000 rounds for any team. OpenMP's default team size is then one thread; the oneDNN
// sessions set theirs. For a libgomp loaded later, and the processes this one starts,
// GOMP_SPINCOUNT says the same. A setting the user made stays, and nothing is narrowed then.
//
// Only an executable has pre-initialisers: every executable of the build links this object (see
// the top CMakeLists.txt).
#include <cstdlib>
#include <cstring>

#include <sched.h>

namespace {

constexpr const char* spinRounds = "1000";

cpu_set_t allowed;
bool narrowed = false;
bool userSet = false;

void narrowWhileLibrariesStart(int, char**, char** environment)
{
    for (char** entry = environment; entry && *entry; ++entry) {
        if (std::strncmp(*entry, "OMP_WAIT_POLICY=", 16) == 0 || std::strncmp(*entry, "GOMP_SPINCOUNT=", 15) == 0)
            userSet = true;
    }
    if (userSet)
        return;
    CPU_ZERO(&allowed);
    const int cpu = sched_getcpu();
    if (cpu < 0 || sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2
        || !CPU_ISSET(cpu, &allowed))
        return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    narrowed = sched_setaffinity(0, sizeof one, &one) == 0;
}

[[gnu::used, gnu::section(".preinit_array")]] void (*ompWaitsBeforeLibraries)(int, char**, char**)
    = narrowWhileLibrariesStart;

[[gnu::constructor(101)]] void widenOnceLibrariesStarted()
{
    if (narrowed)
        sched_setaffinity(0, sizeof allowed, &allowed);
    if (!userSet)
        setenv("GOMP_SPINCOUNT", spinRounds, 0);
}

} // namespace
