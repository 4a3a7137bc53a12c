/*
 * Checks which displays are taken for the accessory and as which version, and how the device list
 * is published, logged and encoded. The displays are built by hand, so no hardware is involved:
 * the helpers make an ordinary external display, and a test changes the properties it is about.
 * Detection results are reduced to pairs of id and version, which lets one comparison cover
 * selection, order and version together.
 */
#include "KalvoCompanion/display3d/VeyraDeviceManager.h"

#include <gtest/gtest.h>

namespace kalvo {
namespace {

using Version = VeyraDevice::Version;

// A pixel size of 0 means the same as the logical size, that is, an unscaled mode; passing larger
// pixel sizes makes a scaled one.
DisplayInfo::Mode mode(int width, int height, int pixelWidth = 0, int pixelHeight = 0, bool usable = true)
{
    DisplayInfo::Mode m;
    m.width = width;
    m.height = height;
    m.pixelWidth = pixelWidth ? pixelWidth : width;
    m.pixelHeight = pixelHeight ? pixelHeight : height;
    m.isUsableForDesktopGUI = usable;
    return m;
}

// The defaults match the accessory neither by vendor and model nor by mode, so a display counts
// only through what the caller passes.
DisplayInfo external(std::uint32_t id, std::uint32_t vendor = 0x10AC, std::uint32_t model = 1,
    std::vector<DisplayInfo::Mode> modes = { mode(1920, 1080) })
{
    DisplayInfo display;
    display.id = id;
    display.outputName = QString("DP-%1").arg(id);
    display.setVendorNumber(vendor);
    display.model = model;
    display.isActive = display.isOnline = true;
    display.modes = std::move(modes);
    return display;
}

std::vector<std::pair<std::uint32_t, Version>> detected(const std::vector<DisplayInfo>& displays)
{
    std::vector<std::pair<std::uint32_t, Version>> out;
    for (const auto& device : VeyraDeviceManager::detectDevices(displays))
        out.emplace_back(device.display.id, device.version);
    return out;
}

TEST(VeyraDetection, QualifyingModesAndVersions)
{
    struct Case {
        std::vector<DisplayInfo::Mode> modes;
        bool hasMode;
        Version version;
    };
    // The third row lists 960 before 800 and still gives v0, so the 800 mode decides whatever the
    // order. Logical and pixel sizes must both fit: 800 points drawn with 1600 pixels do not
    // qualify.
    const Case cases[] = {
        { { mode(800, 800) }, true, Version::v0 },
        { { mode(960, 960) }, true, Version::v1 },
        { { mode(960, 960), mode(800, 800) }, true, Version::v0 },
        { { mode(800, 800, 1600, 1600) }, false, Version::unknown }, // scaled
        { { mode(800, 800, 0, 0, false) }, false, Version::unknown }, // not for the desktop
        { { mode(800, 600), mode(1024, 1024) }, false, Version::unknown },
    };
    for (const Case& c : cases) {
        const auto display = external(9, 0x10AC, 1, c.modes);
        EXPECT_EQ(VeyraDeviceManager::hasVeyraDisplayMode(display), c.hasMode);
        EXPECT_EQ(VeyraDevice::versionOf(display), c.version);
    }
}

TEST(VeyraDetection, Candidates)
{
    auto mainFay = external(1, 6201, 28674);
    mainFay.isMain = true;
    auto builtinFay = external(2, 6201, 28674);
    builtinFay.isBuiltin = true;
    // The mode alone would give v1; model 2533 gives v0, which shows that the model decides when
    // the identity matches.
    auto asleepFay = external(3, 6201, 2533, { mode(960, 960) });
    asleepFay.isAsleep = true;
    auto offlineFay = external(4, 6201, 28674);
    offlineFay.isOnline = false;
    const auto squareOnly = external(5, 0x10AC, 1, { mode(800, 800) });
    // The vendor matches but model 77 is not a known one, so this display can qualify only through
    // its mode.
    const auto otherFayModel = external(6, 6201, 77, { mode(960, 960) });
    // The opposite conflict: an 800 mode with the model that stands for v1.
    const auto secondFay = external(7, 6201, 28674, { mode(800, 800) });

    using R = std::vector<std::pair<std::uint32_t, Version>>;
    // Main and built-in never; asleep does not matter; identity gives the version from the model.
    EXPECT_EQ(detected({ mainFay, builtinFay, asleepFay, offlineFay }), (R { { 3, Version::v0 } }));
    // Identity beats modes; two devices keep their order.
    EXPECT_EQ(detected({ squareOnly, secondFay, asleepFay }), (R { { 7, Version::v1 }, { 3, Version::v0 } }));
    // Without an identity match the modes decide, and the version comes from them.
    EXPECT_EQ(detected({ squareOnly, otherFayModel }), (R { { 5, Version::v0 }, { 6, Version::v1 } }));
    EXPECT_EQ(detected({ mainFay }), R {});
}

// Keeps logged lines in memory so that their exact text can be compared.
class RecordingManager : public VeyraDeviceManager {
public:
    void log(const QString& message) override { lines << message; }
    QStringList lines;
};

TEST(VeyraDeviceManager, PublishesEveryListAndLogs)
{
    RecordingManager manager;
    int published = 0;
    auto subscription
        = manager.state().veyraDevices.subscribe([&](const auto&) { ++published; }, platform::Delivery::immediate);
    const std::vector<DisplayInfo> displays { external(1, 6201, 28674), external(2, 6201, 2533) };
    manager.updateDevices(displays);
    manager.updateDevices(displays);
    // The current value delivered on subscribing and two updates make three; the second list
    // equals the first and is published all the same.
    EXPECT_EQ(published, 3);
    ASSERT_EQ(manager.lines.size(), 2);
    // Models are logged in upper-case hexadecimal: 28674 is 7002 and 2533 is 9E5.
    EXPECT_EQ(manager.lines[0].toStdString(),
        "VeyraDevice {\n  Version:      V1 (960x960)\n  Display ID:   1\n  Display Name: UNKNOWN\n"
        "  Model:        7002\n  Serial:       0\n}, VeyraDevice {\n  Version:      V0 (800x800)\n"
        "  Display ID:   2\n  Display Name: UNKNOWN\n  Model:        9E5\n  Serial:       0\n}");
    // With several devices the first in the list counts as the connected one.
    EXPECT_EQ(manager.state().connectedDevice()->display.id, 1u);

    manager.updateDevices({});
    // An empty list still logs a line, with empty text.
    EXPECT_EQ(manager.lines.last(), "");
    EXPECT_FALSE(manager.state().connectedDevice());
}

TEST(VeyraDevice, EncodingEqualityAndVersionDecoding)
{
    auto display = external(4, 6201, 28674);
    display.serial = 0;
    const VeyraDevice device { display, Version::v1 };
    nlohmann::ordered_json json = device;
    // The version is a number and the rest are strings, with the vendor in decimal but model and
    // serial in hexadecimal. The ordered JSON type keeps the order of insertion, so the dumped
    // text can be compared whole.
    EXPECT_EQ(json.dump(), R"({"version":1,"displayName":"UNKNOWN","vendor":"6201","model":"7002","serial":"0"})");
    display.serial = 0xBEEF;
    display.model = 2533;
    EXPECT_EQ(nlohmann::ordered_json(VeyraDevice { display, Version::unknown }).dump(),
        R"({"version":-1,"displayName":"UNKNOWN","vendor":"6201","model":"9E5","serial":"BEEF"})");

    // The two differ in vendor, model and version yet compare equal, so none of these may enter
    // the hash either.
    EXPECT_EQ(device, (VeyraDevice { external(4), Version::v0 }));
    EXPECT_EQ(std::hash<VeyraDevice>()(device), std::hash<VeyraDevice>()(VeyraDevice { external(4), Version::v0 }));
    EXPECT_LT(Version::unknown, Version::v0);
    EXPECT_LT(Version::v0, Version::v1);

    for (int raw : { -1, 0, 1 })
        EXPECT_EQ(rawValue(nlohmann::json(raw).get<Version>()), raw);
    // Numbers past the signed range must not wrap onto a version.
    for (const char* bad : { "2", "-2", "\"1\"", "1.5", "18446744073709551615", "18446744073709551614",
             "9223372036854775808", "18446744073709551616" })
        EXPECT_THROW(nlohmann::json::parse(bad).get<Version>(), nlohmann::json::exception) << bad;
}

} // namespace
} // namespace kalvo
