/*
 * Drives the shared capture devices manager with cameras plugged into a test backend and checks
 * what its listeners are served. A typical test plugs a camera, adds recording listeners with
 * different settings, starts the manager, waits for enough frames, then compares the kept buffers
 * and the backend's stream counts. Frames arrive on another thread, so the recorders lock and the
 * tests poll with a time limit. The manager outlives each test: the fixture stops it first, tests
 * that set a factory or delegate clear it again, and capturer counts are compared only with
 * earlier counts.
 */
#include "OrbiskCorvex/tests/ZVKCaptureTestSupport.h"
#include "OrbiskGreenscreen/ZVKOrbiskGreenscreenImageProcessor.h"
#include "ZVKCaptureDevicesExtension/ZVKCaptureDevicesManager.h"
#include "testing/WaitChecks.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

using namespace capturetest;

namespace {

// Upper limit for the polled waits; the calibration test uses a longer one of its own.
constexpr int kWait = 10000;

// Holds references, so the buffers cannot go back to a pool while a test compares them. Without
// that, two equal addresses could mean a reused buffer and not a shared one.
struct Served {
    PixelBufferRef frame;
    PixelBufferRef mask;
};

// Keeps what it is served.
class RecordingListener : public ZVKCaptureDevicesManagerCapturerListener {
public:
    // The type picks the mask: 0 is person segmentation, 1 is chroma key, and -1 asks for none.
    explicit RecordingListener(std::int64_t type = -1)
        : settings(ZVKCaptureDevicesManagerSettings::create())
    {
        settings->setImageProcessorType(type);
    }
    void videoFrameAvailable(platform::PixelBuffer* frame, platform::PixelBuffer* mask,
        const std::shared_ptr<ZVKBlendoraInputCaptureDeviceInfo>& device) override
    {
        std::lock_guard lock(m_lock);
        // The pointers arrive raw; taking a reference keeps each buffer alive after the call
        // returns. A missing mask is stored as null, which the tests read as "served without a
        // mask".
        served.push_back({ PixelBufferRef::retain(frame), mask ? PixelBufferRef::retain(mask) : nullptr });
        // Only changes of device are noted, so any number of frames from one camera leaves a
        // single entry. A null device is noted as an empty string.
        if (m_devices.empty() || m_devices.back() != (device ? device->identifier() : std::string()))
            m_devices.push_back(device ? device->identifier() : std::string());
        // Enough to compare, few enough not to empty the camera's pool.
        if (served.size() > 3) {
            served.erase(served.begin());
            ++dropped;
        }
    }
    // Hands out the listener's own settings object, so what a test changes after construction is
    // what the manager sees.
    std::shared_ptr<ZVKCaptureDevicesManagerSettings> segmentationSettings() const override { return settings; }
    // Total ever served, not the number kept: after five frames three are kept and two dropped,
    // which gives 5. Waits and frame counts depend on this staying exact.
    std::size_t count() const
    {
        std::lock_guard lock(m_lock);
        return served.size() + dropped;
    }
    std::vector<Served> snapshot() const
    {
        // The copy is made under the lock and shares the pixel buffers, so the test can walk
        // through it while new frames arrive.
        std::lock_guard lock(m_lock);
        return served;
    }

    std::vector<std::string> devices() const
    {
        std::lock_guard lock(m_lock);
        return m_devices;
    }

