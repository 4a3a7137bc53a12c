/*
 * Hands out flags and error codes held in its fields and counts reads and callback installations,
 * so that a test can play the system's part. The mutex is needed because reads, installations and
 * changes can come from different threads.
 */
#pragma once

#include "KalvoCompanion/shell/services/ReachabilityFlagsSource.h"

#include <mutex>
#include <optional>
#include <thread>

namespace kalvo::testing {

// Flags the test sets by hand; a change is delivered from another thread as the system would.
class FakeFlagsSource : public ReachabilityFlagsSource {
public:
    std::optional<uint32_t> readFlags(int32_t& errorCode) override
    {
        std::lock_guard lock(mutex);
        ++reads;
        errorCode = readError;
        // A failing read still counts in reads, and its code reaches the caller through errorCode.
        if (readError != 0)
            return std::nullopt;
        return flags;
    }
    int32_t setChangeCallback(ChangeCallback newCallback) override
    {
        std::lock_guard lock(mutex);
        // Only installing can fail. An empty callback is accepted even with callbackError set, so
        // monitoring can still be taken down.
        if (newCallback && callbackError != 0)
            return callbackError;
        if (newCallback)
            ++installs;
        callback = std::move(newCallback);
        return 0;
    }
    void change(uint32_t newFlags)
    {
        // Copied under the lock but called outside it: a callback that reads the flags again would
        // otherwise deadlock on the non-recursive mutex.
        ChangeCallback current;
        {
            std::lock_guard lock(mutex);
            flags = newFlags;
            current = callback;
        }
        if (current)
            std::thread([current, newFlags] { current(newFlags); }).join();
    }
    bool hasCallback()
    {
        std::lock_guard lock(mutex);
        return bool(callback);
    }

    std::mutex mutex;
    uint32_t flags = ReachabilityFlag::reachable;
    int32_t readError = 0;
    int32_t callbackError = 0;
    int reads = 0;
    int installs = 0;
    ChangeCallback callback;
};

} // namespace kalvo::testing
