/*
 * Joins a camera and a microphone into one mixer input and tracks which devices are listed,
 * default and current. initialize fills the lists, makes the defaults current and marks them state
 * 1; promote later raises a current device to 2 and answers the handler that waited for it. Plug
 * and unplug notices refresh the lists and drop a current device that left them. The camera sync
 * object serialises changes to the capture session and is taken before the devices lock, which
 * guards lists and current inputs; keep that order. Format selection takes the widest camera mode
 * that fits the preferred size and rate.
 */
#include "OrbiskCorvex/core/inputs/ZVKBlendoraInputCaptureDevice.h"

#include "OrbiskCorvex/core/inputs/ZVKBlendoraInputCaptureDeviceFormat.h"
#include "OrbiskCorvex/core/inputs/_ZVKCaptureSession.h"
#include "platform/core/SerialQueue.h"

#include <algorithm>
#include <cmath>

namespace {

// Observers are told of changes by these strings, so a will/did pair must use the same key, and a
// renamed key goes unheard by whoever watches the old one.
constexpr const char* kVideoInputsKey = "availableVideoInputs";
constexpr const char* kAudioInputsKey = "availableAudioInputs";
constexpr const char* kDefaultVideoInputKey = "defaultVideoInput";
constexpr const char* kDefaultAudioInputKey = "defaultAudioInput";
constexpr const char* kCurrentCaptureDeviceKey = "currentCaptureDevice";

// Compares identifiers, not pointers, because refreshAvailableInputs builds new info objects on
// each run. A null input is in no list.
bool listContains(const std::vector<ZVKBlendoraInputCaptureDevice::InfoRef>& list,
    const ZVKBlendoraInputCaptureDevice::InfoRef& input)
{
    return input && std::any_of(list.begin(), list.end(), [&](const auto& entry) {
        return entry->identifier() == input->identifier();
    });
}

} // namespace

// Construction.

std::shared_ptr<ZVKBlendoraInputCaptureDevice> ZVKBlendoraInputCaptureDevice::initWithPrefferedVideoSize(
    platform::Size size)
{
    return initWithPrefferedVideoSize(size, 30, AudioStreamBasicDescription {});
}

std::shared_ptr<ZVKBlendoraInputCaptureDevice> ZVKBlendoraInputCaptureDevice::initWithPrefferedVideoSize(
    platform::Size size, double prefferedFrameRate)
{
    return initWithPrefferedVideoSize(size, prefferedFrameRate, AudioStreamBasicDescription {});
}

std::shared_ptr<ZVKBlendoraInputCaptureDevice> ZVKBlendoraInputCaptureDevice::initWithOutputAudioFormat(
    const AudioStreamBasicDescription& outputAudioFormat)
{
    // A rate of 0 turns video off, so this makes an input for audio alone.
    return initWithPrefferedVideoSize({}, 0, outputAudioFormat);
}

std::shared_ptr<ZVKBlendoraInputCaptureDevice> ZVKBlendoraInputCaptureDevice::initWithPrefferedVideoSize(
    platform::Size size, const AudioStreamBasicDescription& outputAudioFormat)
{
    return initWithPrefferedVideoSize(size, 30, outputAudioFormat);
}

std::shared_ptr<ZVKBlendoraInputCaptureDevice> ZVKBlendoraInputCaptureDevice::initWithPrefferedVideoSize(
    platform::Size size, double prefferedFrameRate, const AudioStreamBasicDescription& outputAudioFormat,
    std::shared_ptr<platform::TickClock> clock)
{
    return makeInput<ZVKBlendoraInputCaptureDevice>(
        size, prefferedFrameRate, outputAudioFormat, clock ? std::move(clock) : platform::TickClock::system());
}

