/*
 * Keeps the lists of cameras and microphones, tells observers what changed and opens capture
 * streams. System cameras come from a monitor, others are added by hand, and microphones come from
 * the PulseAudio server. Notices from the monitor and the server arrive on foreign threads and are
 * moved to one serial queue, where devices are read and observers called. The shared state sits in
 * a private block behind one lock, which is released before observers or streams are called.
 * Handlers, queued notices and tokens refer to that block weakly, so they find nothing to do once
 * it is gone.
 */
#include "OrbiskCorvex/core/inputs/ZVKCaptureDeviceBackend.h"

#include "platform/audio/PulseContext.h"
#include "platform/audio/PulseStream.h"
#include "platform/core/SerialQueue.h"
#include "platform/video/CameraMonitor.h"
#include "platform/video/CameraStream.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <numeric>

#include <unistd.h>

namespace {

using DeviceRef = ZVKCaptureDeviceBackend::DeviceRef;

struct SharedBackend {
    std::mutex lock;
    std::shared_ptr<ZVKCaptureDeviceBackend> backend;
    // Set by the first shared() call; after that the instance can no longer be replaced.
    bool used = false;
};

SharedBackend& sharedBackend()
{
    static SharedBackend shared;
    return shared;
}

// Keeps the order of the camera's formats, since a device selects its active format by index.
std::vector<ZVKCaptureDeviceFormat> formatsOf(const std::vector<platform::CameraFormat>& cameraFormats)
{
    std::vector<ZVKCaptureDeviceFormat> formats;
    for (const auto& cameraFormat : cameraFormats) {
        ZVKCaptureDeviceFormat format { cameraFormat.width, cameraFormat.height, cameraFormat.pixelFormat, {} };
        for (const auto& range : cameraFormat.frameRateRanges)
            format.videoSupportedFrameRateRanges.push_back(
                ZVKCaptureFrameRateRange::withRates(range.minFrameRate, range.maxFrameRate));
        formats.push_back(std::move(format));
    }
    return formats;
}

DeviceRef systemCamera(const platform::CameraInfo& camera)
{
    ZVKCaptureDevice::Description description;
    // The identifier must be formed as in systemCameraChanged, or a removed camera would not be
    // found again. Without a device path the display name stands in.
    description.uniqueID
        = camera.devicePath.empty() ? camera.displayName : platform::stableCameraIdentifier(camera.devicePath);
    description.localizedName = camera.displayName;
    description.mediaType = ZVKCaptureMediaType::video;
    description.devicePath = camera.devicePath;
    std::string path = camera.devicePath;
    // The path goes inside a quoted value of the GStreamer description, which a quotation mark
    // would end early.
    std::erase(path, '"');
    description.source = "v4l2src device=\"" + path + "\"";
    description.formats = formatsOf(platform::probeV4l2CameraFormats(camera.devicePath));
    return std::make_shared<ZVKCaptureDevice>(std::move(description));
}

DeviceRef microphone(const platform::PulseDeviceInfo& source)
{
    ZVKCaptureDevice::Description description;
    // The server's source name is both the identity that refreshes compare and the name the stream
    // is opened with.
    description.uniqueID = source.name;
    description.localizedName = source.description;
    description.mediaType = ZVKCaptureMediaType::audio;
    description.source = source.name;
    description.sampleRateHz = source.sampleRateHz;
    description.channelCount = source.channelCount;
    return std::make_shared<ZVKCaptureDevice>(std::move(description));
}

} // namespace

// State held by shared ownership, so callbacks can keep weak references and test whether it still
// exists. The lock guards the lists, observers and stream records; the options, queue, monitor and
// sound-server connection are set up in create.
struct ZVKCaptureDeviceBackend::Private {
    Options options;
    std::unique_ptr<platform::SerialQueue> queue;

    mutable std::mutex lock;
    std::vector<DeviceRef> cameras;
    std::vector<DeviceRef> microphones;
    std::string defaultMicrophoneID;
    // Keyed by rising numbers, so observers are called in the order they were added.
    std::map<std::uint64_t, std::shared_ptr<DeviceObserver>> deviceObservers;
    std::map<std::uint64_t, std::shared_ptr<std::function<void()>>> defaultObservers;
    std::uint64_t nextObserverID = 1;
    // Streams ever opened for a camera identifier; unlike the live count it never goes down.
    std::map<std::string, std::uint64_t> openedCount;
    std::map<std::string, std::size_t> liveCount;
    // Weak, so this record does not keep a stream open; entries are swept when a stream is
    // destroyed.
    std::multimap<std::string, std::weak_ptr<platform::CameraStream>> streams;