    std::shared_ptr<ZVKCaptureDevicesManagerSettings> settings;

private:
    mutable std::mutex m_lock;
    std::vector<Served> served;
    std::vector<std::string> m_devices;
    std::size_t dropped = 0;
};

// A stand-in person segmentation on the CPU: the model finds 200 everywhere; hard edges cut at
// the threshold into a new mask, soft edges take 50 off the mask they are given, in place.
class CpuSegmentation : public ZVKSegmentationImageProcessor {
public:
    PixelBufferRef processPixelBuffer(platform::PixelBuffer* frame, bool) override
    {
        // Atomic because the model runs on the thread that serves frames while the test reads the
        // count from its own.
        ++modelRuns;
        auto mask
            = platform::PixelBuffer::create(frame->width(), frame->height(), platform::PixelFormat::oneComponent8);
        for (int y = 0; y < mask->height(); ++y)
            std::memset(mask->baseAddress() + y * mask->bytesPerRow(), 200, std::size_t(mask->width()));
        return mask;
    }
    PixelBufferRef postprocessMaskBuffer(platform::PixelBuffer* mask, platform::PixelBuffer*) override
    {
        if (!m_hardEdges) {
            // 200 becomes 150 on the first pass and would become 100 on a second pass over the
            // same buffer. The result is the very mask that was passed in, so a caller that still
            // needs the raw mask has to pass a copy.
            for (int y = 0; y < mask->height(); ++y)
                for (int x = 0; x < mask->width(); ++x)
                    mask->baseAddress()[y * mask->bytesPerRow() + x] -= 50;
            return PixelBufferRef::retain(mask);
        }
        auto cut = platform::PixelBuffer::create(mask->width(), mask->height(), platform::PixelFormat::oneComponent8);
        // The comparison is strict and on the 0 to 255 scale: a threshold of 0.7 cuts at 178.5, so
        // 200 gives 255, while 0.8 cuts at 204 and would give 0. The input mask is left untouched.
        for (int y = 0; y < mask->height(); ++y)
            for (int x = 0; x < mask->width(); ++x)
                cut->baseAddress()[y * cut->bytesPerRow() + x]
                    = mask->baseAddress()[y * mask->bytesPerRow() + x] > m_threshold * 255 ? 255 : 0;
        return cut;
    }
    // Edges and threshold are state of the one processor that all listeners share, so they have to
    // be set for a listener's settings before its mask is postprocessed.
    void setHardEdgesEnabled(bool enabled) override { m_hardEdges = enabled; }
    void setThreshold(double threshold) override { m_threshold = threshold; }

    std::atomic<int> modelRuns { 0 };

private:
    bool m_hardEdges = true;
    double m_threshold = 0.5;
};

class RecordingDelegate : public ZVKCaptureDevicesManagerDelegate {
public:
    void captureDevicesManagerDidRemoveDeviceInfo(
        ZVKCaptureDevicesManager*, const std::shared_ptr<ZVKBlendoraInputCaptureDeviceInfo>& info) override
    {
        std::lock_guard lock(m_lock);
        // "(null)" records a call that came without a device info, which must stay distinct from
        // no call at all.
        removed.push_back(info ? info->identifier() : "(null)");
    }
    std::vector<std::string> snapshot()
    {
        std::lock_guard lock(m_lock);
        return removed;
    }

private:
    std::mutex m_lock;
    std::vector<std::string> removed;
};

// Looks the camera up in the backend by its ID, so the camera has to be plugged before this is
// called.
std::shared_ptr<ZVKBlendoraInputCaptureDeviceInfo> infoOf(const std::string& id)
{
    return ZVKBlendoraInputCaptureDeviceInfo::initWithDevice(backend()->deviceWithUniqueID(id));
}

struct ZVKCaptureDevicesManagerTest : ::testing::Test {
    void SetUp() override
    {
        // A fatal failure here makes the test framework skip the test body, so the tests can use
        // the backend without checking it again.
        ASSERT_TRUE(backend());
        manager = ZVKCaptureDevicesManager::sharedManager();
        manager->setStarted(false);
    }
    std::shared_ptr<ZVKCaptureDevicesManager> manager;
};

} // namespace