// The rate test also rejects NaN, since any ordering comparison with it is false; infinity needs
// isfinite. An audio format with an unusable sample rate is replaced whole by an empty one.
ZVKBlendoraInputCaptureDevice::ZVKBlendoraInputCaptureDevice(platform::Size size, double rate,
    const AudioStreamBasicDescription& format, std::shared_ptr<platform::TickClock> clock)
    : m_prefferedVideoSize(size)
    // NaN and negative rates handle no video, like 0.
    , m_prefferedFrameRate(rate > 0 && std::isfinite(rate) ? rate : 0)
    , m_outputAudioFormat(
          format.mSampleRate > 0 && std::isfinite(format.mSampleRate) ? format : AudioStreamBasicDescription {})
    , m_clock(std::move(clock))
    , m_backend(ZVKCaptureDeviceBackend::shared())
{
}

// Needs an input already owned by a shared_ptr, because weakSelf calls shared_from_this; the
// constructor could not do this work.
void ZVKBlendoraInputCaptureDevice::initialize()
{
    ZVKBlendoraInput::initialize();
    dispatchStateChange(2);
    auto weak = weakSelf();
    if (handlesAudio()) {
        m_bufferAudioSource = BDBufferAudioSource::create(m_outputAudioFormat);
        m_audioBuffersReceivingQueue
            = std::make_shared<platform::SerialQueue>("com.orbisk.corvex.builtInCameraAudioReceivingQueue");
        // The list comes before the default, which refreshDefaultInput looks for in that list.
        // Both take the devices lock themselves, so it is locked here only afterwards.
        refreshAvailableInputs(Kind::audio);
        refreshDefaultInput(Kind::audio);
        std::lock_guard lock(m_devicesLock);
        m_currentAudioInput = m_defaultAudioInput;
        if (m_currentAudioInput)
            m_currentAudioInput->setState(1);
    }
    if (handlesAudio()) {
        // The current microphone does not follow the default.
        m_defaultAudioInputObservation = m_backend->addDefaultAudioInputObserver([weak] {
            if (auto self = weak.lock())
                self->refreshDefaultInput(Kind::audio);
        });
    }
    if (handlesVideo()) {
        refreshAvailableInputs(Kind::video);
        refreshDefaultInput(Kind::video);
        std::lock_guard lock(m_devicesLock);
        if (m_defaultVideoInput) {
            if (auto camera = ZVKBlendoraInputBuiltInCameraDevice::initWithDevice(m_defaultVideoInput->device())) {
                // Wrapper and info are set together, and only if the default device wraps as a
                // camera, which keeps the two in step.
                m_currentCaptureDevice = std::move(camera);
                m_currentVideoInput = m_defaultVideoInput;
                m_currentVideoInput->setState(1);
            }
        }
    }
}

ZVKBlendoraInputCaptureDevice::~ZVKBlendoraInputCaptureDevice()
{
    m_defaultAudioInputObservation.reset();
    releaseCapture();
    {
        std::lock_guard lock(m_currentVideoFrameLock);
        m_currentVideoFrame = nullptr;
    }
    // Audio still on its way holds the queue; the queue holds this input weakly.
    m_backend->retire(std::move(m_audioBuffersReceivingQueue));
}

std::weak_ptr<ZVKBlendoraInputCaptureDevice> ZVKBlendoraInputCaptureDevice::weakSelf()
{
    // shared_from_this answers with a base class pointer, hence the cast. It throws while no
    // shared_ptr owns the object, so neither the constructor nor the destructor may call this.
    return std::static_pointer_cast<ZVKBlendoraInputCaptureDevice>(shared_from_this());
}

platform::MediaTime ZVKBlendoraInputCaptureDevice::now() const
{
    const auto micros
        = std::chrono::duration_cast<std::chrono::microseconds>(m_clock->now().time_since_epoch()).count();
    // Microseconds over a timescale of 1000000: 2.5 s on the clock becomes 2500000/1000000.
    return platform::MediaTime::make(micros, 1000000);
}

// Authorisation.

std::int64_t ZVKBlendoraInputCaptureDevice::cameraAuthorizationStatus()
{
    return ZVKCaptureDeviceBackend::shared()->authorizationStatus(ZVKCaptureMediaType::video);
}

std::int64_t ZVKBlendoraInputCaptureDevice::microphoneAuthorizationStatus()
{
    return ZVKCaptureDeviceBackend::shared()->authorizationStatus(ZVKCaptureMediaType::audio);
}

