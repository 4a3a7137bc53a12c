/*
 * Lists the display controllers in the PCI device folder as "Vendor Device" texts and picks the
 * integrated and the discrete one by name alone. The scan reads the class, vendor and device ids
 * of the entries there, then looks up names in the id database. One cached list feeds the name
 * pickers and both machine checks, which only compare texts. Its order matters, because the
 * pickers take the first match.
 */
#include "OrbiskCorvex/core/utilities/GSGPU.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>

namespace {

std::string readFirstLine(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// Brings an id into the spelling the lookup keys use: "0x10DE" becomes "10de". Nothing is padded
// or cut, so a class of "0x030000" keeps its six digits, and the empty text from an unreadable
// file stays empty.
std::string hex4(const std::string& value)
{
    std::string digits = value.rfind("0x", 0) == 0 ? value.substr(2) : value;
    std::transform(digits.begin(), digits.end(), digits.begin(), ::tolower);
    return digits;
}

// "Intel Corporation" -> "Intel": names start with the vendor's short name, as the platform's do.
std::string vendorShortName(const std::string& vendorId, const std::string& vendorName)
{
    // Keys are lower-case without "0x", the form hex4 returns; a vendor listed here wins over the
    // database's name for it.
    static const std::map<std::string, std::string> known { { "8086", "Intel" }, { "10de", "NVIDIA" },
        { "1002", "AMD" }, { "1af4", "Virtio" }, { "15ad", "VMware" }, { "1234", "QEMU" } };
    auto it = known.find(vendorId);
    if (it != known.end())
        return it->second;
    return vendorName.empty() ? "0x" + vendorId : vendorName;
}

} // namespace

std::vector<std::string> GSGPU::scanGPUNames(
    const std::filesystem::path& pciDevices, const std::filesystem::path& pciIds)
{
    struct Device {
        std::string vendor, device;
    };
    std::vector<Device> displays;
    std::error_code error;
    std::vector<std::filesystem::path> entries;
    // A folder that cannot be opened sets the error and yields no entries, so the scan returns an
    // empty list.
    for (const auto& entry : std::filesystem::directory_iterator(pciDevices, error))
        entries.push_back(entry.path());
    // Directory order is unspecified; sorting by path fixes which controller counts as first.
    std::sort(entries.begin(), entries.end());
    for (const auto& path : entries) {
        // Class 0x03xxxx: display controllers.
        if (hex4(readFirstLine(path / "class")).rfind("03", 0) != 0)
            continue;
        displays.push_back({ hex4(readFirstLine(path / "vendor")), hex4(readFirstLine(path / "device")) });
    }
    // Vendor and device names from the id database: "vvvv  Vendor" lines and "\tdddd  Device" below.
    std::map<std::string, std::string> vendorNames;
    std::map<std::pair<std::string, std::string>, std::string> deviceNames;
    if (!displays.empty()) {
        std::ifstream ids(pciIds);
        std::string line, vendor;
        while (std::getline(ids, line)) {
            if (line.empty() || line[0] == '#')
                continue;
            // Parsing relies on fixed columns: in "8086  Intel Corporation" the id is characters 0
            // to 3 and the name starts at 6.
            if (line[0] != '\t' && line.size() > 6 && line[4] == ' ') {
                vendor = line.substr(0, 4);
                vendorNames[vendor] = line.substr(6);
            } else if (line.size() > 7 && line[0] == '\t' && line[1] != '\t' && line[5] == ' ') {
                // The tab shifts the columns by one. The key includes the last vendor seen, since
                // a device id is unique only within its vendor. Subsystem lines start with two
                // tabs and match neither branch.
                deviceNames[{ vendor, line.substr(1, 4) }] = line.substr(7);
            }
        }
    }
    std::vector<std::string> names;
    for (const auto& d : displays) {
        // Indexing gives an empty name for a vendor the database lacks, which vendorShortName
        // replaces with "0x" and the id unless it knows the vendor itself.
        const std::string vendor = vendorShortName(d.vendor, vendorNames[d.vendor]);
        auto it = deviceNames.find({ d.vendor, d.device });
        names.push_back(vendor + " " + (it != deviceNames.end() ? it->second : "0x" + d.device));
    }
    return names;
}

std::vector<std::string> GSGPU::getGPUNames()
{
    // The first caller scans while concurrent ones wait; the list then stays fixed for the life of
    // the process.
    static std::once_flag once;
    static std::vector<std::string> cached;
    std::call_once(once, [] {
        std::filesystem::path ids = "/usr/share/misc/pci.ids";
        if (!std::filesystem::exists(ids))
            ids = "/usr/share/hwdata/pci.ids";
        cached = scanGPUNames("/sys/bus/pci/devices", ids);
    });
    return cached;
}

std::optional<std::string> GSGPU::integratedNameAmong(const std::vector<std::string>& names)
{
    for (const auto& name : names)
        if (name.rfind("Intel", 0) == 0)
            return name;
    return std::nullopt;
}

std::optional<std::string> GSGPU::discreteNameAmong(const std::vector<std::string>& names)
{
    for (const auto& name : names)
        if (name.rfind("Intel", 0) != 0)
            return name;
    return std::nullopt;
}

std::optional<std::string> GSGPU::integratedGPUName()
{
    // Both chips of this pair are NVIDIA, so the "Intel" prefix test would find no integrated one
    // among them.
    if (isLegacyMachine())
        return std::string("NVIDIA GeForce 9400M");
    return integratedNameAmong(getGPUNames());
}

std::optional<std::string> GSGPU::discreteGPUName()
{
    if (isLegacyMachine())
        return std::string("NVIDIA GeForce 9600M GT");
    return discreteNameAmong(getGPUNames());
}

bool GSGPU::isLegacyMachine()
{
    const auto names = getGPUNames();
    auto has = [&](const char* n) { return std::find(names.begin(), names.end(), n) != names.end(); };
    return has("NVIDIA GeForce 9400M") && has("NVIDIA GeForce 9600M GT");
}

bool GSGPU::is2010MacBookPro()
{
    const auto names = getGPUNames();
    return std::find(names.begin(), names.end(), "NVIDIA GeForce GT 330M") != names.end();
}
