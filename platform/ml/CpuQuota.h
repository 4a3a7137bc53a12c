#pragma once

#include <filesystem>

namespace platform::ml {

// How many CPUs' worth of time the process's control groups give it, rounded up: the smallest
// quota over its group and the groups above it (cgroup v2's cpu.max, or v1's CFS quota and
// period), 0 where none is set. A container or a systemd unit with CPUQuota= can allow fewer
// CPUs' time than CPUs to run on: threads past the quota wait for one another at every layer.
// `root` is where the control groups are mounted, `self` the file that names the process's.
int cgroupCpuQuota(
    const std::filesystem::path& root = "/sys/fs/cgroup", const std::filesystem::path& self = "/proc/self/cgroup");

} // namespace platform::ml
