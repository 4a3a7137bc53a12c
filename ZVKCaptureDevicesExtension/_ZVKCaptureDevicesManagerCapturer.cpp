/*
 * Runs one camera's capture input for its listeners and serves them its frames, bare to the
 * regular set and with a mask to the greenscreen set. Listeners, the started flag and the input
 * change under m_lock; updateRegistration then adds this object to the input or removes it. An
 * arriving frame is kept as the last frame, for listeners added later, and served with a new
 * FrameTables, through which listeners with equal options share a mask and a degreened frame. The
 * processors outlive the frame and are set up again before each mask, so serving stays under
 * m_lock.
 */
#include "ZVKCaptureDevicesExtension/_ZVKCaptureDevicesManagerCapturer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

using ListenerRef = _ZVKCaptureDevicesManagerCapturer::ListenerRef;

bool contains(const std::vector<ListenerRef>& listeners, const ListenerRef& listener)
{
    return std::find(listeners.begin(), listeners.end(), listener) != listeners.end();
}

// The camera input's own description of the device, so that its states are the input's.
std::shared_ptr<ZVKBlendoraInputCaptureDevice> captureInputFor(
    const _ZVKCaptureDevicesManagerCapturer::InfoRef& device, platform::Size size)
{
    auto input = ZVKBlendoraInputCaptureDevice::initWithPrefferedVideoSize(size);
    // The given description is the fallback when the input does not list the device.
    auto info = device;
    for (const auto& listed : input->availableVideoInputs()) {
        if (device && listed->identifier() == device->identifier())
            info = listed;
    }
    input->setCurrentVideoInput(info);
    return input;
}

} // namespace

// The result must be owned by a shared_ptr, because updateRegistration calls shared_from_this.
std::shared_ptr<_ZVKCaptureDevicesManagerCapturer> _ZVKCaptureDevicesManagerCapturer::initWithDevice(
    InfoRef device, platform::Size prefferedVideoSize, SegmentationFactory segmentationFactory)
{
    return std::shared_ptr<_ZVKCaptureDevicesManagerCapturer>(
        new _ZVKCaptureDevicesManagerCapturer(std::move(device), prefferedVideoSize, std::move(segmentationFactory)));
}

// The input is built from m_deviceInfo, as the parameter has already been moved from. This needs
// m_deviceInfo to be declared before m_captureInput.
_ZVKCaptureDevicesManagerCapturer::_ZVKCaptureDevicesManagerCapturer(
    InfoRef device, platform::Size size, SegmentationFactory factory)
    : m_deviceInfo(std::move(device))
    , m_segmentationFactory(std::move(factory))
    , m_prefferedVideoSize(size)
    , m_captureInput(captureInputFor(m_deviceInfo, size))
    , m_degreenProcessor(ZVKDegreenProcessor::create())
{
}

// updateRegistration cannot be used here: shared_from_this no longer works once the last owner is
// gone.
_ZVKCaptureDevicesManagerCapturer::~_ZVKCaptureDevicesManagerCapturer()
{
    // The input's entry for this capturer is already dead: the input only counts again.
    if (m_registeredInput)
        m_registeredInput->removeVideoListener(nullptr);
    std::lock_guard lock(m_framesLock);
    m_lastVideoFrame = nullptr;
}

bool _ZVKCaptureDevicesManagerCapturer::started() const
{
    std::lock_guard lock(m_lock);
    return m_captureStarted;
}

// Only records the wish. The camera starts or stops when updateRegistration is called afterwards.
void _ZVKCaptureDevicesManagerCapturer::setStarted(bool started)
{
    std::lock_guard lock(m_lock);
    m_captureStarted = started;
}

bool _ZVKCaptureDevicesManagerCapturer::isEmpty() const
{
    std::lock_guard lock(m_lock);
    return m_regularListeners.empty() && m_listenersWithGreenScreen.empty();
}

platform::Size _ZVKCaptureDevicesManagerCapturer::prefferedVideoSize() const
{
    std::lock_guard lock(m_lock);
    return m_prefferedVideoSize;
}

void _ZVKCaptureDevicesManagerCapturer::setPrefferedVideoSize(platform::Size size)
{
    {
        std::lock_guard lock(m_lock);
        m_prefferedVideoSize = size;
        // An input that already has this size is kept, so the camera is not reopened for nothing.
        if (m_captureInput && m_captureInput->prefferedVideoSize() == size)
            return;
    }
    // Built without the lock, so the old input's frames are still served meanwhile.
    auto replacement = captureInputFor(m_deviceInfo, size);
    {
        std::lock_guard lock(m_lock);
        m_captureInput = std::move(replacement);
    }
    // Moves the registration from the old input to the new one.
    updateRegistration();
}

