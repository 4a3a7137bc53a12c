#pragma once

#include <functional>

// The engine's background work for documents (packing, parsing, building, thumbnails): two
// threads shared by every caller, started on first use.
class _ZVKWorkerPool {
public:
    static void post(std::function<void()> work);
};