void ZVKBlendoraInputCaptureDevice::requestAccessForCameraWithCompletionHandler(const Completion& handler)
{
    // Nothing asks the user here: the answer is the status.
    if (handler)
        handler(cameraAuthorizationStatus() == 3);
}

void ZVKBlendoraInputCaptureDevice::requestAccessForMicrophoneWithCompletionHandler(const Completion& handler)
{
    if (handler)
        handler(microphoneAuthorizationStatus() == 3);
}

bool ZVKBlendoraInputCaptureDevice::containsVideo() const
{
    // Asks the backend on each call, so the answer follows a change of the status during the
    // input's life.
    return handlesVideo() && cameraAuthorizationStatus() == 3;
}

bool ZVKBlendoraInputCaptureDevice::containsAudio() const
{
    return handlesAudio() && microphoneAuthorizationStatus() == 3;
}

// Properties.

std::vector<ZVKBlendoraInputCaptureDevice::InfoRef> ZVKBlendoraInputCaptureDevice::availableVideoInputs() const
{
    // Hands out a copy, so callers can walk the list without the lock; the entries themselves are
    // shared, and their state can still change.
    std::lock_guard lock(m_devicesLock);
    return m_videoInputs;
}

std::vector<ZVKBlendoraInputCaptureDevice::InfoRef> ZVKBlendoraInputCaptureDevice::availableAudioInputs() const
{
    std::lock_guard lock(m_devicesLock);
    return m_audioInputs;
}

ZVKBlendoraInputCaptureDevice::InfoRef ZVKBlendoraInputCaptureDevice::defaultVideoInput() const
{
    std::lock_guard lock(m_devicesLock);
    return m_defaultVideoInput;
}

ZVKBlendoraInputCaptureDevice::InfoRef ZVKBlendoraInputCaptureDevice::defaultAudioInput() const
{
    std::lock_guard lock(m_devicesLock);
    return m_defaultAudioInput;
}

ZVKBlendoraInputCaptureDevice::InfoRef ZVKBlendoraInputCaptureDevice::currentVideoInput() const
{
    std::lock_guard lock(m_devicesLock);
    return m_currentVideoInput;
}

ZVKBlendoraInputCaptureDevice::InfoRef ZVKBlendoraInputCaptureDevice::currentAudioInput() const
{
    std::lock_guard lock(m_devicesLock);
    return m_currentAudioInput;
}

std::shared_ptr<ZVKBlendoraInputBuiltInCameraDevice> ZVKBlendoraInputCaptureDevice::currentCaptureDevice() const
{
    std::lock_guard lock(m_devicesLock);
    return m_currentCaptureDevice;
}

platform::Size ZVKBlendoraInputCaptureDevice::actualVideoSize() const
{
    std::lock_guard lock(m_devicesLock);
    return m_actualVideoSize;
}

platform::MediaTime ZVKBlendoraInputCaptureDevice::deviceTime() const
{
    std::lock_guard lock(m_timesLock);
    return m_deviceTime;
}

bool ZVKBlendoraInputCaptureDevice::paused() const
{
    std::lock_guard lock(m_cameraSyncObject);
    return m_paused;
}

void ZVKBlendoraInputCaptureDevice::setPaused(bool paused)
{
    // Before the session has been set up only the flag is kept. Resuming starts the session only
    // if capture is wanted, so clearing the pause alone does not begin a capture.
    std::lock_guard lock(m_cameraSyncObject);
    if (paused == m_paused)
        return;
    m_paused = paused;
    if (!m_captureSessionInitializingCompleted)
        return;
    if (paused)
        stopCaptureSession();
    else if (m_wantsCapture)
        startCaptureSession();
}

void ZVKBlendoraInputCaptureDevice::setDelay(float delay)
{
    m_videoDelayFilter.setDelay(delay);
    m_audioDelayFilter.setDelay(delay);
}

