#pragma once

namespace platform {

// The process's malloc heap (glibc's).
//
// glibc gives a thread that finds the arena it uses locked an arena of its own, up to eight per
// core, and each arena keeps what its threads free for their own later use. A program of some
// fifty threads that each allocate now and then thus holds tens of megabytes it no longer uses.

// Caps the arenas at a few for the whole process. Call it at the very start of main, before any
// thread starts. A cap the user set (MALLOC_ARENA_MAX, or arena_max in GLIBC_TUNABLES) stays.
void limitHeapArenas();

// The cap limitHeapArenas sets.
inline constexpr int kHeapArenaLimit = 4;

// Hands the heap's free pages back to the system. Call it where a burst of work that allocated and
// freed much has ended; it takes a few milliseconds, so not on a thread that must keep time. Any
// thread.
void releaseFreeHeapMemory();

} // namespace platform