    std::unique_ptr<platform::CameraMonitor> monitor;
    std::shared_ptr<platform::PulseContext> pulse;
    platform::PulseContext::EventToken pulseEvents;

    ~Private()
    {
        // No notice arrives once these are gone; then the queue runs out what it holds.
        pulseEvents.reset();
        monitor.reset();
        queue.reset();
    }

    void notifyDevice(const DeviceRef& device, bool connected)
    {
        // Copies the observers under the lock and calls them without it, so an observer may query
        // the backend or drop its own token. One removed while a round is running may still be
        // called in that round.
        std::vector<std::shared_ptr<DeviceObserver>> observers;
        {
            std::lock_guard guard(lock);
            for (const auto& [id, observer] : deviceObservers)
                observers.push_back(observer);
        }
        for (const auto& observer : observers)
            (*observer)(device, connected);
    }

    void notifyDefaultAudioInput()
    {
        std::vector<std::shared_ptr<std::function<void()>>> observers;
        {
            std::lock_guard guard(lock);
            for (const auto& [id, observer] : defaultObservers)
                observers.push_back(observer);
        }
        for (const auto& observer : observers)
            (*observer)();
    }

    // Reads the sound server's microphones and default; with `notify`, tells what changed.
    void refreshMicrophones(bool notify)
    {
        if (!pulse)
            return;
        // The server is asked before the lock is taken, so a slow answer does not block callers
        // reading the lists.
        const auto sources = pulse->microphones();
        const auto server = pulse->serverInfo();
        std::vector<DeviceRef> added, removed;
        bool defaultChanged = false;
        {
            std::lock_guard guard(lock);
            std::vector<DeviceRef> next;
            for (const auto& source : sources) {
                // Reuses the object of a microphone already listed, so pointers held elsewhere
                // stay valid and its state is kept. With a and b known and b and c reported, the
                // list becomes the old b and a new c, c counts as added and a as removed.
                auto known = std::find_if(microphones.begin(), microphones.end(),
                    [&](const DeviceRef& device) { return device->uniqueID() == source.name; });
                if (known != microphones.end()) {
                    next.push_back(*known);
                } else {
                    next.push_back(microphone(source));
                    added.push_back(next.back());
                }
            }
            for (const auto& device : microphones) {
                // Compares objects rather than names, which works because known microphones were
                // carried over as the same object.
                if (std::none_of(next.begin(), next.end(), [&](const DeviceRef& d) { return d == device; }))
                    removed.push_back(device);
            }
            microphones = std::move(next);
            const std::string defaultID = server ? server->defaultSourceName : std::string();
            defaultChanged = defaultID != defaultMicrophoneID;
            defaultMicrophoneID = defaultID;
        }
        if (!notify)
            return;
        // By now the new list is in place, so an observer that queries the backend sees the
        // result. Removals come before additions, and the default last, when its device has been
        // announced.
        for (const auto& device : removed)
            notifyDevice(device, false);
        for (const auto& device : added)
            notifyDevice(device, true);
        if (defaultChanged)
            notifyDefaultAudioInput();
    }

    void systemCameraChanged(const platform::CameraInfo& camera, bool added)
    {
        DeviceRef device;
        {
            const std::string id
                = camera.devicePath.empty() ? camera.displayName : platform::stableCameraIdentifier(camera.devicePath);
            std::lock_guard guard(lock);
            auto known
                = std::find_if(cameras.begin(), cameras.end(), [&](const DeviceRef& d) { return d->uniqueID() == id; });
            // Nothing to do when an added camera is already listed or a removed one is not, so a
            // repeated notice is not announced twice.
            if (added == (known != cameras.end()))
                return;
            if (!added) {
                device = *known;
                cameras.erase(known);
            }
        }
        if (added) {
            // Probing the formats opens no lock, so the lists stay readable meanwhile; the lock is
            // taken again just to insert.
            device = systemCamera(camera);
            std::lock_guard guard(lock);
            cameras.push_back(device);
        }
        notifyDevice(device, added);
    }
};

