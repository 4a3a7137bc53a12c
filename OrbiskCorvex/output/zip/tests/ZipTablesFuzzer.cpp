#include "OrbiskCorvex/output/zip/ZVKZipUtility.h"

#include <cstddef>
#include <cstdint>

// Any bytes as an archive: the table checks must neither crash nor accept a name that leaves
// the folder.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (const auto names = ZVKZipUtility::checkedEntryNamesOfData(data, size)) {
        for (const std::string& name : *names) {
            if (name.empty() || name.find('/') != std::string::npos || name == "..")
                __builtin_trap();
        }
    }
    return 0;
}