TEST(ZVKCaptureDevicesManagerSettings, DefaultsAndTheHashesThatShareMasks)
{
    auto settings = ZVKCaptureDevicesManagerSettings::create();
    EXPECT_TRUE(settings->hardEdgesEnabled());
    EXPECT_FALSE(settings->isDegreenEnabled());
    // Compared bit by bit, so even the smallest change of the default fails. The default chroma
    // key hash below shows it rounded to 47 hundredths.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(settings->thresholdSensitivity()), 0x3EF3024Fu);
    EXPECT_EQ(settings->smoothing(), 0.f);
    EXPECT_EQ(settings->degreenThreshold(), 0.f);
    EXPECT_TRUE(settings->colorToReplace()->isEqualToColor(ZVKColor::greenColor().get()));
    EXPECT_EQ(settings->imageProcessorType(), -1);
    EXPECT_EQ(settings->threshold(), 0.5);
    EXPECT_EQ(settings->prefferedVideoSize(), (platform::Size { 1280, 720 }));
    EXPECT_FALSE(settings->usesDifferentPostprocessing());
    // Type -1 makes no mask, and its hash is empty.
    EXPECT_EQ(settings->optionsHash(), "");

    // Each case starts from default settings, so a hash shows the defaults together with the
    // change. A segmentation hash holds the hard edges flag and the threshold in hundredths: the
    // defaults true and 0.5 give 1 and 50.
    struct Case {
        std::function<void(ZVKCaptureDevicesManagerSettings&)> change;
        const char* hash;
    };
    const Case cases[] = {
        { [](auto& s) { s.setImageProcessorType(0); }, "segmentation_1_50" },
        { [](auto& s) { s.setImageProcessorType(1); }, "chroma_key_#00ff00ff_47_0_0_0" },
        { [](auto& s) {
             // 0.125 is exact in binary, so 12.5 hundredths is a true tie, and it has to come out
             // as 13.
             s.setImageProcessorType(0);
             s.setHardEdgesEnabled(false);
             s.setThreshold(0.125); // halves away from zero
         },
            "segmentation_0_13" },
        { [](auto& s) {
             s.setImageProcessorType(0);
             // A negative threshold shows as 0 in the hash, not as -30.
             s.setThreshold(-0.3);
         },
            "segmentation_1_0" },
        { [](auto& s) {
             // The chroma key fields are colour, sensitivity, smoothing, degreen flag and degreen
             // threshold: 0.125 gives 13, 0.25 gives 25, true gives 1 and 0.5 gives 50. Hard edges
             // and the segmentation threshold have no place in it.
             s.setImageProcessorType(1);
             s.setColorToReplace(ZVKColor::colorWithHexString("#ff0000ff"));
             s.setThresholdSensitivity(0.125f);
             s.setSmoothing(0.25f);
             s.setDegreenEnabled(true);
             s.setDegreenThreshold(0.5f);
         },
            "chroma_key_#ff0000ff_13_25_1_50" },
        { [](auto& s) { s.setImageProcessorType(7); }, "" },
    };
    for (const auto& c : cases) {
        auto changed = ZVKCaptureDevicesManagerSettings::create();
        c.change(*changed);
        EXPECT_EQ(changed->optionsHash(), c.hash);
        // Of the types tried, only segmentation has postprocessing of its own; chroma key and the
        // unknown type 7 do not.
        EXPECT_EQ(changed->usesDifferentPostprocessing(), changed->imageProcessorType() == 0) << c.hash;
    }

    int notices = 0;
    auto token = settings->addObserver("prefferedVideoSize", {}, [&](const platform::KeyValueChange&) { ++notices; });
    settings->setPrefferedVideoSize({ 640, 360 });
    // Exactly one notice: adding the observer with empty options must not call it, and one change
    // must not be told twice.
    EXPECT_EQ(notices, 1);
}