std::shared_ptr<ZVKBlendoraInputCaptureDevice> _ZVKCaptureDevicesManagerCapturer::captureInput() const
{
    std::lock_guard lock(m_lock);
    return m_captureInput;
}

void _ZVKCaptureDevicesManagerCapturer::addListener(const ListenerRef& listener, bool greenscreenEnabled)
{
    if (!listener)
        return;
    std::lock_guard lock(m_lock);
    // Each set is checked for duplicates on its own. A listener that changes from one to the other
    // must be removed first, or it is served from both.
    auto& listeners = greenscreenEnabled ? m_listenersWithGreenScreen : m_regularListeners;
    if (!contains(listeners, listener))
        listeners.push_back(listener);
    // A listener without settings is added but gets no immediate picture; it waits for the next
    // frame.
    if (!listener->segmentationSettings())
        return;
    PixelBufferRef last;
    {
        // The reference taken here keeps the frame alive after the frames lock is released.
        std::lock_guard frames(m_framesLock);
        last = m_lastVideoFrame;
    }
    // A new view shows a picture without waiting for the next frame.
    if (!last)
        return;
    if (greenscreenEnabled) {
        // The new tables share nothing with the frame's earlier serving, so the mask is computed
        // again for this listener, on the caller's thread.
        FrameTables tables;
        serveGreenscreenListener(listener, last.get(), tables);
    } else {
        listener->videoFrameAvailable(last.get(), nullptr, m_deviceInfo);
    }
}

void _ZVKCaptureDevicesManagerCapturer::removeListener(const ListenerRef& listener)
{
    std::lock_guard lock(m_lock);
    // The caller does not say which set holds the listener, so both are searched.
    std::erase(m_regularListeners, listener);
    std::erase(m_listenersWithGreenScreen, listener);
}

void _ZVKCaptureDevicesManagerCapturer::removeAllListeners()
{
    std::lock_guard lock(m_lock);
    m_regularListeners.clear();
    m_listenersWithGreenScreen.clear();
}

// Compares the input that should be running with the one registered, so it can be called after any
// change and does nothing when they agree. With capture started, the first listener makes them
// differ and registers, a second changes nothing, and removing the last makes the wanted input
// null and unregisters.
void _ZVKCaptureDevicesManagerCapturer::updateRegistration()
{
    // Held to the end so that two callers cannot register or unregister at once. The state is read
    // after this lock is taken, so the later caller applies the newest state. m_lock is released
    // before the input is called.
    std::lock_guard registration(m_registrationLock);
    std::shared_ptr<ZVKBlendoraInputCaptureDevice> wanted;
    {
        std::lock_guard lock(m_lock);
        if (m_captureStarted && !(m_regularListeners.empty() && m_listenersWithGreenScreen.empty()))
            wanted = m_captureInput;
    }
    if (wanted == m_registeredInput)
        return;
    auto self = shared_from_this();
    // The old input is left before the new one is joined, so this object is never registered on
    // two inputs.
    if (m_registeredInput)
        m_registeredInput->removeVideoListener(self);
    m_registeredInput = std::move(wanted);
    if (m_registeredInput)
        m_registeredInput->addVideoListener(self);
}

std::string _ZVKCaptureDevicesManagerCapturer::description() const
{
    std::lock_guard lock(m_lock);
    // Two listeners are written as "{(p1, p2)}", an empty set as "{()}".
    const auto listeners = [](const std::vector<ListenerRef>& set) {
        std::string text = "{(";
        for (std::size_t i = 0; i < set.size(); ++i) {
            char address[32];
            std::snprintf(address, sizeof address, "%s%p", i ? ", " : "", static_cast<const void*>(set[i].get()));
            text += address;
        }
        return text + ")}";
    };
    char head[64];
    std::snprintf(head, sizeof head, "<_ZVKCaptureDevicesManagerCapturer: %p>", static_cast<const void*>(this));
    return std::string(head) + "< name : " + (m_deviceInfo ? m_deviceInfo->name() : "(null)")
        + ", _device.uniqueID : " + (m_deviceInfo ? m_deviceInfo->identifier() : "(null)")
        + ", _started: " + (m_captureStarted ? "YES" : "NO") + ", _regularListeners : " + listeners(m_regularListeners)
        + ", _listenersWithGreenScreen : " + listeners(m_listenersWithGreenScreen) + " >";
}

