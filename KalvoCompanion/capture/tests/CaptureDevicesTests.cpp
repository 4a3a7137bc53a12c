/*
 * Checks how CaptureDevicesManager lists, selects and remembers devices, and how camera records
 * are made. The manager tests drive a FakeCaptureSource: they fill its lists, build a manager on
 * it, then plug, unplug or assign devices and look at the selection and the stored identifiers.
 * The lists are filled before the manager is made when a test is about the initial choice, since
 * construction already selects. The last test calls the static cameraRecord() directly and needs
 * neither a manager nor real hardware.
 */
#include "FakeCaptureSource.h"
#include "KalvoCompanion/capture/CaptureDevicesManager.h"
#include "KalvoCompanion/capture/SystemCaptureDeviceSource.h"
#include "testing/CoroutineRunner.h"
#include "testing/TempDir.h"

#include <gtest/gtest.h>

using kalvo::CaptureDevice;
using kalvo::CaptureDevicesManager;
using kalvo::CaptureDeviceSource;
using kalvo::CaptureMediaType;
using kalvo::testing::camera;
using kalvo::testing::FakeCaptureSource;
using kalvo::testing::microphone;
using testing_support::runTask;

namespace {

// Keeps the order of the devices, so comparing the lists also checks the sorting.
QStringList ids(const std::vector<CaptureDevice>& devices)
{
    QStringList list;
    for (const auto& device : devices)
        list << device.uniqueID;
    return list;
}

// Preferences live in a file in the test's temporary directory, so stored choices do not leak from
// one test into another.
class CaptureDevicesTest : public testing_support::TempDirTest {
protected:
    void SetUp() override { defaults = std::make_unique<platform::UserDefaults>(path("defaults.json")); }
    std::shared_ptr<FakeCaptureSource> source = std::make_shared<FakeCaptureSource>();
    std::unique_ptr<platform::UserDefaults> defaults;
};

} // namespace

TEST_F(CaptureDevicesTest, ListsBuiltInDevicesFirstAndHidesSuspendedOnes)
{
    // The built-in camera stands second here, so a plain copy of the list would fail. "asleep" is
    // built in too, which shows that being suspended outweighs being built in. External devices
    // keep the order of the source.
    source->cameras
        = { camera("ext1", false), camera("builtIn", true), camera("ext2", false), camera("asleep", true, true) };
    source->microphones = { microphone("usb", false), microphone("internal", true), microphone("usb2", false) };
    CaptureDevicesManager manager(source, *defaults);
    EXPECT_EQ(ids(manager.availableVideoDevices()), QStringList({ "builtIn", "ext1", "ext2" }));
    EXPECT_EQ(ids(manager.availableAudioDevices()), QStringList({ "internal", "usb", "usb2" }));
    EXPECT_EQ(manager.selectedVideoDevice.value()->uniqueID, "builtIn");
    EXPECT_EQ(manager.selectedAudioDevice.value()->uniqueID, "internal");
    // The automatic choice is stored as well, without a call to a setter.
    EXPECT_EQ(defaults->string("videoDeviceID"), "builtIn");
    EXPECT_EQ(defaults->string("audioDeviceID"), "internal");
}

TEST_F(CaptureDevicesTest, StoredChoicesWinOverDefaultsEvenWhenSuspended)
{
    source->cameras = { camera("builtIn", true), camera("asleep", false, true) };
    source->microphones = { microphone("internal", true), microphone("usb", false) };
    // The default microphone differs from the stored one, so "usb" can win only through the stored
    // identifier.
    source->defaultMicrophone = source->microphones[0];
    // Stored before the manager is built, because the choice is read during construction.
    defaults->set("videoDeviceID", "asleep");
    defaults->set("audioDeviceID", "usb");
    CaptureDevicesManager manager(source, *defaults);
    EXPECT_EQ(manager.selectedVideoDevice.value()->uniqueID, "asleep");
    EXPECT_EQ(manager.selectedAudioDevice.value()->uniqueID, "usb");
}

TEST_F(CaptureDevicesTest, NoCameraSelectsNothingAndWritesNothing)
{
    std::vector<std::optional<CaptureDevice>> seen;
    CaptureDevicesManager manager(source, *defaults);
    auto subscription = manager.selectedVideoDevice.subscribe(
        [&](const auto& value) { seen.push_back(value); }, platform::Delivery::immediate);
    EXPECT_FALSE(manager.selectedVideoDevice.value());
    // Testing for the key itself tells "nothing written" apart from an empty string having been
    // stored.
    EXPECT_FALSE(defaults->contains("videoDeviceID"));
    EXPECT_FALSE(defaults->contains("audioDeviceID"));
    EXPECT_TRUE(manager.availableVideoDevices().empty());
}

TEST_F(CaptureDevicesTest, UnplugFallsBackAndReplugDoesNotComeBack)
{
    const auto builtIn = camera("builtIn", true);
    const auto usb = camera("usb-cam", false);
    source->cameras = { builtIn, usb };
    source->defaultCamera = builtIn;
    CaptureDevicesManager manager(source, *defaults);
    manager.setSelectedVideoDevice(usb);
    EXPECT_EQ(defaults->string("videoDeviceID"), "usb-cam");

    // Losing the selected camera moves both the selection and the stored identifier to "builtIn".
    // That is why plugging the USB camera in again changes nothing: its identifier is no longer
    // the stored one.
    source->unplug(usb);
    EXPECT_EQ(manager.selectedVideoDevice.value()->uniqueID, "builtIn");
    EXPECT_EQ(defaults->string("videoDeviceID"), "builtIn") << "the fallback replaces the preference";
    source->plug(usb);
    EXPECT_EQ(manager.selectedVideoDevice.value()->uniqueID, "builtIn");

    source->unplug(builtIn);
    EXPECT_EQ(manager.selectedVideoDevice.value()->uniqueID, "usb-cam") << "the first available camera";
    source->unplug(usb);
    EXPECT_FALSE(manager.selectedVideoDevice.value()) << "no camera left";
    // The identifier was stored one step earlier, when "builtIn" was unplugged and "usb-cam" took
    // its place.
    EXPECT_EQ(defaults->string("videoDeviceID"), "usb-cam") << "none never overwrites the stored choice";
}