BDAudioLevelMeter* ZVKBlendoraInputCaptureDevice::audioLevelMeter() const
{
    return m_bufferAudioSource ? m_bufferAudioSource->audioLevelMeter() : nullptr;
}

PixelBufferRef ZVKBlendoraInputCaptureDevice::retainedVideoFrame()
{
    std::lock_guard lock(m_currentVideoFrameLock);
    return m_currentVideoFrame;
}

// Selecting devices.

void ZVKBlendoraInputCaptureDevice::setCurrentVideoInput(const InfoRef& input, Completion handler)
{
    // Null detaches the camera, anything else must be a listed one. The handler hears false for a
    // refusal at once, but true for a new camera only when promote raises it to state 2. One
    // handler waits at a time, and a newer choice takes its place without answering it.
    auto answer = [&](bool value) {
        if (handler)
            handler(value);
    };
    if (!handlesVideo())
        return answer(false);
    if (!input) {
        {
            std::lock_guard monitor(m_cameraSyncObject);
            InfoRef previous;
            {
                std::lock_guard lock(m_devicesLock);
                previous = m_currentVideoInput;
                if (previous)
                    m_setCurrentVideoInputCompletion = nullptr;
            }
            if (!previous)
                return answer(false);
            // Both notices are sent without the devices lock, since an observer may read
            // currentCaptureDevice, which takes it.
            willChangeValueForKey(kCurrentCaptureDeviceKey);
            if (m_captureSession)
                m_captureSession->setCamera(nullptr);
            {
                std::lock_guard lock(m_devicesLock);
                m_currentCaptureDevice = nullptr;
                previous->setState(0);
                m_currentVideoInput = nullptr;
            }
            didChangeValueForKey(kCurrentCaptureDeviceKey);
        }
        return answer(true);
    }
    if (!listContains(availableVideoInputs(), input))
        return answer(false);
    {
        std::unique_lock lock(m_devicesLock);
        // Already current, so the camera is not opened again. In state 1 the handler waits for
        // promote; in state 2 it is answered here, after the unlock, so that it may call the
        // getters.
        if (m_currentVideoInput && m_currentVideoInput->identifier() == input->identifier()) {
            if (!handler)
                return;
            if (m_currentVideoInput->state() != 2) {
                m_setCurrentVideoInputCompletion = std::move(handler);
                return;
            }
            lock.unlock();
            return answer(true);
        }
    }

    auto camera = ZVKBlendoraInputBuiltInCameraDevice::initWithDevice(input->device());
    if (!camera)
        return answer(false);
    std::lock_guard monitor(m_cameraSyncObject);
    {
        std::lock_guard lock(m_devicesLock);
        m_setCurrentVideoInputCompletion = nullptr;
    }
    willChangeValueForKey(kCurrentCaptureDeviceKey);
    // The camera opens in the format it will run in.
    if (m_captureSessionInitializingCompleted)
        applyPrefferedFormat(input->device());
    // Without a session the choice is just recorded and counts as a switch. If the session refuses
    // the camera, the current input and its state stay as they were.
    const bool switched = !m_captureSession || m_captureSession->setCamera(input->device());
    if (switched) {
        std::lock_guard lock(m_devicesLock);
        if (m_currentVideoInput)
            m_currentVideoInput->setState(0);
        m_currentCaptureDevice = std::move(camera);
        m_currentVideoInput = input;
        input->setState(1);
        m_setCurrentVideoInputCompletion = std::move(handler);
    }
    updateActualVideoSize();
    didChangeValueForKey(kCurrentCaptureDeviceKey);
    // `handler` was moved away only on a switch, so after a refusal it is still there to call.
    if (!switched)
        answer(false);
}

