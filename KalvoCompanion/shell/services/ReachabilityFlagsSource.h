#pragma once

#include <cstdint>
#include <functional>
#include <optional>

namespace kalvo {

// Network reachability flags (the bit values the monitor's logic is written against).
namespace ReachabilityFlag {
inline constexpr uint32_t transientConnection = 0x1;
inline constexpr uint32_t reachable = 0x2;
inline constexpr uint32_t connectionRequired = 0x4;
inline constexpr uint32_t connectionOnTraffic = 0x8;
inline constexpr uint32_t interventionRequired = 0x10;
inline constexpr uint32_t connectionOnDemand = 0x20;
inline constexpr uint32_t isLocalAddress = 0x10000;
inline constexpr uint32_t isDirect = 0x20000;
} // namespace ReachabilityFlag

// Where the reachability monitor gets its flags from.
class ReachabilityFlagsSource {
public:
    using ChangeCallback = std::function<void(uint32_t flags)>;

    virtual ~ReachabilityFlagsSource() = default;

    // The current flags; none with `errorCode` set when they cannot be read. Any thread.
    virtual std::optional<uint32_t> readFlags(int32_t& errorCode) = 0;
    // Installs the change callback, or removes it when empty; returns 0 or an error code.
    // The callback may run on any thread.
    virtual int32_t setChangeCallback(ChangeCallback callback) = 0;
};

} // namespace kalvo