TEST_F(CaptureDevicesTest, ADeviceWithSoundAndPictureUpdatesTheMicrophoneFirst)
{
    CaptureDevicesManager manager(source, *defaults);
    QStringList order;
    auto video = manager.selectedVideoDevice.subscribe(
        [&](const auto& value) { order << "video:" + (value ? value->uniqueID : "none"); },
        platform::Delivery::immediate);
    auto audio = manager.selectedAudioDevice.subscribe(
        [&](const auto& value) { order << "audio:" + (value ? value->uniqueID : "none"); },
        platform::Delivery::immediate);
    // Drops anything recorded while subscribing, so that the list holds just what the new device
    // causes.
    order.clear();
    CaptureDevice both = camera("webcam", false);
    both.hasAudio = true;
    source->cameras.push_back(both);
    source->microphones.push_back(both);
    // One device sits in both lists and is announced by a single call, so the order seen comes
    // from the manager and not from two separate notices.
    source->handler(both, true);
    EXPECT_EQ(order, QStringList({ "audio:webcam", "video:webcam" }));
}

TEST_F(CaptureDevicesTest, AssignmentsFromOutside)
{
    source->cameras = { camera("builtIn", true) };
    CaptureDevicesManager manager(source, *defaults);
    int notices = 0;
    auto subscription
        = manager.selectedVideoDevice.subscribe([&](const auto&) { ++notices; }, platform::Delivery::immediate);
    // Counting starts after the subscription, whose own delivery must not be included.
    notices = 0;
    manager.setSelectedVideoDevice(std::nullopt);
    EXPECT_EQ(notices, 1);
    // Selecting nothing notifies the subscribers but leaves the stored identifier from
    // construction in place.
    EXPECT_EQ(defaults->string("videoDeviceID"), "builtIn");

    // Without this removal the last check would pass on the old value. With the key gone, it
    // proves that the assignment writes it.
    defaults->removeObject("videoDeviceID");
    manager.setSelectedVideoDevice(source->cameras[0]);
    manager.setSelectedVideoDevice(source->cameras[0]);
    EXPECT_EQ(notices, 3) << "the same device again is a change too";
    EXPECT_EQ(defaults->string("videoDeviceID"), "builtIn");
}

TEST_F(CaptureDevicesTest, AccessAnswersAndPrintsItsLine)
{
    CaptureDevicesManager manager(source, *defaults);
    using Status = CaptureDeviceSource::AuthorizationStatus;
    struct Case {
        Status status;
        bool answer;
        const char* line;
        bool result;
    };
    // The user's answer matters only while the status is not determined. The other rows give an
    // answer opposite to the expected result, to show that it is ignored.
    const Case cases[] = {
        { Status::authorized, false, "Access granted for soun\n", true },
        { Status::denied, true, "Access denied for soun\n", false },
        { Status::restricted, true, "Access restricted for soun\n", false },
        { Status::notDetermined, true, "Access not determined for soun\n", true },
        { Status::notDetermined, false, "Access not determined for soun\n", false },
    };
    for (const auto& testCase : cases) {
        source->status = testCase.status;
        source->answer = testCase.answer;
        ::testing::internal::CaptureStdout();
        // The task is run to its end while the output is being captured. The whole text is
        // compared, so a missing line break or an extra line fails the case.
        const bool granted = runTask(manager.requestAccess(CaptureMediaType::audio));
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), testCase.line);
        EXPECT_EQ(granted, testCase.result) << testCase.line;
    }
    EXPECT_EQ(CaptureDevicesManager::rawValue(CaptureMediaType::video), "vide");
}

TEST(SystemCaptureDeviceSource, CameraRecords)
{
    struct Case {
        platform::CameraInfo camera;
        CaptureDevice::DeviceType type;
        QString uniqueID;
    };
    // The rows cover each way to decide: built in by name despite the USB bus, external on USB,
    // built in by its bus alone, and neither path nor bus, where the name becomes the identifier.
    // The expected identifiers with a path are the path itself, as no by-id link leads to these
    // nodes.
    const Case cases[] = {
        { { "Integrated Camera: Integrated C", "/dev/video-none0", "usb" },
            CaptureDevice::DeviceType::builtInWideAngleCamera, "/dev/video-none0" },
        { { "HD Pro Webcam C920", "/dev/video-none2", "usb" }, CaptureDevice::DeviceType::external,
            "/dev/video-none2" },
        { { "mipi camera", "/dev/video-none4", "platform" }, CaptureDevice::DeviceType::builtInWideAngleCamera,
            "/dev/video-none4" },
        { { "PipeWire Camera", "", "" }, CaptureDevice::DeviceType::external, "PipeWire Camera" },
    };
    for (const auto& testCase : cases) {
        const auto device = kalvo::SystemCaptureDeviceSource::cameraRecord(testCase.camera);
        EXPECT_EQ(device.deviceType, testCase.type) << testCase.camera.displayName;
        EXPECT_EQ(device.uniqueID, testCase.uniqueID);
        EXPECT_TRUE(device.hasVideo && !device.hasAudio);
    }
}