void ZVKBlendoraInputCaptureDevice::setCurrentAudioInput(const InfoRef& input, Completion handler)
{
    // Follows setCurrentVideoInput, but with no format to choose and no change notices. A refused
    // microphone also leaves an earlier waiting handler in place, as that is replaced only after
    // setMicrophone succeeds.
    auto answer = [&](bool value) {
        if (handler)
            handler(value);
    };
    if (!handlesAudio())
        return answer(false);
    if (!input) {
        {
            std::lock_guard monitor(m_cameraSyncObject);
            InfoRef previous;
            {
                std::lock_guard lock(m_devicesLock);
                previous = std::exchange(m_currentAudioInput, nullptr);
                if (previous) {
                    m_setCurrentAudioInputCompletion = nullptr;
                    previous->setState(0);
                }
            }
            if (!previous)
                return answer(false);
            if (m_captureSession)
                m_captureSession->setMicrophone(nullptr);
        }
        return answer(true);
    }
    if (!listContains(availableAudioInputs(), input))
        return answer(false);
    {
        std::unique_lock lock(m_devicesLock);
        if (m_currentAudioInput && m_currentAudioInput->identifier() == input->identifier()) {
            if (!handler)
                return;
            if (m_currentAudioInput->state() != 2) {
                m_setCurrentAudioInputCompletion = std::move(handler);
                return;
            }
            lock.unlock();
            return answer(true);
        }
    }
    {
        std::lock_guard monitor(m_cameraSyncObject);
        if (!m_captureSession || m_captureSession->setMicrophone(input->device())) {
            std::lock_guard lock(m_devicesLock);
            if (m_currentAudioInput)
                m_currentAudioInput->setState(0);
            m_currentAudioInput = input;
            input->setState(1);
            m_setCurrentAudioInputCompletion = std::move(handler);
            return;
        }
    }
    answer(false);
}

void ZVKBlendoraInputCaptureDevice::promote(Kind kind, const std::string& deviceID)
{
    // Raises the current input to state 2 and releases its handler. The identifier guards against
    // a late call: after a switch from A to B, a call for A returns and B's handler keeps waiting.
    // A repeated call stops at the state test.
    Completion completion;
    {
        std::lock_guard lock(m_devicesLock);
        const auto& current = kind == Kind::video ? m_currentVideoInput : m_currentAudioInput;
        if (!current || current->state() == 2 || current->identifier() != deviceID)
            return;
        current->setState(2);
        // Taken out under the lock so that it runs once, and called after the unlock so that it
        // may use this input's getters.
        completion = std::exchange(
            kind == Kind::video ? m_setCurrentVideoInputCompletion : m_setCurrentAudioInputCompletion, nullptr);
    }
    if (completion)
        completion(true);
}

// Device lists and hot-plug.

void ZVKBlendoraInputCaptureDevice::refreshAvailableInputs(Kind kind)
{
    std::vector<InfoRef> inputs;
    const auto type = kind == Kind::video ? ZVKCaptureMediaType::video : ZVKCaptureMediaType::audio;
    // Built aside and swapped in under the lock, so a reader sees the old list or the new one,
    // never a part. Devices that give no info are left out.
    for (const auto& device : m_backend->devices(type)) {
        if (auto info = ZVKBlendoraInputCaptureDeviceInfo::initWithDevice(device))
            inputs.push_back(std::move(info));
    }
    const char* key = kind == Kind::video ? kVideoInputsKey : kAudioInputsKey;
    willChangeValueForKey(key);
    {
        std::lock_guard lock(m_devicesLock);
        (kind == Kind::video ? m_videoInputs : m_audioInputs) = std::move(inputs);
    }
    didChangeValueForKey(key);
}

void ZVKBlendoraInputCaptureDevice::refreshDefaultInput(Kind kind)
{
    const auto device
        = m_backend->defaultDevice(kind == Kind::video ? ZVKCaptureMediaType::video : ZVKCaptureMediaType::audio);
    // The default becomes an entry of the stored list or null, so refreshAvailableInputs has to
    // run first; a default device not listed there gives null.
    InfoRef found;
    {
        std::lock_guard lock(m_devicesLock);
        for (const auto& input : kind == Kind::video ? m_videoInputs : m_audioInputs) {
            if (device && input->identifier() == device->uniqueID())
                found = input;
        }
    }
    const char* key = kind == Kind::video ? kDefaultVideoInputKey : kDefaultAudioInputKey;
    willChangeValueForKey(key);
    {
        std::lock_guard lock(m_devicesLock);
        (kind == Kind::video ? m_defaultVideoInput : m_defaultAudioInput) = std::move(found);
    }
    didChangeValueForKey(key);
}