std::shared_ptr<ZVKCaptureDeviceBackend> ZVKCaptureDeviceBackend::create(Options options)
{
    std::shared_ptr<ZVKCaptureDeviceBackend> backend(new ZVKCaptureDeviceBackend());
    auto d = std::make_shared<Private>();
    backend->d = d;
    d->options = options;
    d->queue = std::make_unique<platform::SerialQueue>("com.orbisk.corvex.capturedevicesqueue");
    // The handlers below are kept by objects that the private state owns; a strong reference in
    // them would form a cycle and keep it alive for good.
    std::weak_ptr<Private> weak = d;

    if (options.systemCameras) {
        d->monitor = std::make_unique<platform::CameraMonitor>();
        // Fills the list before the monitor starts reporting, while no other thread can reach it.
        for (const auto& camera : d->monitor->cameras())
            d->cameras.push_back(systemCamera(camera));
        d->monitor->start([weak](const platform::CameraInfo& camera, bool added) {
            // GStreamer's thread: the device is probed and announced on the queue.
            if (auto self = weak.lock())
                self->queue->post([weak, camera, added] {
                    if (auto self = weak.lock())
                        self->systemCameraChanged(camera, added);
                });
        });
    }

    // Without a sound server the backend still serves cameras; the microphone list stays empty and
    // opening a microphone gives null.
    if (auto connected = platform::PulseContext::connect("Orbisk Corvex")) {
        d->pulse = connected.value();
        // Silent, because no observer can be registered yet.
        d->refreshMicrophones(false);
        d->pulseEvents = d->pulse->addEventHandler([weak](auto facility, auto, uint32_t) {
            // The sound server's thread, which must not wait for the server: read it on the queue.
            using Facility = platform::PulseContext::EventFacility;
            if (facility != Facility::source && facility != Facility::server)
                return;
            if (auto self = weak.lock())
                self->queue->post([weak] {
                    if (auto self = weak.lock())
                        self->refreshMicrophones(true);
                });
        });
    }
    return backend;
}

std::shared_ptr<ZVKCaptureDeviceBackend> ZVKCaptureDeviceBackend::shared()
{
    auto& shared = sharedBackend();
    std::lock_guard lock(shared.lock);
    // Marks the instance as handed out even if it was set beforehand, so all callers get the same
    // one.
    shared.used = true;
    if (!shared.backend)
        shared.backend = create({});
    return shared.backend;
}

bool ZVKCaptureDeviceBackend::setShared(std::shared_ptr<ZVKCaptureDeviceBackend> backend)
{
    auto& shared = sharedBackend();
    std::lock_guard lock(shared.lock);
    // Refused once anybody has asked for the shared backend, as they may hold the earlier
    // instance. Until then a later call replaces the one set before.
    if (shared.used || !backend)
        return false;
    shared.backend = std::move(backend);
    return true;
}

ZVKCaptureDeviceBackend::~ZVKCaptureDeviceBackend() = default;

std::vector<DeviceRef> ZVKCaptureDeviceBackend::devices(ZVKCaptureMediaType type) const
{
    std::lock_guard lock(d->lock);
    // Returns a copy of the list, which stays usable when devices come and go.
    return type == ZVKCaptureMediaType::video ? d->cameras : d->microphones;
}

DeviceRef ZVKCaptureDeviceBackend::deviceWithUniqueID(const std::string& uniqueID) const
{
    std::lock_guard lock(d->lock);
    // Cameras are searched first, so a camera wins if a microphone has the same identifier.
    for (const auto* list : { &d->cameras, &d->microphones }) {
        for (const auto& device : *list) {
            if (device->uniqueID() == uniqueID)
                return device;
        }
    }
    return nullptr;
}

DeviceRef ZVKCaptureDeviceBackend::defaultDevice(ZVKCaptureMediaType type) const
{
    std::lock_guard lock(d->lock);
    // The camera listed longest is the default; when it goes, the next one takes its place.
    if (type == ZVKCaptureMediaType::video)
        return d->cameras.empty() ? nullptr : d->cameras.front();
    for (const auto& device : d->microphones) {
        if (device->uniqueID() == d->defaultMicrophoneID)
            return device;
    }
    // Also reached when the server's default source is not among the listed microphones.
    return nullptr;
}

std::int64_t ZVKCaptureDeviceBackend::authorizationStatus(ZVKCaptureMediaType type) const
{
    if (type == ZVKCaptureMediaType::video) {
        // Nothing asks the user on Linux: access is what opening the device node allows.
        for (const auto& camera : devices(ZVKCaptureMediaType::video)) {
            const auto& path = camera->description().devicePath;
            // Only a refusal counts: a node that has vanished fails with another error and is
            // passed over. One refused camera is enough for 2, while cameras without a node are
            // not tested.
            if (!path.empty() && ::access(path.c_str(), R_OK | W_OK) != 0 && errno == EACCES)
                return 2;
        }
    }
    return 3;
}

