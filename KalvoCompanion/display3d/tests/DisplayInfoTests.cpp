/*
 * Tests the path from raw monitor data to the published list of displays. `makeEdid` builds blocks
 * whose fields are known, `parseEdid` reads them, and the results are compared with the fixture
 * and with an external decoder. For hot-plug handling, `ScriptedMonitor` supplies the displays and
 * records log lines and delegate calls, so no screen is needed. Logging and refreshing happen
 * inside the reconfiguration callback, whereas delegate calls wait for the event loop. The last
 * test asks a running X server instead.
 */
#include "EdidFixture.h"
#include "KalvoCompanion/display3d/DisplayMonitorManager.h"
#include "KalvoCompanion/display3d/Edid.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>

namespace kalvo {
namespace {

using testing::EdidSpec;
using testing::makeEdid;

// A vendor number packs three letters of five bits each, with A as 1. For example, 6201 is 0x1839,
// which splits into 6, 1 and 25, giving FAY. A code can decode properly and still have no known
// name, as GSM shows.
TEST(DisplayInfoUtil, VendorCodesAndNames)
{
    struct Case {
        std::uint32_t number;
        const char* code;
        const char* name;
    };
    for (const Case& c : { Case { 0x0610, "APP", "Apple Inc." }, Case { 6201, "FAY", "FAY" },
             Case { 0x10AC, "DEL", "Dell Inc." }, Case { 0x1E6D, "GSM", "Unknown" },
             // Only the low 16 bits count.
             Case { 0x10000 | 0x0610, "APP", "Apple Inc." } }) {
        DisplayInfo display;
        display.setVendorNumber(c.number);
        EXPECT_EQ(display.vendorCode, QString(c.code)) << c.number;
        EXPECT_EQ(display.vendorName, QString(c.name)) << c.number;
    }
}

TEST(DisplayInfo, DebugDescriptionAndEquality)
{
    DisplayInfo display;
    display.id = 67;
    display.setVendorNumber(6201);
    display.model = 28674;
    display.serial = 255;
    display.unit = 2;
    display.uuid = QUuid("{0a1b2c3d-0000-4000-8000-00000000abcd}");
    display.isActive = display.isOnline = true;
    display.bounds = QRectF(1920, 0, 960, 960.5);
    display.rotation = 90;
    // The whole text is compared, so spacing and number formats count: the vendor and model appear
    // in decimal and hexadecimal, the serial in decimal only, the UUID in upper case, and bounds
    // and rotation with one decimal.
    EXPECT_EQ(display.debugDescription(),
        "DisplayInfo {\n  VendorNumber: 6201 (hex: 1839)\n  VendorCode:   FAY\n  VendorName:   FAY\n"
        "  Model:    28674 (hex: 7002)\n  Serial:   255\n  Unit:     2\n"
        "  UUID:     0A1B2C3D-0000-4000-8000-00000000ABCD\n"
        "  Built-in: false\n  Main:     false\n  Active:   true\n  Asleep:   false\n  Online:   true\n"
        "  Bounds:   (1920.0, 0.0, 960.0, 960.5)\n  Rotation: 90.0\n}");

    DisplayInfo sameId;
    sameId.id = 67;
    // Equality looks at the id alone: `sameId` has none of the other values set above and still
    // matches.
    EXPECT_EQ(display, sameId);
    sameId.id = 68;
    EXPECT_FALSE(display == sameId);
}

// The parser agrees with Debian's edid-decode on the same bytes.
TEST(Edid, MatchesEdidDecode)
{
    QTemporaryDir dir;
    for (const EdidSpec& spec : { EdidSpec {}, EdidSpec { "FAY", 2533, 0x12345678, "Veyra", 800, 800, 165, 165 },
             EdidSpec { "DEL", 0xA0C4, 7, "DELL U2720Q", 3840, 2160, 597, 336 } }) {
        const QByteArray bytes = makeEdid(spec);
        const auto parsed = parseEdid(bytes);
        ASSERT_TRUE(parsed);
        DisplayInfo display;
        display.setVendorNumber(parsed->vendorNumber);
        EXPECT_EQ(display.vendorCode, spec.vendorCode);
        EXPECT_EQ(parsed->productCode, spec.productCode);
        EXPECT_EQ(parsed->serialNumber, spec.serial);
        EXPECT_EQ(parsed->monitorName, spec.monitorName);
        EXPECT_EQ(parsed->preferredWidth, spec.width);
        EXPECT_EQ(parsed->preferredHeight, spec.height);
        EXPECT_EQ(parsed->widthMm, spec.widthMm);

        const QString path = dir.path() + "/edid.bin";
        QFile file(path);
        // The path is reused for each spec; opening with `WriteOnly` truncates what the previous
        // round left.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        // Closing flushes Qt's buffer, which must happen before another process reads the file.
        file.close();
        QProcess decode;
        decode.start("edid-decode", { path });
        // Also false when the program could not be started, so a machine without `edid-decode`
        // fails this test rather than skipping it.
        ASSERT_TRUE(decode.waitForFinished(10000));
        const QString out = QString::fromUtf8(decode.readAllStandardOutput());
        EXPECT_TRUE(out.contains("Manufacturer: " + spec.vendorCode)) << out.toStdString();
        // The newline ends the number: without it, model 2533 would also match a longer number
        // such as 25331.
        EXPECT_TRUE(out.contains(QString("Model: %1\n").arg(parsed->productCode))) << out.toStdString();
        if (spec.serial) {
            EXPECT_TRUE(out.contains(QString("Serial Number: %1").arg(parsed->serialNumber))) << out.toStdString();
        }
        EXPECT_TRUE(out.contains(QString("Display Product Name: '%1'").arg(parsed->monitorName)));
        // The space after the height serves the same purpose: "800x800 " does not match 800x8000.
        EXPECT_TRUE(out.contains(QString("%1x%2 ").arg(parsed->preferredWidth).arg(parsed->preferredHeight)));
        EXPECT_TRUE(out.contains(QString("(%1 mm x %2 mm)").arg(parsed->widthMm).arg(parsed->heightMm)));
    }
}

TEST(Edid, RejectsDamagedBlocks)
{
    QByteArray good = makeEdid({});
    // `QByteArray` shares its data until written to, so changing this copy leaves `good` intact.
    QByteArray badSum = good;
    // Flipping the lowest bit shifts the byte sum by one, so the 128 bytes no longer add up to a
    // multiple of 256.
    badSum[20] = char(badSum[20] ^ 1);
    QByteArray badHeader = good;
    badHeader[0] = 1;
    EXPECT_FALSE(parseEdid(good.left(127)));
    EXPECT_FALSE(parseEdid(badSum));
    EXPECT_FALSE(parseEdid(badHeader));
    EXPECT_FALSE(parseEdid({}));
}

TEST(Edid, NamesAreTextAndSizesAreKnownBothWaysOrNot)
{
    // Blocks as displays send them, changed after the fixture wrote them and sealed again.
    const auto changed = [](EdidSpec spec, std::map<int, int> bytes) {
        // Starts from a valid block, overwrites the given byte positions, then recomputes the
        // checksum so that the parser gets as far as the changed fields.
        QByteArray b = makeEdid(spec);
        for (const auto& [index, value] : bytes)
            b[index] = char(value);
        unsigned sum = 0;
        // Where `char` is signed, the cast makes 0xE9 add 233 rather than -23.
        for (int i = 0; i < 127; ++i)
            sum += static_cast<unsigned char>(b[i]);
        // The last byte brings the total to a multiple of 256. A sum of 1000 leaves 232, so 24 is
        // stored and the total is 1024. The outer remainder turns 256 into 0 when the sum already
        // fits.
        b[127] = char((256 - sum % 256) % 256);
        return b;
    };
    EdidSpec noTimingSize;
    // With no millimetre size in the timing, the parser has to fall back on bytes 21 and 22, which
    // hold centimetres: 20 and 11 give 200 and 110 mm. If just one of them is zero, the other
    // encodes an aspect ratio, so both sizes must come out as 0.
    noTimingSize.widthMm = noTimingSize.heightMm = 0;
    // The fixture's name "Veyra 3D" starts at byte 77, so byte 82 is its space. A NUL there ends
    // the name, and the X after it is ignored. Control characters are dropped without ending it:
    // replacing bytes 79 to 81, "yra", leaves "Ve 3D".
    const struct Case {
        const char* what;
        QByteArray bytes;
        QString name;
        int widthMm;
        int heightMm;
    } cases[] = {
        { "padded with NUL", changed({}, { { 82, 0 }, { 83, 'X' }, { 84, 0 } }), "Veyra", 197, 197 },
        { "control characters", changed({}, { { 79, 0x1B }, { 80, 0x7F }, { 81, 0x85 } }), "Ve 3D", 197, 197 },
        { "Latin-1 letters stay", changed({}, { { 78, 0xE9 } }), QString::fromLatin1("V\xe9yra 3D"), 197, 197 },
        { "centimetres", changed(noTimingSize, { { 21, 20 }, { 22, 11 } }), "Veyra 3D", 200, 110 },
        { "landscape aspect ratio", changed(noTimingSize, { { 21, 79 }, { 22, 0 } }), "Veyra 3D", 0, 0 },
        { "portrait aspect ratio", changed(noTimingSize, { { 21, 0 }, { 22, 79 } }), "Veyra 3D", 0, 0 },
    };
    for (const Case& c : cases) {
        const auto parsed = parseEdid(c.bytes);
        ASSERT_TRUE(parsed) << c.what;
        EXPECT_EQ(parsed->monitorName, c.name) << c.what;
        EXPECT_EQ(parsed->widthMm, c.widthMm) << c.what;
        EXPECT_EQ(parsed->heightMm, c.heightMm) << c.what;
    }
}

// Acts as both the manager under test and its delegate, so one object shows the order and number
// of effects on either side.
class ScriptedMonitor : public DisplayMonitorManager, public DisplayMonitorDelegate {
public:
    State& state() override { return m_state; }
    std::vector<DisplayInfo> activeDisplays() override
    {
        // A refresh asks for the active displays through this override, so counting the calls
        // counts the refreshes.
        ++refreshes;
        return displays;
    }
    void log(const QString& message) override { lines << message; }
    void displayDidTurnOn(std::uint32_t id) override { notes << QString("on %1").arg(id); }
    void displayDidTurnOff(std::uint32_t id) override { notes << QString("off %1").arg(id); }
    void displayDesktopShapeDidChange(std::uint32_t id) override { notes << QString("shape %1").arg(id); }