void _ZVKCaptureDevicesManagerCapturer::blendoraInputVideoPixelBufferAvailable(
    ZVKBlendoraInput*, platform::PixelBuffer* buffer)
{
    if (!buffer)
        return;
    // Held for the whole frame: a removeListener on another thread waits for the serving to end,
    // and the listener gets no calls from this capturer after it returns.
    std::lock_guard lock(m_lock);
    {
        std::lock_guard frames(m_framesLock);
        // The buffer is only lent by the input, so keeping it past this call needs a reference.
        m_lastVideoFrame = PixelBufferRef::retain(buffer);
    }
    // Listeners may come and go from their own callbacks: the sets are copied.
    const auto regular = m_regularListeners;
    // A listener removed by a callback during this frame may still receive it, since the copy
    // holds it.
    const auto greenscreen = m_listenersWithGreenScreen;
    // Regular listeners come first, so they do not wait for the mask work.
    for (const auto& listener : regular)
        listener->videoFrameAvailable(buffer, nullptr, m_deviceInfo);
    // The keys name options, not frames, so the tables must not outlive this frame.
    FrameTables tables;
    for (const auto& listener : greenscreen)
        serveGreenscreenListener(listener, buffer, tables);
}

void _ZVKCaptureDevicesManagerCapturer::serveGreenscreenListener(
    const ListenerRef& listener, platform::PixelBuffer* frame, FrameTables& tables)
{
    const auto settings = listener->segmentationSettings();
    // Null settings count as type -1. Such a listener gets no call, not even with the bare frame,
    // and below this check the settings are not null.
    const std::int64_t type = settings ? settings->imageProcessorType() : -1;
    if (type == -1)
        return;
    const std::string key = settings->optionsHash();

    // What the listener is shown, which may be the degreened frame; masks are computed from the
    // camera's frame. The tables own the degreened buffer and this pointer only borrows it.
    platform::PixelBuffer* shown = frame;
    if (auto found = tables.degreenedFrames.find(key); found != tables.degreenedFrames.end()) {
        shown = found->second.get();
    } else if (type == 1 && settings->isDegreenEnabled() && m_degreenProcessor) {
        // A failed degreen shows the camera's frame.
        if (auto degreened = m_degreenProcessor->createDegreenedPixelBufferFrom(frame, settings->degreenThreshold()))
            shown = tables.degreenedFrames.emplace(key, std::move(degreened)).first->second.get();
    }
    // A stored null counts as found: listeners with the same options get the frame without a mask,
    // and the failed work is not repeated.
    if (auto found = tables.finalMasks.find(key); found != tables.finalMasks.end()) {
        listener->videoFrameAvailable(shown, found->second.get(), m_deviceInfo);
        return;
    }
    const auto processor = imageProcessorForSettings(*settings);
    if (!processor)
        return;

    PixelBufferRef mask;
    if (type == 0) {
        auto& segmentation = static_cast<ZVKSegmentationImageProcessor&>(*processor);
        // The model runs once a frame, whatever the listeners' thresholds and edges.
        auto raw = tables.rawMasks.find(0);
        // The single entry under 0 holds the result even when it is null, so a failed run is not
        // retried for this frame. Thresholds 0.5 and 0.7 with hard edges have the keys
        // "segmentation_1_50" and "segmentation_1_70": one model run, two postprocessings.
        if (raw == tables.rawMasks.end())
            raw = tables.rawMasks.emplace(0, processor->processPixelBuffer(frame, false)).first;
        // Needed before each postprocessing, because the shared processor still holds the options
        // of the listener served before.
        applySetttingsForImageProcessor(*settings, *processor);
        if (raw->second)
            mask = applyOrbiskGreenscreenPostprocessing(*settings, segmentation, frame, raw->second.get());
    } else {
        // Here the options come before the processing, since one pass makes the finished key.
        applySetttingsForImageProcessor(*settings, *processor);
        // The processor reuses its output: the mask is copied before the next listener's key.
        if (auto keyed = processor->processPixelBuffer(frame, false))
            mask = copyPixelBufferFrom(keyed.get());
    }
    // Stored even when null, and the listener is still called with the frame.
    auto& stored = tables.finalMasks[key] = std::move(mask);
    listener->videoFrameAvailable(shown, stored.get(), m_deviceInfo);
}