TEST_F(ZVKCaptureDevicesManagerTest, EqualSettingsShareOneMaskAndTheModelRunsOnceAFrame)
{
    auto segmentation = std::make_shared<CpuSegmentation>();
    // The factory hands out the test's own processor, so its run count can be read after the
    // camera has stopped.
    manager->setSegmentationProcessorFactory([segmentation] { return segmentation; });
    PluggedCamera camera(capturetest::camera("masks", 0xff808080, { format(1280, 720) }));
    const auto device = infoOf("masks");

    // Soft edges first: they must not wear down the raw mask the others are cut from.
    auto soft = std::make_shared<RecordingListener>(0);
    soft->settings->setHardEdgesEnabled(false);
    auto high = std::make_shared<RecordingListener>(0);
    high->settings->setThreshold(0.7);
    auto sameAsHigh = std::make_shared<RecordingListener>(0);
    sameAsHigh->settings->setThreshold(0.7);
    // Keeps the default threshold of 0.5. The model's 200 is above both 127.5 and 178.5, so this
    // mask has the same bytes as the one cut at 0.7, and only the buffer's address can show that
    // they were made separately.
    auto low = std::make_shared<RecordingListener>(0);
    auto noMask = std::make_shared<RecordingListener>(-1);
    auto regular = std::make_shared<RecordingListener>(-1);
    for (const auto& listener : { soft, high, sameAsHigh, low, noMask })
        manager->addListener(listener, device, true);
    manager->addListener(regular, device, false);
    EXPECT_EQ(backend()->liveCameraStreamsCount("masks"), 0u) << "nothing runs before the manager starts";
    manager->setStarted(true);
    // Three frames fill what a recorder keeps. The listener without a mask type is left out, since
    // it is never served and the wait would run into its limit.
    ASSERT_TRUE_WITHIN(soft->count() >= 3 && high->count() >= 3 && sameAsHigh->count() >= 3 && low->count() >= 3
            && regular->count() >= 3,
        kWait);
    manager->setStarted(false);
    // The recorders are read only after the stream is gone, so their counts stand still and equal
    // positions in them belong to the same frame.
    ASSERT_TRUE_WITHIN(backend()->liveCameraStreamsCount("masks") == 0, kWait);

    EXPECT_EQ(noMask->count(), 0u) << "a greenscreen listener without a mask type gets nothing";
    for (const auto& served : regular->snapshot())
        EXPECT_FALSE(served.mask) << "regular listeners get no mask";
    // Holds because every listener was added before the start: the regular listener has seen each
    // frame of the run, and four segmentation listeners must not have added further model runs.
    EXPECT_EQ(segmentation->modelRuns.load(), int(regular->count())) << "one model run a frame";

    const auto highServed = high->snapshot();
    const auto sameServed = sameAsHigh->snapshot();
    const auto lowServed = low->snapshot();
    const auto softServed = soft->snapshot();
    ASSERT_EQ(highServed.size(), sameServed.size());
    for (std::size_t i = 0; i < highServed.size(); ++i) {
        EXPECT_EQ(highServed[i].frame.get(), sameServed[i].frame.get());
        EXPECT_EQ(highServed[i].mask.get(), sameServed[i].mask.get()) << "equal settings share the mask";
        EXPECT_NE(highServed[i].mask.get(), lowServed[i].mask.get());
        ASSERT_TRUE(highServed[i].mask && softServed[i].mask);
        EXPECT_EQ(highServed[i].mask->baseAddress()[0], 255) << "cut from an untouched raw mask (200 > 178.5)";
        // 200 less 50, taken off once. A value of 100 would mean that the soft edges had been
        // applied twice to one buffer.
        EXPECT_EQ(softServed[i].mask->baseAddress()[0], 150);
    }
    for (const auto& listener : { soft, high, sameAsHigh, low, noMask, regular })
        manager->removeListener(listener, device);
    // Takes the test's processor out of the shared manager, so capturers made by later tests do
    // not get it.
    manager->setSegmentationProcessorFactory(nullptr);
}

TEST_F(ZVKCaptureDevicesManagerTest, TheLastRemovalStopsTheCameraAndTheCapturerStays)
{
    PluggedCamera camera(capturetest::camera("last", 0xff808080, { format(1280, 720) }));
    const auto device = infoOf("last");
    manager->setStarted(true);
    auto first = std::make_shared<RecordingListener>();
    auto second = std::make_shared<RecordingListener>();
    manager->addListener(first, device, false);
    // Taken as a baseline and not compared with a fixed number, because capturers outlive their
    // listeners and the shared manager may still hold those of earlier tests.
    const auto capturers = manager->capturersCount();
    manager->addListener(second, device, false);
    EXPECT_EQ(manager->capturersCount(), capturers) << "one capturer a camera";
    ASSERT_TRUE_WITHIN(first->count() >= 2 && second->count() >= 2, kWait);
    EXPECT_EQ(backend()->liveCameraStreamsCount("last"), 1u) << "one capture for both";
    EXPECT_EQ(first->devices(), std::vector<std::string> { "last" });

    manager->removeListener(first, device);
    const auto seen = second->count();
    // Asks for at least two more frames, since a single one could already have been on its way
    // when the first listener was removed.
    ASSERT_TRUE_WITHIN(second->count() > seen + 1, kWait);
    EXPECT_EQ(backend()->liveCameraStreamsCount("last"), 1u);
    manager->removeListener(second, device);
    ASSERT_TRUE_WITHIN(backend()->liveCameraStreamsCount("last") == 0, kWait);
    EXPECT_EQ(manager->capturersCount(), capturers);

    // A listener coming back starts the camera again and is shown the last frame at once.
    const auto before = first->count();
    manager->addListener(first, device, false);
    // Checked without waiting: the last frame has to be delivered inside addListener, before the
    // restarted camera gives a new one.
    EXPECT_EQ(first->count(), before + 1);
    // One of the added frames is the repeated last one, so passing this needs at least two more
    // from the restarted camera.
    ASSERT_TRUE_WITHIN(first->count() > before + 2, kWait);
    manager->setStarted(false);
    ASSERT_TRUE_WITHIN(backend()->liveCameraStreamsCount("last") == 0, kWait);
    manager->removeListener(first, device);
}