void ZVKBlendoraInputCaptureDevice::onCaptureDeviceNotice(
    const std::shared_ptr<ZVKCaptureDevice>& device, bool connected)
{
    // `device` must not be null. One with both media types, such as a webcam with a microphone,
    // goes through both branches.
    const bool video = handlesVideo() && device->hasMediaType(ZVKCaptureMediaType::video);
    const bool audio = handlesAudio() && device->hasMediaType(ZVKCaptureMediaType::audio);
    // Held for the whole notice. updateCurrentVideoDeviceActiveFormat locks it again on this
    // thread, so the lock must be re-entrant.
    std::lock_guard monitor(m_cameraSyncObject);
    if (connected) {
        // Nothing is attached on its own.
        for (const Kind kind : { Kind::video, Kind::audio }) {
            if (kind == Kind::video ? video : audio) {
                refreshAvailableInputs(kind);
                refreshDefaultInput(kind);
            }
        }
        return;
    }
    if (video) {
        // The order counts: the fresh list decides whether the current camera is gone, and the
        // default is then looked up in it. A notice about another camera leaves the current one
        // attached.
        refreshAvailableInputs(Kind::video);
        if (auto current = currentVideoInput(); current && !listContains(availableVideoInputs(), current)) {
            removeSessionCurrentInput(Kind::video);
            updateCurrentVideoDeviceActiveFormat();
        }
        refreshDefaultInput(Kind::video);
    }
    if (audio) {
        refreshAvailableInputs(Kind::audio);
        if (auto current = currentAudioInput(); current && !listContains(availableAudioInputs(), current)) {
            removeSessionCurrentInput(Kind::audio);
            if (handlesVideo())
                updateCurrentVideoDeviceActiveFormat();
        }
        refreshDefaultInput(Kind::audio);
    }
}

// Format selection.

ZVKBlendoraInputCaptureDevice::FormatChoice ZVKBlendoraInputCaptureDevice::selectPrefferedActiveFormat(
    const std::vector<ZVKCaptureDeviceFormat>& formats, platform::Size prefferedSize, double prefferedFrameRate)
{
    // Picks a format index and a frame duration, or an empty choice when nothing fits. For
    // 1920x1080 at 30, formats of 1280x720 and 1920x1080 can qualify and the wider wins; 1920x1200
    // has a ratio of 1.6 instead of 1.78, and 3840x2160 is too wide.
    FormatChoice choice;
    // No size or rate to aim at (a zero height would make the aspect ratio a division by zero).
    if (!(prefferedSize.width > 0 && prefferedSize.height > 0 && prefferedFrameRate > 0)
        || !std::isfinite(prefferedSize.width) || !std::isfinite(prefferedSize.height)
        || !std::isfinite(prefferedFrameRate))
        return choice;
    // The cap keeps the conversion in range; a double too large for an int would be undefined
    // behaviour.
    const int maximumWidth = int(std::min(prefferedSize.width, 1e9));
    const double aspectRatio = prefferedSize.width / prefferedSize.height;
    // The index travels with each format, because sorting loses the position in `formats` that
    // setActiveFormat needs.
    std::vector<std::pair<std::size_t, ZVKBlendoraInputCaptureDeviceFormat>> candidates;
    for (std::size_t i = 0; i < formats.size(); ++i) {
        ZVKBlendoraInputCaptureDeviceFormat format(formats[i]);
        // A rate up to 1 outside the format's range still passes, so a top rate of 29.97 admits a
        // wish for 30. Formats under 960 wide are refused, so a preferred width below that finds
        // no candidate.
        if (format.width() >= 960 && format.width() <= maximumWidth && prefferedFrameRate >= format.minFrameRate() - 1
            && prefferedFrameRate <= format.maxFrameRate() + 1 && std::abs(aspectRatio - format.aspectRatio()) < 0.01)
            candidates.emplace_back(i, std::move(format));
    }
    if (candidates.empty())
        return choice;
    // Ties keep the device's order.
    std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
        if (a.second.width() != b.second.width())
            return a.second.width() > b.second.width();
        if (a.second.aspectRatio() != b.second.aspectRatio())
            return a.second.aspectRatio() > b.second.aspectRatio();
        return a.second.maxFrameRate() > b.second.maxFrameRate();
    });
    choice.index = candidates.front().first;
    for (const auto& range : formats[*choice.index].videoSupportedFrameRateRanges) {
        // The highest rate pairs with the shortest duration and the lowest with the longest. In a
        // 15 to 30 range, 30 takes minFrameDuration, 15 takes maxFrameDuration, and 24 is
        // computed: 1/24 s, which is 25/600 at a timescale of 600. The first range that fits ends
        // the loop; if none does, only the index is set.
        if (std::abs(range.maxFrameRate - prefferedFrameRate) < 0.01) {
            choice.minFrameDuration = range.minFrameDuration;
        } else if (std::abs(range.minFrameRate - prefferedFrameRate) < 0.01) {
            choice.minFrameDuration = range.maxFrameDuration;
        } else if (range.minFrameRate < prefferedFrameRate && range.maxFrameRate > prefferedFrameRate) {
            const std::int32_t timescale
                = range.minFrameDuration.timescale > 0 ? range.minFrameDuration.timescale : 600;
            choice.minFrameDuration = platform::MediaTime::fromSeconds(1 / prefferedFrameRate, timescale);
        } else {
            continue;
        }
        break;
    }
    return choice;
}