std::shared_ptr<ZVKImageProcessor> _ZVKCaptureDevicesManagerCapturer::imageProcessorForSettings(
    const ZVKCaptureDevicesManagerSettings& settings)
{
    switch (settings.imageProcessorType()) {
    case 0:
        // Made once; without the segmentation model there is none, and no frame for its listeners.
        if (!m_segmentationProcessorTried) {
            // Set before the attempt and whatever its result. The null pointer alone could not
            // tell "not tried" from "none", and the factory would run again for later frames.
            m_segmentationProcessorTried = true;
            m_orbiskGreenscreenImageProcessor = m_segmentationFactory ? m_segmentationFactory() : nullptr;
        }
        return m_orbiskGreenscreenImageProcessor;
    case 1:
        if (!m_orbiskChromaKeyImageProcessor)
            m_orbiskChromaKeyImageProcessor = ZVKChromaKeyImageProcessor::create();
        return m_orbiskChromaKeyImageProcessor;
    // With no processor for the type, serveGreenscreenListener returns without calling the
    // listener.
    default:
        return nullptr;
    }
}

// The casts rely on the processor being the one imageProcessorForSettings returned for the same
// settings. The degreen options are not set here; they go to a separate processor while the frame
// is served.
void _ZVKCaptureDevicesManagerCapturer::applySetttingsForImageProcessor(
    const ZVKCaptureDevicesManagerSettings& settings, ZVKImageProcessor& processor)
{
    if (settings.imageProcessorType() == 0) {
        auto& segmentation = static_cast<ZVKSegmentationImageProcessor&>(processor);
        segmentation.setHardEdgesEnabled(settings.hardEdgesEnabled());
        segmentation.setThreshold(settings.threshold());
    } else if (settings.imageProcessorType() == 1) {
        auto& chromaKey = static_cast<ZVKChromaKeyImageProcessor&>(processor);
        chromaKey.setColorToReplace(settings.colorToReplace());
        chromaKey.setThresholdSensitivity(settings.thresholdSensitivity());
        chromaKey.setSmoothing(settings.smoothing());
    }
}

PixelBufferRef _ZVKCaptureDevicesManagerCapturer::applyOrbiskGreenscreenPostprocessing(
    const ZVKCaptureDevicesManagerSettings& settings, ZVKSegmentationImageProcessor& processor,
    platform::PixelBuffer* frame, platform::PixelBuffer* mask)
{
    if (settings.hardEdgesEnabled())
        return processor.postprocessMaskBuffer(mask, frame);
    // Soft edges erode the mask they are given: they get a copy, never the raw mask the other
    // listeners of this frame share. Without a copy the listener gets no mask.
    auto copy = copyPixelBufferFrom(mask);
    return copy ? processor.postprocessMaskBuffer(copy.get(), frame) : nullptr;
}

PixelBufferRef _ZVKCaptureDevicesManagerCapturer::copyPixelBufferFrom(const platform::PixelBuffer* source)
{
    // The loop below copies a single plane, so buffers with more planes are refused.
    if (!source || source->planeCount() != 1)
        return nullptr;
    ZVKPixelBufferAttributes attributes;
    attributes.ioSurfaceProperties = true;
    attributes.pixelFormat = source->pixelFormat();
    attributes.setPixelBufferWidth(std::uint64_t(source->width()), std::uint64_t(source->height()));
    auto copy = m_pixelBufferPoolManager.createPixelBufferWithAttributes(attributes);
    if (!copy)
        return nullptr;
    // Only the bytes that hold pixels are copied, because the two buffers may pad their rows
    // differently. A one-byte mask 100 pixels wide copies 100 bytes a row, even if rows lie 128
    // bytes apart in one buffer and 112 in the other.
    const std::size_t rowBytes = std::size_t(platform::minimumBytesPerRow(source->pixelFormat(), source->width()));
    // The offsets are multiplied as size_t, so a large buffer cannot overflow int.
    for (int y = 0; y < source->height(); ++y)
        std::memcpy(copy->baseAddress() + std::size_t(y) * std::size_t(copy->bytesPerRow()),
            source->baseAddress() + std::size_t(y) * std::size_t(source->bytesPerRow()), rowBytes);
    return copy;
}