TEST_F(ZVKCaptureDevicesManagerTest, AnUnpluggedCameraIsDroppedAndTheDelegateTold)
{
    auto delegate = std::make_shared<RecordingDelegate>();
    // The delegate hears of every device that goes, the sound server's microphones too, which other
    // programs add and remove at any time: what it was told for a camera is read as the backend
    // announces that camera's removal, just after the manager (observing since it was made) heard it.
    struct Told {
        std::mutex lock;
        std::map<std::string, std::string> forDevice;
        // An empty answer means that the backend has not announced the removal yet, which is what
        // the waits poll for. "nothing" means that it was announced but the delegate had heard of
        // no device by then.
        std::string of(const std::string& id)
        {
            std::lock_guard guard(lock);
            const auto found = forDevice.find(id);
            return found == forDevice.end() ? std::string() : found->second;
        }
    };
    const auto told = std::make_shared<Told>();
    // The callback captures both shared pointers by value, so the record and the delegate stay
    // valid for as long as the observer holds it.
    const auto observation = backend()->addDeviceObserver(
        [told, delegate](const ZVKCaptureDeviceBackend::DeviceRef& device, bool connected) {
            if (connected)
                return;
            // Read at the moment of the announcement, so the last entry is the one for this
            // device, before a later removal can add another.
            const auto removed = delegate->snapshot();
            std::lock_guard guard(told->lock);
            told->forDevice[device->uniqueID()] = removed.empty() ? "nothing" : removed.back();
        });
    manager->setDelegate(delegate);
    manager->setStarted(true);
    PluggedCamera used(capturetest::camera("unplugged", 0xff808080, { format(1280, 720) }));
    PluggedCamera unused(capturetest::camera("unused", 0xff808080, { format(1280, 720) }));
    auto listener = std::make_shared<RecordingListener>();
    // Only this camera gets a listener and with it a capturer; the other is plugged but stays
    // without one, which is the second case tested below.
    manager->addListener(listener, infoOf("unplugged"), false);
    ASSERT_TRUE_WITHIN(listener->count() >= 1, kWait);
    const auto capturers = manager->capturersCount();

    used.unplug();
    ASSERT_TRUE_WITHIN(!told->of("unplugged").empty(), kWait);
    EXPECT_EQ(told->of("unplugged"), "unplugged");
    // The capturer itself goes here, unlike after the removal of its last listener, where it
    // stays.
    EXPECT_EQ(manager->capturersCount(), capturers - 1);
    ASSERT_TRUE_WITHIN(backend()->liveCameraStreamsCount("unplugged") == 0, kWait);
    unused.unplug();
    ASSERT_TRUE_WITHIN(!told->of("unused").empty(), kWait);
    EXPECT_EQ(told->of("unused"), "(null)") << "a camera without capturer is told as none";
    manager->setDelegate({});
}

