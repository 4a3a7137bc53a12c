#include "platform/ml/CpuQuota.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <string>
#include <string_view>

namespace platform::ml {

namespace {

namespace fs = std::filesystem;

// The first line of a small kernel file, or "" when it cannot be read.
std::string firstLine(const fs::path& file)
{
    std::ifstream in(file);
    std::string line;
    if (!in || !std::getline(in, line) || line.size() > 256)
        return {};
    return line;
}

bool number(std::string_view text, long long& value)
{
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

// CPUs' worth of `quota` in `period`, rounded up; 0 for no quota.
int cpus(long long quota, long long period)
{
    if (quota <= 0 || period <= 0)
        return 0;
    return int(std::min<long long>((quota + period - 1) / period, 1 << 20));
}

// cgroup v2: "max 100000" or "<quota> <period>".
int quotaV2(const fs::path& group)
{
    const std::string line = firstLine(group / "cpu.max");
    const auto space = line.find(' ');
    long long quota = 0, period = 0;
    if (space == std::string::npos || !number(std::string_view(line).substr(0, space), quota)
        || !number(std::string_view(line).substr(space + 1), period))
        return 0;
    return cpus(quota, period);
}

// cgroup v1: cpu.cfs_quota_us (-1 for none) and cpu.cfs_period_us.
int quotaV1(const fs::path& group)
{
    long long quota = 0, period = 0;
    if (!number(firstLine(group / "cpu.cfs_quota_us"), quota)
        || !number(firstLine(group / "cpu.cfs_period_us"), period))
        return 0;
    return cpus(quota, period);
}

// The smallest quota over `group` and the groups above it, up to `top`.
template <class Quota> int smallestUp(const fs::path& top, fs::path relative, Quota quota)
{
    int smallest = 0;
    for (int depth = 0; depth < 64; ++depth) {
        const int here = quota(top / relative);
        if (here > 0)
            smallest = smallest > 0 ? std::min(smallest, here) : here;
        if (relative.empty())
            break;
        relative = relative.parent_path();
    }
    return smallest;
}

} // namespace

int cgroupCpuQuota(const fs::path& root, const fs::path& self)
{
    std::ifstream in(self);
    std::string line;
    int smallest = 0;
    for (int lines = 0; lines < 64 && std::getline(in, line); ++lines) {
        // "<id>:<controllers>:<path>": v2's group has id 0 and no controllers.
        const auto first = line.find(':');
        const auto second = first == std::string::npos ? std::string::npos : line.find(':', first + 1);
        if (second == std::string::npos)
            continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        fs::path relative = fs::path(line.substr(second + 1)).relative_path();
        if (relative.lexically_normal().string().starts_with(".."))
            continue;
        int quota = 0;
        if (controllers.empty() && line.starts_with("0:")) {
            quota = smallestUp(root, relative, quotaV2);
        } else if (("," + controllers + ",").find(",cpu,") != std::string::npos) {
            quota = smallestUp(root / controllers, relative, quotaV1);
        }
        if (quota > 0)
            smallest = smallest > 0 ? std::min(smallest, quota) : quota;
    }
    return smallest;
}

} // namespace platform::ml