DeviceRef ZVKCaptureDeviceBackend::addCamera(ZVKCaptureDevice::Description description)
{
    description.mediaType = ZVKCaptureMediaType::video;
    // Identifiers are unique across cameras and microphones, because lookups search both lists.
    if (description.uniqueID.empty() || deviceWithUniqueID(description.uniqueID))
        return nullptr;
    auto device = std::make_shared<ZVKCaptureDevice>(std::move(description));
    {
        std::lock_guard lock(d->lock);
        d->cameras.push_back(device);
    }
    std::weak_ptr<Private> weak = d;
    // Announced from the queue like system cameras, so the caller may have the device before
    // observers hear of it.
    d->queue->post([weak, device] {
        if (auto self = weak.lock())
            self->notifyDevice(device, true);
    });
    return device;
}

void ZVKCaptureDeviceBackend::removeCamera(const std::string& uniqueID)
{
    DeviceRef device;
    {
        std::lock_guard lock(d->lock);
        auto found = std::find_if(
            d->cameras.begin(), d->cameras.end(), [&](const DeviceRef& c) { return c->uniqueID() == uniqueID; });
        if (found == d->cameras.end())
            return;
        device = *found;
        d->cameras.erase(found);
    }
    std::weak_ptr<Private> weak = d;
    // The notice holds the device, so observers get a valid object although the list has let it
    // go. Streams already open are not closed here.
    d->queue->post([weak, device] {
        if (auto self = weak.lock())
            self->notifyDevice(device, false);
    });
}

void ZVKCaptureDeviceBackend::setCameraSuspended(const std::string& uniqueID, bool suspended)
{
    auto device = deviceWithUniqueID(uniqueID);
    if (!device)
        return;
    // Recorded on the device first, so streams opened later start in the same state.
    device->setSuspended(suspended);
    // Declared outside the locked block on purpose: if one of these references turns out to be the
    // last, its deleter takes the same lock and would deadlock inside it.
    std::vector<std::shared_ptr<platform::CameraStream>> live;
    {
        std::lock_guard lock(d->lock);
        auto [first, last] = d->streams.equal_range(uniqueID);
        for (auto it = first; it != last; ++it) {
            if (auto stream = it->second.lock())
                live.push_back(std::move(stream));
        }
    }
    for (const auto& stream : live)
        stream->setSuspended(suspended);
}

ZVKCaptureDeviceBackend::ObserverToken ZVKCaptureDeviceBackend::addDeviceObserver(DeviceObserver observer)
{
    std::lock_guard lock(d->lock);
    // Both kinds of observer draw from this counter, so a number is not used twice.
    const auto id = d->nextObserverID++;
    d->deviceObservers.emplace(id, std::make_shared<DeviceObserver>(std::move(observer)));
    std::weak_ptr<Private> weak = d;
    // The token carries the state's address but does not own it: its deleter frees nothing and
    // just erases the observer, if the state still exists. The caller must keep the token for as
    // long as it wants calls.
    return ObserverToken(static_cast<void*>(d.get()), [weak, id](void*) {
        if (auto self = weak.lock()) {
            std::lock_guard lock(self->lock);
            self->deviceObservers.erase(id);
        }
    });
}

ZVKCaptureDeviceBackend::ObserverToken ZVKCaptureDeviceBackend::addDefaultAudioInputObserver(
    std::function<void()> observer)
{
    std::lock_guard lock(d->lock);
    const auto id = d->nextObserverID++;
    d->defaultObservers.emplace(id, std::make_shared<std::function<void()>>(std::move(observer)));
    std::weak_ptr<Private> weak = d;
    // Works like the device observer's token, on the other map.
    return ObserverToken(static_cast<void*>(d.get()), [weak, id](void*) {
        if (auto self = weak.lock()) {
            std::lock_guard lock(self->lock);
            self->defaultObservers.erase(id);
        }
    });
}

