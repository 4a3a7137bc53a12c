#include "platform/ml/CpuQuota.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include <unistd.h>

using platform::ml::cgroupCpuQuota;
namespace fs = std::filesystem;

namespace {

// A control-group tree in a folder of its own: file path (under the root) -> first line.
struct Tree {
    fs::path root = fs::temp_directory_path() / ("cpu-quota-" + std::to_string(getpid()));
    Tree(const std::string& self, const std::map<std::string, std::string>& files)
    {
        fs::remove_all(root);
        fs::create_directories(root / "mnt");
        std::ofstream(root / "self") << self;
        for (const auto& [file, text] : files) {
            fs::create_directories((root / "mnt" / file).parent_path());
            std::ofstream(root / "mnt" / file) << text << "\n";
        }
    }
    ~Tree() { fs::remove_all(root); }
    int quota() const { return cgroupCpuQuota(root / "mnt", root / "self"); }
};

} // namespace

TEST(CpuQuota, TheSmallestQuotaOverTheGroupAndThoseAboveItCounts)
{
    struct Case {
        const char* name;
        std::string self;
        std::map<std::string, std::string> files;
        int expected;
    };
    const Case cases[] = {
        { "v2, none", "0::/user.slice/app\n", { { "user.slice/app/cpu.max", "max 100000" } }, 0 },
        { "v2, a CPU and a half", "0::/app\n", { { "app/cpu.max", "150000 100000" } }, 2 },
        { "v2, the parent's", "0::/a/b\n", { { "a/cpu.max", "100000 100000" }, { "a/b/cpu.max", "max 100000" } }, 1 },
        { "v2, the root's file too", "0::/a\n", { { "cpu.max", "300000 100000" }, { "a/cpu.max", "max 100000" } }, 3 },
        { "v1, cpu and cpuacct", "3:memory:/x\n2:cpu,cpuacct:/x\n",
            { { "cpu,cpuacct/x/cpu.cfs_quota_us", "250000" }, { "cpu,cpuacct/x/cpu.cfs_period_us", "100000" } }, 3 },
        { "v1, no quota", "1:cpu:/\n", { { "cpu/cpu.cfs_quota_us", "-1" }, { "cpu/cpu.cfs_period_us", "100000" } }, 0 },
        { "unreadable numbers", "0::/a\n", { { "a/cpu.max", "lots 100000" } }, 0 },
        { "a path out of the tree", "0::/../../etc\n", { { "cpu.max", "max 100000" } }, 0 },
        { "no file", "0::/gone\n", {}, 0 },
    };
    for (const auto& c : cases) {
        Tree tree(c.self, c.files);
        EXPECT_EQ(tree.quota(), c.expected) << c.name;
    }
    EXPECT_EQ(cgroupCpuQuota("/nonexistent", "/nonexistent/self"), 0);
}