bool ZVKBlendoraInputCaptureDevice::applyPrefferedFormat(const std::shared_ptr<ZVKCaptureDevice>& camera, bool* changed)
{
    // Cleared first so that each early return reports no change. False comes back only when the
    // camera cannot be locked for configuration; having nothing to apply counts as success.
    if (changed)
        *changed = false;
    if (!camera)
        return true;
    const auto choice = selectPrefferedActiveFormat(camera->formats(), m_prefferedVideoSize, m_prefferedFrameRate);
    // Applied only with a rate to run it at; otherwise the camera keeps its format.
    if (!choice.index || !choice.minFrameDuration.isNumeric() || choice.minFrameDuration.value <= 0)
        return true;
    if (!camera->lockForConfiguration())
        return false;
    if (changed)
        *changed = camera->activeFormatIndex() != *choice.index
            || camera->activeVideoMinFrameDuration() != choice.minFrameDuration;
    camera->setActiveFormat(*choice.index);
    // Equal shortest and longest durations pin the rate: 1/30 s for both asks the camera for a
    // steady 30.
    camera->setActiveVideoMinFrameDuration(choice.minFrameDuration);
    camera->setActiveVideoMaxFrameDuration(choice.minFrameDuration);
    camera->unlockForConfiguration();
    return true;
}

void ZVKBlendoraInputCaptureDevice::updateCurrentVideoDeviceActiveFormat()
{
    std::lock_guard monitor(m_cameraSyncObject);
    bool changed = false;
    const auto camera = currentCaptureDevice();
    // `changed` is filled by the call to its left, so the order of the tests matters. The camera
    // is reopened only if its settings differed and the session is using this very device.
    if (camera && applyPrefferedFormat(camera->device(), &changed) && changed && m_captureSession
        && m_captureSession->camera() == camera->device())
        m_captureSession->reopenCamera();
    updateActualVideoSize();
}

void ZVKBlendoraInputCaptureDevice::updateActualVideoSize()
{
    // Takes the devices lock itself, so callers come without it. Run it after a change of camera
    // or format, or the stored size goes stale; no camera gives 0 by 0.
    std::lock_guard lock(m_devicesLock);
    if (!m_currentCaptureDevice) {
        m_actualVideoSize = {};
        return;
    }
    const auto format = m_currentCaptureDevice->device()->activeFormat();
    m_actualVideoSize = { double(format.width), double(format.height) };
}
