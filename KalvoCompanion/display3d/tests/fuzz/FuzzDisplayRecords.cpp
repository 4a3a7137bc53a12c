// What a display and a stored accessory record can hand the program: EDID blocks (often with a
// valid header and checksum, so that the descriptors are reached), the displays built from them
// as the XRandR monitor does, accessory detection over them, and a stored version. A parsed name
// is printable text, a size is known in both directions or neither, every detected accessory is
// a candidate display with the version its identity or modes give, and a version decodes only
// from the exact numbers -1, 0 and 1.
#include "KalvoCompanion/display3d/Edid.h"
#include "KalvoCompanion/display3d/VeyraDeviceManager.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

namespace {

using kalvo::DisplayInfo;
using kalvo::VeyraDevice;
using kalvo::VeyraDeviceManager;

// Lengths run from nothing through a partial block to more than two blocks of 128 bytes. Random
// bytes would hardly ever carry a valid header and checksum, so some inputs have both written over
// them.
QByteArray consumeEdid(FuzzedDataProvider& in)
{
    const bool repaired = in.ConsumeBool();
    auto bytes = in.ConsumeBytes<char>(in.ConsumeIntegralInRange<size_t>(0, 300));
    if (repaired && bytes.size() >= 128) {
        static const char header[] = { 0, char(0xFF), char(0xFF), char(0xFF), char(0xFF), char(0xFF), char(0xFF), 0 };
        std::copy(std::begin(header), std::end(header), bytes.begin());
        // The header counts towards the checksum, so it has to be in place first. If the 127 bytes
        // add up to 496, the last byte becomes 16 and the total 512, a multiple of 256.
        unsigned sum = 0;
        for (size_t i = 0; i < 127; ++i)
            sum += static_cast<unsigned char>(bytes[i]);
        bytes[127] = char((256 - sum % 256) % 256);
    }
    return QByteArray(bytes.data(), qsizetype(bytes.size()));
}

// Aborting on a broken rule makes the fuzzer keep the input as a crash.
void checkEdid(const kalvo::EdidInfo& edid)
{
    for (QChar c : edid.monitorName) {
        // Control characters are refused in both ranges: below 0x20, and from 0x7F up to 0x9F.
        if (c.unicode() < 0x20 || (c.unicode() >= 0x7F && c.unicode() < 0xA0))
            std::abort();
    }
    if (edid.monitorName != edid.monitorName.trimmed())
        std::abort();
    // The first comparison catches a size known in one direction only; the other two are needed
    // for pairs such as -1 and 0, which it lets through.
    if ((edid.widthMm > 0) != (edid.heightMm > 0) || edid.widthMm < 0 || edid.heightMm < 0)
        std::abort();
    // An EDID timing stores each size in 12 bits, eight in one byte and four in another, so 4095
    // is the largest.
    if (edid.preferredWidth < 0 || edid.preferredWidth > 4095 || edid.preferredHeight < 0
        || edid.preferredHeight > 4095)
        std::abort();
}

// As the XRandR monitor builds one.
DisplayInfo consumeDisplay(FuzzedDataProvider& in, std::uint32_t id)
{
    DisplayInfo display(id, QStringLiteral("DP-%1").arg(id), QStringLiteral("DP-%1").arg(id));
    // Set before parsing so that the vendor code and name exist even when no EDID is accepted; the
    // check further down requires them on every path.
    display.setVendorNumber(0);
    if (const auto edid = kalvo::parseEdid(consumeEdid(in))) {
        checkEdid(*edid);
        display.setVendorNumber(edid->vendorNumber);
        display.model = edid->productCode;
        display.serial = edid->serialNumber;
        if (!edid->monitorName.isEmpty())
            display.name = edid->monitorName;
    } else if (in.ConsumeBool()) {
        // The accessory's identity without an EDID the parser takes.
        display.setVendorNumber(VeyraDeviceManager::veyraVendorNumber);
        display.model = in.ConsumeBool() ? VeyraDeviceManager::modelV0 : VeyraDeviceManager::modelV1;
    }
    if (!display.vendorCode || display.vendorCode->size() != 3 || !display.vendorName)
        std::abort();
    display.isBuiltin = in.ConsumeBool();
    display.isMain = in.ConsumeBool();
    display.isActive = in.ConsumeBool();
    display.isOnline = in.ConsumeBool();
    display.rotation = in.ConsumeFloatingPoint<double>();
    display.bounds = QRectF(in.ConsumeFloatingPoint<double>(), in.ConsumeFloatingPoint<double>(),
        in.ConsumeFloatingPoint<double>(), in.ConsumeFloatingPoint<double>());
    const size_t modes = in.ConsumeIntegralInRange<size_t>(0, 6);
    for (size_t i = 0; i < modes; ++i) {
        // A random 64-bit number would practically never be 800 or 960, so half of the draws come
        // from this table, with doubled, zero and negative sizes beside the two that qualify. The
        // index range below must follow the table's length.
        static constexpr std::int64_t kSizes[] = { 800, 960, 1600, 1920, 0, -800 };
        DisplayInfo::Mode mode;
        mode.modeId = in.ConsumeIntegral<std::uint32_t>();
        const auto size = [&] {
            return in.ConsumeBool() ? kSizes[in.ConsumeIntegralInRange<size_t>(0, 5)]
                                    : in.ConsumeIntegral<std::int64_t>();
        };
        mode.width = size();
        // Copying the width often gives square modes, and copying both into the pixel sizes gives
        // unscaled ones; a mode needs both to qualify.
        mode.height = in.ConsumeBool() ? mode.width : size();
        mode.pixelWidth = in.ConsumeBool() ? mode.width : size();
        mode.pixelHeight = in.ConsumeBool() ? mode.height : size();
        mode.refreshRate = in.ConsumeFloatingPoint<double>();
        mode.isUsableForDesktopGUI = in.ConsumeBool();
        (void)mode.debugDescription();
        display.modes.push_back(mode);
    }
    (void)display.debugDescription();
    return display;
}

// The vendor and model come first and the modes only after them, so a v1 model with an 800 mode is
// still expected as v1.
VeyraDevice::Version expectedVersion(const DisplayInfo& display)
{
    if (display.vendorNumber == VeyraDeviceManager::veyraVendorNumber && display.model == VeyraDeviceManager::modelV1)
        return VeyraDevice::Version::v1;
    if (display.vendorNumber == VeyraDeviceManager::veyraVendorNumber && display.model == VeyraDeviceManager::modelV0)
        return VeyraDevice::Version::v0;
    return VeyraDevice::versionOf(display);
}

// Checks hold for the devices returned, so an empty result passes.
void checkDetection(const std::vector<DisplayInfo>& displays)
{
    for (const VeyraDevice& device : VeyraDeviceManager::detectDevices(displays)) {
        const DisplayInfo& d = device.display;
        if (!d.isActive || !d.isOnline || d.isMain || d.isBuiltin || device.version != expectedVersion(d))
            std::abort();
        if (device.debugDescription().empty())
            std::abort();
        // The stored record's version reads back as the same version.
        const nlohmann::json record = device;
        if (record.at("version").get<VeyraDevice::Version>() != device.version)
            std::abort();
    }
}

void checkStoredVersion(const std::string& text)
{
    // With exceptions turned off the parser returns a discarded value for malformed text, and such
    // input ends here.
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded())
        return;
    VeyraDevice::Version version;
    try {
        version = json.get<VeyraDevice::Version>();
    } catch (const nlohmann::json::exception&) {
        // Refusing a value is a valid outcome, but only with the library's own exception; any
        // other type escapes and stops the run.
        return;
    }
    // Unsigned numbers are tested first because is_number_integer is true for them too. Read as
    // signed, 18446744073709551615 would turn into -1 and pass for a version.
    const bool exact = json.is_number_unsigned()
        ? json.get<std::uint64_t>() <= 1
        : json.is_number_integer() && json.get<std::int64_t>() >= -1 && json.get<std::int64_t>() <= 1;
    // The order matters: for a string or an array, exact is false and the conversion, which would
    // throw, is not reached.
    if (!exact || json.get<std::int64_t>() != kalvo::rawValue(version))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    // The text is capped at 64 characters so that input can be left for the displays.
    checkStoredVersion(in.ConsumeRandomLengthString(64));
    std::vector<DisplayInfo> displays;
    const size_t count = in.ConsumeIntegralInRange<size_t>(0, 4);
    // Ids start at 1 and differ within one run.
    for (size_t i = 0; i < count; ++i)
        displays.push_back(consumeDisplay(in, std::uint32_t(i + 1)));
    checkDetection(displays);
    return 0;
}