TEST_F(ZVKCaptureDevicesManagerTest, OneCaptureServesAChromaKeyAndARegularListener)
{
    // A green screen: the chroma-key listener's mask keys it all away.
    PluggedCamera camera(capturetest::camera("keyed", 0xff00ff00, { format(1280, 720) }));
    const auto device = infoOf("keyed");
    auto keyed = std::make_shared<RecordingListener>(1);
    auto plain = std::make_shared<RecordingListener>(-1);
    manager->addListener(keyed, device, true);
    manager->addListener(plain, device, false);
    manager->setStarted(true);
    ASSERT_TRUE_WITHIN(keyed->count() >= 2 && plain->count() >= 2, kWait);
    EXPECT_EQ(backend()->liveCameraStreamsCount("keyed"), 1u);
    // Counts every opening and not just the streams running now, so a camera closed and reopened
    // for the second listener would show as 2.
    EXPECT_EQ(backend()->cameraStreamsOpenedCount("keyed"), 1u);

    const auto served = keyed->snapshot().back();
    ASSERT_TRUE(served.mask);
    EXPECT_EQ(served.mask->width(), 1280);
    EXPECT_LT(centreColour(*served.mask), 0x101010u) << "green keyed away";
    // The listener's frame is still green although its mask keys the green away: removing green
    // from the frame is a separate setting, off by default.
    EXPECT_TRUE(nearColour(centreColour(*served.frame), 0x00ff00, 2));
    EXPECT_TRUE(nearColour(centreColour(*plain->snapshot().back().frame), 0x00ff00, 2));
    manager->setStarted(false);
    manager->removeListener(keyed, device);
    manager->removeListener(plain, device);
    ASSERT_TRUE_WITHIN(backend()->liveCameraStreamsCount("keyed") == 0, kWait);
}

TEST_F(ZVKCaptureDevicesManagerTest, OneCaptureServesPersonMasksFromTheInstalledModelAndAChromaKey)
{
    // The segmentation library's processor on the installed model, as the program has it; the tiny
    // model's mask is the frame's brightness, 0.5 for this grey.
    ASSERT_EQ(setenv("KALVO_MODELS_DIR", KALVO_GREENSCREEN_TEST_MODELS, 1), 0);
    // Grey 0x80 is 128 / 255, about 0.502, so the two thresholds used below, 0.3 and 0.7, lie
    // clearly on either side of it.
    PluggedCamera camera(capturetest::camera("persons", 0xff808080, { format(640, 360) }));
    const auto device = infoOf("persons");
    auto low = std::make_shared<RecordingListener>(0);
    low->settings->setThreshold(0.3);
    auto sameAsLow = std::make_shared<RecordingListener>(0);
    sameAsLow->settings->setThreshold(0.3);
    auto high = std::make_shared<RecordingListener>(0);
    high->settings->setThreshold(0.7);
    auto keyed = std::make_shared<RecordingListener>(1);
    for (const auto& listener : { low, sameAsLow, high, keyed })
        manager->addListener(listener, device, true);
    manager->setStarted(true);
    ASSERT_TRUE_WITHIN(
        low->count() >= 2 && sameAsLow->count() >= 2 && high->count() >= 2 && keyed->count() >= 2, kWait);
    manager->setStarted(false);
    // With the stream gone, the last entry of each recorder comes from the same final frame. The
    // comparison of mask addresses below depends on that.
    ASSERT_TRUE_WITHIN(backend()->liveCameraStreamsCount("persons") == 0, kWait);
    EXPECT_EQ(backend()->cameraStreamsOpenedCount("persons"), 1u) << "one capture for every mask";

    const auto lowServed = low->snapshot().back();
    const auto sameServed = sameAsLow->snapshot().back();
    const auto highServed = high->snapshot().back();
    const auto keyedServed = keyed->snapshot().back();
    ASSERT_TRUE(lowServed.mask && highServed.mask && keyedServed.mask);
    EXPECT_EQ(lowServed.mask.get(), sameServed.mask.get()) << "equal settings share the mask";
    EXPECT_EQ(lowServed.mask->width(), 640) << "the mask is brought to the frame's size";
    EXPECT_EQ(lowServed.mask->height(), 360);
    // The limits 0xf0 and 0x10 accept values near full and near zero, so the check does not depend
    // on exact pixel values.
    EXPECT_GT(centreColour(*lowServed.mask) & 0xff, 0xf0u) << "0.5 is above a threshold of 0.3";
    EXPECT_LT(centreColour(*highServed.mask) & 0xff, 0x10u) << "and below one of 0.7";
    EXPECT_GT(centreColour(*keyedServed.mask) & 0xff, 0xf0u) << "grey is no key colour";
    for (const auto& listener : { low, sameAsLow, high, keyed })
        manager->removeListener(listener, device);
    // The variable belongs to the whole process and would otherwise point later tests at these
    // models.
    unsetenv("KALVO_MODELS_DIR");
}

