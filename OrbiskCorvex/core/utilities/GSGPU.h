#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// Names of the machine's graphics processors (PCI display controllers, named from the PCI id
// database when it is installed). Cached on first use.
class ZVK_EXPORT GSGPU {
public:
    GSGPU() = delete;
    static std::vector<std::string> getGPUNames();
    static std::optional<std::string> integratedGPUName();
    static std::optional<std::string> discreteGPUName();
    static bool isLegacyMachine();
    static bool is2010MacBookPro();

    // The scan behind getGPUNames, over a PCI device folder and an id database.
    static std::vector<std::string> scanGPUNames(
        const std::filesystem::path& pciDevices, const std::filesystem::path& pciIds);
    // The first name starting with "Intel" / the first that does not.
    static std::optional<std::string> integratedNameAmong(const std::vector<std::string>& names);
    static std::optional<std::string> discreteNameAmong(const std::vector<std::string>& names);
};