    std::vector<DisplayInfo> displays;
    int refreshes = 0;
    QStringList lines;
    QStringList notes;

private:
    State m_state;
};

DisplayInfo display(std::uint32_t id, bool isMain)
{
    DisplayInfo info;
    info.id = id;
    info.isMain = isMain;
    info.isActive = info.isOnline = true;
    info.setVendorNumber(0x0610);
    return info;
}

TEST(DisplayMonitor, ReconfigurationFlags)
{
    namespace F = DisplayChangeFlags;
    struct Case {
        std::uint32_t flags;
        int refreshes;
        QStringList lines;
        QStringList notes;
    };
    // Flags are handled one by one: each recognised bit brings one refresh and one log line, so
    // three bits give three of both. Connecting and disconnecting are logged but not passed to the
    // delegate, which is why the first case has three lines and two notes. The flags in the last
    // two cases cause nothing.
    const Case cases[] = {
        { F::add | F::enabled | F::desktopShapeChanged, 3,
            { "Display 5: connected", "Display 5: turned on", "Display 5: desktop shape changed" },
            { "on 5", "shape 5" } },
        { F::remove | F::disabled, 2, { "Display 5: disconnected", "Display 5: turned off" }, { "off 5" } },
        { F::setMain, 0, {}, {} },
        { F::setMode | F::moved | F::beginConfiguration | F::mirror | F::unMirror, 0, {}, {} },
    };
    for (const Case& c : cases) {
        ScriptedMonitor monitor;
        monitor.setDelegate(&monitor);
        monitor.displays = { display(5, true) };
        DisplayMonitorManager::displayReconfigurationCallback(5, c.flags, &monitor);
        EXPECT_EQ(monitor.refreshes, c.refreshes) << c.flags;
        EXPECT_EQ(monitor.lines, c.lines) << c.flags;
        EXPECT_TRUE(monitor.notes.isEmpty()) << "delegates are told later, on the main thread";
        // Delivers the queued delegate calls; the counts and log lines above were complete before
        // this.
        QCoreApplication::processEvents();
        EXPECT_EQ(monitor.notes, c.notes) << c.flags;
    }
    // No monitor: nothing at all.
    DisplayMonitorManager::displayReconfigurationCallback(5, F::add, nullptr);

    // A delegate that detached before delivery is not told.
    ScriptedMonitor monitor;
    monitor.setDelegate(&monitor);
    DisplayMonitorManager::displayReconfigurationCallback(5, F::enabled, &monitor);
    // The call is already queued at this point, so detaching has to take effect at delivery, not
    // only for later changes.
    monitor.setDelegate(nullptr);
    QCoreApplication::processEvents();
    EXPECT_TRUE(monitor.notes.isEmpty());
}

TEST(DisplayMonitor, RefreshRepublishesDisplaysButNotAnUnchangedMain)
{
    ScriptedMonitor monitor;
    int displayLists = 0;
    int mains = 0;
    auto a = monitor.state().displays.subscribe([&](const auto&) { ++displayLists; }, platform::Delivery::immediate);
    auto b = monitor.state().mainDisplay.subscribe([&](const auto&) { ++mains; }, platform::Delivery::immediate);
    // Subscribing delivers the current value at once, so both counters start at 1 and the numbers
    // below include that first call.
    ASSERT_EQ(displayLists, 1);
    ASSERT_EQ(mains, 1);

    monitor.displays = {};
    monitor.refreshDisplays(); // none before, none now
    EXPECT_EQ(displayLists, 2);
    EXPECT_EQ(mains, 1);

    // The main display is found by its flag and not by its position: id 3 comes second in the list
    // and is still chosen.
    monitor.displays = { display(7, false), display(3, true) };
    monitor.refreshDisplays();
    EXPECT_EQ(mains, 2);
    EXPECT_EQ(monitor.state().mainDisplay()->id, 3u);

    // Same main id with other details: not republished.
    monitor.displays = { display(3, true) };
    monitor.displays[0].bounds = QRectF(0, 0, 10, 10);
    monitor.refreshDisplays();
    EXPECT_EQ(displayLists, 4);
    EXPECT_EQ(mains, 2);

    // No display is marked as main, so the value goes from id 3 to empty. That counts as a change,
    // and the only display left is not promoted.
    monitor.displays = { display(7, false) };
    monitor.refreshDisplays();
    EXPECT_EQ(mains, 3);
    EXPECT_FALSE(monitor.state().mainDisplay());
}

TEST(DisplayMonitor, InventoryLog)
{
    ScriptedMonitor monitor;
    monitor.displays = { display(1, true) };
    monitor.refreshDisplays();
    // Logs the count as one message and the descriptions as another.
    monitor.logConnectedDisplays();
    ASSERT_EQ(monitor.lines.size(), 2);
    EXPECT_EQ(monitor.lines[0], "Connected 1 displays");
    EXPECT_EQ(monitor.lines[1].toStdString(), display(1, true).debugDescription());

    monitor.displays = {};
    monitor.refreshDisplays();
    monitor.lines.clear();
    monitor.logConnectedDisplays();
    // With no displays the second message is still logged, as an empty string.
    EXPECT_EQ(monitor.lines, QStringList({ "Connected 0 displays", "" }));
}

// Xvfb offers one RandR output: it is found, active, online and the main display.
TEST(XRandRDisplayMonitor, EnumeratesTheXServersOutput)
{
    // Without an X server there is nothing to enumerate, so the test is skipped instead of
    // failing.
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        GTEST_SKIP() << "no X display";
    XRandRDisplayMonitor monitor;
    monitor.refreshDisplays();
    const auto displays = monitor.state().displays();
    ASSERT_FALSE(displays.empty());
    EXPECT_TRUE(displays[0].isActive);
    EXPECT_TRUE(displays[0].isOnline);
    EXPECT_FALSE(displays[0].outputName.isEmpty());
    EXPECT_GT(displays[0].width, 0);
    EXPECT_FALSE(displays[0].modes.empty());
    ASSERT_TRUE(monitor.state().mainDisplay());
    EXPECT_TRUE(monitor.state().mainDisplay()->isMain);
    // Nothing is expected of this pair beyond running through; the callback is removed before
    // `monitor` goes out of scope.
    monitor.registerReconfigurationCallback();
    monitor.removeReconfigurationCallback();
}

} // namespace
} // namespace kalvo