TEST_F(ZVKCaptureDevicesManagerTest, AnInstalledModelWithoutInt8RangesIsCalibratedOnTheCamerasFramesAtItsFirstUse)
{
    // The program's own processor, on a model that runs on XNNPACK but came without ranges.
    QTemporaryDir models;
    // The model is copied to a temporary folder because calibration writes the ranges into the
    // manifest beside it. Run on the source folder, it would leave a calibrated model for the next
    // run.
    const std::filesystem::path folder = models.path().toStdString();
    const std::filesystem::path source
        = std::filesystem::path(KALVO_GREENSCREEN_TEST_MODELS) / "calibration" / "convertible";
    for (const char* file : { "OrbiskGreenscreen.onnx", "OrbiskGreenscreen.json" })
        std::filesystem::copy_file(source / file, folder / file);
    const auto manifest = folder / "OrbiskGreenscreen.json";
    // Reads the file again on every call, since it is polled while another thread may write the
    // ranges.
    const auto calibrated = [&] {
        std::ifstream in(manifest);
        std::stringstream text;
        text << in.rdbuf();
        return text.str().find("\"activation_scales\"") != std::string::npos;
    };
    // Without this check, a manifest that already had ranges would let the wait below succeed at
    // once and prove nothing.
    ASSERT_FALSE(calibrated());
    ASSERT_EQ(setenv("KALVO_MODELS_DIR", models.path().toUtf8().constData(), 1), 0);
    // The installed processor, as the manager makes it, kept so that the test can wait for its
    // calibration (the camera's capturer outlives the test, and its copy of the factory with it).
    struct Made {
        std::mutex lock;
        std::shared_ptr<ZVKOrbiskGreenscreenImageProcessor> processor;
    };
    const auto made = std::make_shared<Made>();
    // The lambda shares ownership of the record, so a later call still finds it alive. It stores
    // the same processor that it returns, under the lock, because it may be called from a thread
    // other than the test's.
    manager->setSegmentationProcessorFactory([made]() -> std::shared_ptr<ZVKSegmentationImageProcessor> {
        auto processor = ZVKOrbiskGreenscreenImageProcessor::create();
        std::lock_guard lock(made->lock);
        made->processor = processor;
        return processor;
    });
    auto description = capturetest::camera("moving", 0xff808080, { format(320, 240) });
    // A moving ball replaces the flat colour, so the frames that the ranges are measured on differ
    // from one another.
    description.source = "videotestsrc is-live=true pattern=ball";
    PluggedCamera camera(description);
    const auto device = infoOf("moving");
    auto listener = std::make_shared<RecordingListener>(0);
    manager->addListener(listener, device, true);
    manager->setStarted(true);
    // Its first hundred frames or so run fp32 while it keeps some; then the ranges are measured.
    ASSERT_TRUE_WITHIN(calibrated(), 60000);
    // The mask of the newest frame kept, read while the camera is still running: calibration must
    // not leave the listener without masks.
    EXPECT_TRUE(listener->snapshot().back().mask) << "masks all along";
    // The ranges are saved before the int8 session is opened and checked: the calibration's
    // worker must be done before the camera stops and the test (or the process) ends.
    const auto processor = [&] {
        // Copies the pointer under the lock and releases the lock before the wait, so the factory
        // is never blocked by it.
        std::lock_guard lock(made->lock);
        return made->processor;
    }();
    ASSERT_TRUE(processor);
    processor->waitForCalibration();
    manager->setStarted(false);
    manager->removeListener(listener, device);
    manager->setSegmentationProcessorFactory(nullptr);
    ASSERT_TRUE_WITHIN(backend()->liveCameraStreamsCount("moving") == 0, kWait);
    // Unset last, after the stream has ended, so the model folder's setting stays in place for as
    // long as frames are served.
    unsetenv("KALVO_MODELS_DIR");
}
