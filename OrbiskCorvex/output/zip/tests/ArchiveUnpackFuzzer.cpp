#include "OrbiskCorvex/output/zip/ZVKZipUtility.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kAllowedBytes = 1 << 20;

} // namespace

// Any bytes as an archive, unpacked for real under a bound of 1 MiB: only plain files land, each
// directly in the destination, never more bytes than allowed, and nothing anywhere else.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // A folder of its own per input: the fuzzer may end without running exit handlers.
    std::string pattern = (fs::temp_directory_path() / "fuzz-unpack-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        std::abort();
    const fs::path root = pattern;
    const fs::path archive = root / "in.zip";
    const fs::path out = root / "out";
    std::ofstream(archive, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), std::streamsize(size));
    fs::create_directory(out);
    const ZVKErrorRef error = ZVKZipUtility::unpackSynchronously(
        archive.string(), out.string(), nullptr, nullptr, nullptr, { kAllowedBytes, std::uint64_t(1) << 30 });
    std::uint64_t written = 0;
    for (const auto& item : fs::directory_iterator(out)) {
        struct stat info;
        if (::lstat(item.path().c_str(), &info) != 0 || !S_ISREG(info.st_mode))
            __builtin_trap();
        written += std::uint64_t(info.st_size);
    }
    if (written > kAllowedBytes)
        __builtin_trap();
    for (const auto& item : fs::directory_iterator(root)) {
        if (item.path() != archive && item.path() != out)
            __builtin_trap();
    }
    (void)error;
    fs::remove_all(root);
    return 0;
}