std::shared_ptr<platform::CameraStream> ZVKCaptureDeviceBackend::openCameraStream(
    const DeviceRef& camera, FrameHandler handler)
{
    if (!camera || !camera->hasMediaType(ZVKCaptureMediaType::video))
        return nullptr;
    const auto format = camera->activeFormat();
    platform::CameraStream::Request request;
    request.sourceDescription = camera->description().source;
    request.format.width = format.width;
    request.format.height = format.height;
    request.format.pixelFormat = format.pixelFormat;
    const auto duration = camera->activeVideoMinFrameDuration();
    // An invalid or zero duration leaves the request's own rate untouched.
    if (duration.isNumeric() && duration.value > 0 && duration.timescale > 0) {
        // Turns a frame duration into a reduced rate: 1000/30000 has the divisor 1000 and gives
        // 30/1, while 1001/30000 gives 30000/1001.
        const auto divisor = std::gcd(std::int64_t(duration.timescale), duration.value);
        request.rateNumerator = int(duration.timescale / divisor);
        request.rateDenominator = int(duration.value / divisor);
    }
    request.suspended = camera->isSuspended();
    // Opened without the lock, so a slow camera does not hold up other callers; a failed open is
    // not counted.
    auto opened = platform::CameraStream::open(request, std::move(handler));
    if (!opened)
        return nullptr;
    const std::string id = camera->uniqueID();
    std::weak_ptr<Private> weak = d;
    // Shared ownership with a deleter that keeps the books, and that still deletes the stream when
    // the backend is already gone.
    std::shared_ptr<platform::CameraStream> stream(opened.release(), [weak, id](platform::CameraStream* stream) {
        // Destroyed before the lock is taken, so frames still being delivered can call the
        // backend. The live count drops only after the stream has ended.
        delete stream;
        if (auto self = weak.lock()) {
            std::lock_guard lock(self->lock);
            --self->liveCount[id];
            // The stream's own entry has expired by now, as the last strong reference is gone.
            std::erase_if(self->streams, [](const auto& entry) { return entry.second.expired(); });
        }
    });
    std::lock_guard lock(d->lock);
    ++d->openedCount[id];
    ++d->liveCount[id];
    d->streams.emplace(id, stream);
    return stream;
}

std::unique_ptr<platform::PulseStream> ZVKCaptureDeviceBackend::openMicrophoneStream(
    const DeviceRef& microphone, MicrophoneHandler handler)
{
    // The connection is set once in create and not replaced, so it is read without the lock.
    if (!microphone || !microphone->hasMediaType(ZVKCaptureMediaType::audio) || !d->pulse)
        return nullptr;
    const auto& description = microphone->description();
    platform::PulseStream::Options options;
    options.direction = platform::PulseStream::Direction::record;
    options.sampleFormat = platform::PulseStream::SampleFormat::float32;
    // A device that reports no rate or channels is recorded at 48000 Hz in mono.
    options.sampleRateHz = description.sampleRateHz ? description.sampleRateHz : 48000;
    options.channelCount = description.channelCount > 0 ? description.channelCount : 1;
    options.bufferMs = 10;
    options.deviceName = description.source;
    options.streamName = "Orbisk Corvex capture";
    options.mediaRole = {};
    // Built from the same options as the stream, so the format given to the handler matches the
    // samples it receives.
    const auto format = platform::makeLinearPcmFormat(
        options.sampleRateHz, std::uint32_t(options.channelCount), platform::PcmSampleType::float32, true);
    auto stream = platform::PulseStream::create(
        d->pulse, options, nullptr, [handler = std::move(handler), format](const void* input, std::size_t frames) {
            // The cast relies on the float32 sample format requested above.
            handler(static_cast<const float*>(input), frames, format);
        });
    if (!stream)
        return nullptr;
    return std::move(stream.value());
}

void ZVKCaptureDeviceBackend::retire(std::shared_ptr<void> object)
{
    // Moves a reference to the queue and drops it there, after the work already waiting. If it is
    // the last one, the object is destroyed on the queue and not on the caller's thread. The
    // lambda is mutable because a captured value is otherwise const and could not be reset.
    if (object)
        d->queue->post([object = std::move(object)]() mutable { object.reset(); });
}

void ZVKCaptureDeviceBackend::post(std::function<void()> work)
{
    // Shares the serial queue with the device notices, so work runs in order with them and slow
    // work delays them.
    d->queue->post(std::move(work));
}

std::uint64_t ZVKCaptureDeviceBackend::cameraStreamsOpenedCount(const std::string& uniqueID) const
{
    std::lock_guard lock(d->lock);
    // Uses find so that asking about an unknown camera adds no entry.
    auto found = d->openedCount.find(uniqueID);
    return found == d->openedCount.end() ? 0 : found->second;
}

std::size_t ZVKCaptureDeviceBackend::liveCameraStreamsCount(const std::string& uniqueID) const
{
    std::lock_guard lock(d->lock);
    auto found = d->liveCount.find(uniqueID);
    // An entry stays at 0 after its last stream closes, which reads the same as a camera never
    // opened.
    return found == d->liveCount.end() ? 0 : found->second;
}
