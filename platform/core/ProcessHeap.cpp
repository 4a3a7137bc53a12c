/*
 * Tunes glibc's malloc for the whole process: it caps the arenas unless the environment does, and
 * trims free memory on request.
 */
#include "ProcessHeap.h"

#include <cstdlib>
#include <cstring>

#include <malloc.h>

namespace platform {

void limitHeapArenas()
{
    if (std::getenv("MALLOC_ARENA_MAX"))
        return;
    if (const char* tunables = std::getenv("GLIBC_TUNABLES"); tunables && std::strstr(tunables, "arena_max"))
        return;
    mallopt(M_ARENA_MAX, kHeapArenaLimit);
}

void releaseFreeHeapMemory()
{
    malloc_trim(0);
}

} // namespace platform
